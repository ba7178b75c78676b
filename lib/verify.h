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

// Where the lines go, and with that how a bad block ends the pass.
enum class VerifyReport {
    // A looping test: lines to the log. Every bad block is counted, and the pass goes on until the
    // error maximum (check_errormax) or a checkpoint ends it.
    log,
    // A single pass: lines on standard output, with "%3d percent complete" at every new whole
    // percent. The first bad block ends the pass and is not counted in the summary.
    output,
};

// What a read that brings less than a whole block, without failing, means. A part of a block is
// otherwise compared over the whole block, the rest of the buffer as the read before left it. A
// read that fails is never an end: see ReadFailure.
enum class ShortRead {
    // The end of a file that was written short: the pass ends there without a word. A file that
    // holds more than the blocks asked for is an error ("ERROR: file too large, EOF not found").
    end_of_file,
    // The medium holds every block asked for: a read that brings nothing is an error, reported
    // with the rules' read_error, and ends the pass.
    read_error,
    // The same, and a read that brings only part of a block is such an error too.
    read_error_on_part,
};

// How a read that fails, with the system's reason, is reported. It always ends the pass as one
// error: where a read fails, the blocks behind it are not read.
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

// The checkpoint: after the block whose number n has n % every == at, the pass ends when a stop
// was requested (check_stop) or, with runtime, the run time is over (check_done).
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
    BlockText read_error = nullptr;  // the line of a read that ends the pass as an error
    ReadFailure read_failure = ReadFailure::block_and_reason;
    VerifyCheckpoint checkpoint = {};
    VerifyUnit unit = VerifyUnit::mb;
};

// What a pass came to, for a caller that says how much of the medium it verified.
struct VerifyTally {
    int blocks = 0;           // blocks handled: the count of the summary line
    int good = 0;             // of them, read and judged good
    bool through = false;     // every block asked for was read: nothing ended the pass early
    bool read_error = false;  // a read that brought too little ended it: the medium ends early
};

// One pass over an opened medium.
struct VerifyPass {
    int fd;         // the medium, open at its first block; verify_pass closes it
    int blocks;     // how many blocks the pass reads at the most
    int blocksize;  // bytes per block: one read, one comparison
    int filenum;    // file number of the pattern (makeblock)
    // Room for the pattern block: blocksize rounded up to 16, plus 1 bytes.
    char* expected = nullptr;
    // The block read: blocksize + 1 bytes, the last for the terminator of a dump.
    char* data;
    int dump;  // non-zero: a bad block is copied into the report
    // Judges the block read in place of the comparison with the pattern (expected is then not
    // used): true when the block is bad, after reporting it in a line of its own.
    bool (*judge)(int block, const char* data, int len) = nullptr;
    VerifyTally* tally = nullptr;  // when set: receives what the pass came to
};

// Opens the medium of a pass, read-only (with `flags` besides, e.g. O_NOFOLLOW for a file the
// program has just written, O_LARGEFILE for a DVD): its descriptor, or -1 after "Unable to open %s"
// and the reason where the rules report.
int open_for_verify(const char* path, const VerifyRules& rules, int flags = 0);

// Runs the pass and reports its summary line; returns its error count: one per bad block, one for
// a failed or short read or a file too large, and one when what was written could not be pushed
// to the medium or its cached pages could not be dropped before the pass ("ERROR: unable to ...",
// the pass still reads the medium). With VerifyReport::output the first bad block ends the pass.
int verify_pass(const VerifyPass& pass, const VerifyRules& rules);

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
