// Readers for the files a test program leaves in its test directory: the log "<test>.log" (lines
// "name:elapsed: hh:mm:ss : text", "name:elapsed: hh:mm:ss :child N: text", and the copies of bad
// blocks among them), the five-line status file "<test>.status", and the figure lines of the
// programs' summaries ("%d blocks written, %d seconds, %4.2f Mb/sec", "%7.2f MIPS (add/sub)",
// the memory test's "%lld writes, %d seconds, %4.2f writes/sec").
//
// Every function here takes text, never a path, so tests and fuzzers can feed them anything; a
// reader never trusts the text to be well formed, and no text makes one throw: every number is
// read with std::from_chars and checked against its range.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace certify {

struct LogLine {
    bool prefixed = false;  // false: raw text (a dumped block, or a line without a prefix)
    bool dump = false;      // raw: the whole block dumped after the last "here is bad block" line
    std::string name;       // test name of the prefix
    long elapsed = 0;       // seconds since the program's start
    std::string clock;      // hh:mm:ss
    int child = 0;          // 0 in the parent
    std::string text;       // the message without its final newline, or the raw bytes
    bool newline = true;    // the line ended in a newline in the file (false for a dump, and for
                            // the file's unfinished last line or a piece of an endless one)
};

// Parses one line that starts with a log prefix. `name` empty accepts any lower-case name.
bool parse_prefixed(std::string_view line, std::string_view name, LogLine& out);

// Reads "<before><decimal int><after>" exactly (a number out of the range of int does not read).
std::optional<int> int_between(std::string_view text, std::string_view before,
                               std::string_view after);
// The block number of "here is bad block N:" and of "end of bad block N".
std::optional<int> dump_start(std::string_view text);
std::optional<int> dump_end(std::string_view text);

// Splits log text into lines as it arrives; an unfinished last line waits for the next feed.
//
// A line is the program's only when it starts a line of the file with the program's prefix, and
// is not inside a dump. A dump is written in one piece: the prefixed "here is bad block N:" line,
// the block as read (at most kLongestDump bytes, cut at its first NUL, with or without a final
// newline), and the prefixed "end of bad block N" line of the same process. What the block holds
// is outside data that may look like log lines, end lines included: the dump's end is the last
// such end line that starts within kLongestDump bytes of the block's start, preferring one whose
// prefix (seconds and time of day) is that of the here-is line, as the program writes them. The
// reader therefore holds what follows a here-is line until that window has arrived, the log ends
// (finish), or settle() has been called twice since (by then the dump's one write is complete).
// Everything between is given as one raw line with `dump` set.
class LogReader {
  public:
    static constexpr size_t kLongestLine = 65536;
    // The block of every data program is 1024 bytes.
    static constexpr size_t kLongestDump = 1024;
    explicit LogReader(std::string test_name = {}) : name_(std::move(test_name)) {}
    std::vector<LogLine> feed(std::string_view bytes);
    // Called about once a second while the program runs.
    std::vector<LogLine> settle();
    // The rest, once the program has ended: an open dump as it stands, and the unfinished line.
    std::vector<LogLine> finish();
    // The log lost its last `bytes` (a writer on a full disk takes back the part of a line it
    // could write): what is held of them is forgotten, as the next lines take their place.
    void take_back(size_t bytes);

  private:
    struct OpenDump {
        LogLine head;
        int block = 0;
        int settles = 0;
    };
    enum class Drain { waiting, settled, ended };
    std::vector<LogLine> drain(Drain how);
    bool end_dump(size_t& pos, bool forced, std::vector<LogLine>& out);
    void take_line(std::string_view line, std::vector<LogLine>& out);

    std::string name_;
    std::string pending_;
    std::optional<OpenDump> dump_;
};

std::vector<LogLine> read_log_text(std::string_view text, const std::string& test_name = {});

// The status file: exactly five lines running=, iteration=, errors=, pid=, elapsed=.
struct Status {
    std::string running;  // Starting, Running or Stopped
    int iteration = 0;
    int errors = 0;
    int pid = 0;
    long elapsed = 0;
};
// nullopt for anything else (a file caught half written, an empty file).
std::optional<Status> parse_status_text(std::string_view text);

// A throughput figure from a summary line.
struct Figure {
    std::string kind;  // "written", "summed", "swept", "writes", "MIPS (add/sub)", ...
    std::string unit;  // "Mb/sec", "Kb/sec", "writes/sec", "MIPS", "MFLOPS"
    double value = 0;
    long blocks = -1;           // data tests: the blocks moved
    long seconds = -1;          // data tests: the seconds they took
    std::string label() const;  // "written Mb/sec", "writes/sec", "MIPS (add/sub)"
};
std::optional<Figure> parse_figure(std::string_view text);

// ---- The data programs' lines about the medium as a whole ----------------------------------

// Blocks `first` to `last`, both included (1 KiB blocks, numbered from 0).
struct BlockRange {
    long first = 0;
    long last = 0;
    long count() const { return last - first + 1; }
    bool operator==(const BlockRange&) const = default;
};

// A line naming a run of blocks:
//   "ERROR: read error on blocks A-B (K blocks): <reason>"   unreadable (the first had its own
//   line) "ERROR: write error on blocks A-B (K blocks): <reason>"  unwritable (likewise) "ERROR:
//   blocks A-B not match (K blocks)"                 not matching, none of them dumped "NOTE:
//   blocks A-B not read (K blocks): skipped after a run of unreadable blocks"
// K must be B-A+1: a line whose numbers disagree is no extent.
struct ExtentLine {
    enum Kind { unreadable, unwritable, not_matching, not_read };
    Kind kind = unreadable;
    BlockRange blocks;
    std::string reason;  // "" for mismatches and the skipped blocks
};
std::optional<ExtentLine> parse_extent(std::string_view text);

// The block a single unreadable block's line names: "ERROR: read error on block N: <reason>",
// "Read error on floppy, block N", "Read error on CDROM, block N".
std::optional<long> unreadable_block(std::string_view text);

// After each read pass: "pass verified A of B blocks: C good, D unreadable, E not matching, F not
// read; ended by R" with A = C + E, and R one of end of medium, end of data, error maximum, stop,
// run time.
struct PassCoverage {
    long verified = 0, of = 0, good = 0, unreadable = 0, not_matching = 0, not_read = 0;
    std::string ended_by;
};
std::optional<PassCoverage> parse_coverage(std::string_view text);

// After a dump, the bytes that differ: "bad block N: K bytes differ at 0x064-0x065: 00 00 for 30
// 30; 0x3ff: 0a for 0d" (bytes read for bytes expected; at most 8 runs, then "..."; a run longer
// than 8 bytes shows its first 8, then "...").
struct ByteRun {
    int offset = 0;
    int length = 0;
    std::string read, expected;  // the bytes shown: all of the run, or its first 8
};
struct ByteDiff {
    long block = 0;
    int count = 0;  // every byte that differs in the block
    std::vector<ByteRun> runs;
    bool all_shown = false;  // the runs hold every byte that differs
};
std::optional<ByteDiff> parse_byte_diff(std::string_view text);

// "read latency: p50 X ms, p99 Y ms, slowest Z ms at block N" (and "write latency: ...").
struct Latency {
    std::string op;  // "read" or "write"
    double p50 = 0, p99 = 0, slowest = 0;
    long block = 0;
};
std::optional<Latency> parse_latency(std::string_view text);

// "WARNING: block N took S.S s to read" and "ERROR: block N took S.S s to read, over the limit of
// L s" (or "to write").
struct SlowRequest {
    long block = 0;
    double seconds = 0;
    std::string op;
    int limit = 0;  // 0: a warning
};
std::optional<SlowRequest> parse_slow_request(std::string_view text);

// The 16 run-time labels of the configuration and their seconds; -1 for another text.
int runtime_seconds(std::string_view label);
const std::vector<std::pair<std::string, int>>& runtime_labels();

}  // namespace certify
