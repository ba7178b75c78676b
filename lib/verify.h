// The verify pass of the data programs: reads a medium from its first block, block by block,
// judges every block (by default against the block makeblock builds), reports a bad block with a
// copy of it as read, and ends with the summary line "%d blocks summed, %d seconds, ...".
//
// A program describes how its pass differs in one VerifyRules constant: where the report goes,
// what a read that brings less than a whole block means (and its message), how a read that fails
// is reported, the checkpoint, and the unit of the rate. The caller opens the medium, logs what
// comes before the pass ("Summing ..." and "Unable to open %s") and hands the descriptor over.
// The pass starts by dropping what the system keeps of the medium in memory (drop_cached_pages),
// so every block it judges was read from the medium, and keeps the medium reading some megabytes
// ahead of the block it reads.
#pragma once

#include "log.h"
#include "medium.h"

// Where the lines go.
enum class VerifyReport {
    // A looping test: lines to the log. Every bad block is counted, and the pass goes on until the
    // error maximum (check_errormax), a checkpoint or the end of the medium ends it.
    log,
    // A single pass: lines on standard output, with "%3d percent complete" at every new whole
    // percent. The first mismatching block ends the pass and is not counted in the summary;
    // unreadable blocks are counted and the pass goes on past them, so their extent is known.
    output,
};

// What a read that brings less than a whole block, without failing, means. A part of a block is
// otherwise compared over the whole block, the rest of the buffer as the read before left it. A
// read that fails is never an end: see ReadFailure.
enum class ShortRead {
    // The end of a file that was written short: the pass ends there without a word, and the file
    // is the blocks it holds. A file that holds more than the blocks asked for is an error
    // ("ERROR: file too large, EOF not found").
    end_of_file,
    // The medium holds every block asked for: a read that brings nothing is an error, reported
    // with the rules' read_error, and ends the pass ("end of data": the medium ended early).
    read_error,
    // The same, and a read that brings only part of a block is such an end too.
    read_error_on_part,
};

// How a block that cannot be read is reported. A failed read is tried once more; when that
// fails too the block is unreadable: one error, and the pass goes on with the next block. The
// first block of a run of unreadable blocks is reported at once; when a run of two or more ends,
// one line follows for the whole run: "ERROR: read error on blocks A-B (K blocks): <reason>".
enum class ReadFailure {
    // "ERROR: read error on block %d: <reason>"
    block_and_reason,
    // The rules' read_error, then the reason on a line of its own ("reason: <reason>").
    read_error_and_reason,
};

// A message that names a block: text with at most one "%d" (the block number) and "%%" for a
// percent sign, checked when the program is compiled.
struct BlockText {
    consteval BlockText(const char* message) : text(message) {
        int numbers = 0;
        for (const char* p = message; p != nullptr && *p != '\0'; p++) {
            if (*p != '%') continue;
            p++;
            if (*p == 'd') {
                numbers++;
            } else if (*p != '%') {
                throw "a block message holds only %d and %%";
            }
        }
        if (numbers > 1) throw "a block message names one block";
    }
    const char* text;
};

// The checkpoint: after the block whose number n has n % every == at (and after any block whose
// read took longer than a second), the pass ends when a stop was requested (check_stop) or, with
// runtime, the run time is over (check_done).
struct VerifyCheckpoint {
    int every = 0;  // 0: no checkpoint
    int at = 0;
    bool runtime = false;
};

enum class VerifyUnit {
    mb,  // "Mb/sec": megabytes of 1,048,576 bytes
    kb,  // "Kb/sec": kilobytes of 1024 bytes
};

struct VerifyRules {
    VerifyReport report = VerifyReport::log;
    ShortRead short_read = ShortRead::read_error;
    BlockText read_error = nullptr;  // the line of a block that cannot be read, or of an end
    ReadFailure read_failure = ReadFailure::block_and_reason;
    VerifyCheckpoint checkpoint = {};
    VerifyUnit unit = VerifyUnit::mb;
    BlockText mismatch = "ERROR: Block %d not match\n";  // a block unlike its pattern block
};

// Why a pass ended, as its coverage line names it.
enum class PassEnd {
    end_of_medium,  // every block asked for was dealt with
    end_of_data,    // the medium ended before the blocks asked for (a short read, an early end)
    error_maximum,  // the error maximum (in a single pass: the first mismatching block)
    stop,           // a stop was requested
    run_time,       // the run time is over
};
// "end of medium", "end of data", "error maximum", "stop", "run time".
const char* pass_end_text(PassEnd end);

// What a pass came to, for a caller that says how much of the medium it verified.
struct VerifyTally {
    int blocks = 0;      // the count of the summary line
    int cover = 0;       // the blocks the pass had to cover
    int good = 0;        // read and judged good
    int mismatched = 0;  // read and judged bad
    int unreadable = 0;  // could not be read (after one more try)
    int not_read = 0;    // skipped or never reached
    PassEnd end = PassEnd::end_of_medium;
};

// One pass over an opened medium.
struct VerifyPass {
    int fd;         // the medium, open at its first block; verify_pass closes it
    int blocks;     // how many blocks the pass reads at the most
    int blocksize;  // bytes per block: one comparison
    int filenum;    // file number of the pattern (makeblock)
    // Room for the pattern block: blocksize rounded up to 16, plus 1 bytes.
    char* expected = nullptr;
    // The block read: blocksize + 1 bytes, the last for the terminator of a dump.
    char* data;
    int dump;  // non-zero: a bad block is copied into the report
    // Judges the block read in place of the comparison with the pattern (expected is then not
    // used): true when the block is bad, after reporting it in a line of its own unless `quiet`
    // (the pass then reports it with the extent of bad blocks it belongs to).
    bool (*judge)(int block, const char* data, int len, bool quiet) = nullptr;
    VerifyTally* tally = nullptr;  // when set: receives what the pass came to
    // Bytes one read moves (config_iosize): blocks that follow each other are read this many at a
    // time and judged one by one; less than a block: one block per read. A medium opened for
    // direct I/O is read in whole pages past the cache.
    int iosize = 0;
};

// Opens the medium of a pass, read-only (with `flags` besides, e.g. O_NOFOLLOW for a file the
// program has just written, O_LARGEFILE for a DVD), for direct I/O with `direct` where the medium
// takes it ("NOTE: %s does not take direct I/O: reading through the cache" where it does not): its
// descriptor, or -1 after "Unable to open %s" and the reason where the rules report.
int open_for_verify(const char* path, const VerifyRules& rules, int flags = 0, bool direct = false);

// Runs the pass and reports its summary line, the coverage line ("pass verified A of B blocks:
// C good, D unreadable, E not matching, F not read; ended by R") and the latency of its reads;
// returns its error count: one per bad or unreadable block, one for a short read or a file too
// large, one per read slower than the latency limit, and one when what was written could not be
// pushed to the medium or its cached pages could not be dropped before the pass ("ERROR: unable
// to ...", the pass still reads the medium).
//
// The log stays bounded: at most 32 bad blocks a pass are reported one by one (with their dump
// and the line naming the bytes that differ), the rest as extents of consecutive bad blocks when
// each ends ("ERROR: blocks A-B not match (K blocks)"). After a long run of unreadable blocks the
// pass skips ahead in growing steps, so a dead region does not take hours; once the rest is read
// it comes back to read the blocks it skipped, while the run time allows. Blocks it never came
// back to are named in one line each: "NOTE: blocks A-B not read (K blocks): skipped after a run
// of unreadable blocks".
int verify_pass(const VerifyPass& pass, const VerifyRules& rules);

// The latency of the requests of one pass: every request timed on the monotonic clock. A request
// slower than a second is a warning ("WARNING: block N took S.S s to read"), one slower than the
// limit (config_latencylimit seconds, 0: none) an error ("ERROR: block N took S.S s to read, over
// the limit of L s"); after the pass, one line: "read latency: p50 X ms, p99 Y ms, slowest Z ms at
// block N" (or "write latency: ..."). The percentiles come from a histogram with a resolution of
// 1/64 of the value.
class RequestLatency {
  public:
    // `verb`: "read" or "write".
    RequestLatency(const char* verb, VerifyReport report) : verb_(verb), report_(report) {}
    void begin() { began_ = monotonic_ns(); }
    // After the request for `block`: its lines, and 1 when it took longer than the limit.
    int end(int block);
    // The same for a request that took `ns` nanoseconds, timed by the caller.
    int took(long long ns, int block);
    void report() const;
    long long requests() const { return requests_; }
    // Whether the last request took longer than a second: a pass then looks at once whether it
    // should end, rather than at its next checkpoint.
    bool slow() const { return last_ > 1000000000LL; }

  private:
    static constexpr int kSub = 64;
    static constexpr int kBuckets = 48 * kSub;
    static int bucket_of(long long ns);
    static double value_of(int bucket);
    double percentile(double p) const;
    const char* verb_;
    VerifyReport report_;
    long long began_ = 0;
    long long requests_ = 0;
    long long slowest_ = -1;
    long long last_ = 0;
    int slowest_block_ = 0;
    unsigned counts_[kBuckets] = {};
};

// "%3d percent complete" on standard output, flushed, whenever the whole percentage of the blocks
// done changes: 0 after the first block of a pass over 100 blocks or more, 100 after the last.
class PercentProgress {
  public:
    explicit PercentProgress(int total) : total_(total) {}
    void show(int done);

  private:
    int total_;
    int last_ = -1;
};

// The failed writes of a write pass that goes on past them (each written block at its own place,
// so a failed one is simply passed by). Each failed write is one error. The program reports the
// first failed write of a run in its own words (failed() returns true for it); when a run of two
// or more failed writes ends (at the next good write, or done()), one line follows for the whole
// run: "ERROR: write error on blocks A-B (K blocks): <reason>", the reason that of its first.
class WriteFailures {
  public:
    explicit WriteFailures(VerifyReport report) : report_(report) {}
    // The write of blocks first..last returned `written` of `len` bytes (errno `err` when < 0).
    bool failed(int first, int last, long written, int len, int err);
    void written();  // a write went well
    void done();     // the pass has ended
    int errors() const { return errors_; }

  private:
    VerifyReport report_;
    int errors_ = 0;
    int first_ = -1;
    int last_ = -1;
    int writes_ = 0;  // failed writes in the run
    char reason_[128] = "";
};

// What one write call of a pass that goes on past failed writes came to.
struct CallWrite {
    // Units the pass is past: every unit of a call written whole, the units written whole of a
    // call of several that failed or fell short (the rest go again one at a time), the one unit of
    // a single call.
    int done;
    bool failed;  // a single call failed or fell short: `n` is what it returned, `err` its errno
    long n;
    int err;
    int slow;  // 1 when the call took longer than the latency limit
};
// Writes `count` units of `unit` bytes from `data` at unit `first` (`block`: its first block,
// named by the latency lines) at its own place. A call that went well, or a call of several that
// wrote some units whole before it failed or fell short, ends a run of failures; the rest of such
// a call is handed to calls.resolve. A single call that failed is the caller's to report.
CallWrite write_call(int fd, CallSizes& calls, const char* data, int first, int count, int unit,
                     int block, long long* position, RequestLatency& latency,
                     WriteFailures& failures);
