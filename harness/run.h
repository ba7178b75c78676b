// The harness's picture of a run: the plan it was given (cli.h writes its "config"), and for each
// test what its log, status file and process told: iterations, figures, error lines, decoded bad
// blocks, how it stopped and the verdict.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "badblock.h"
#include "devices.h"
#include "evidence/findings.h"
#include "logread.h"
#include "machine.h"

namespace certify {

// Every test the harness can start, in the order it starts them.
const std::vector<std::string>& known_tests();
bool is_known_test(const std::string& name);

// The exit status of a program whose log or status file lost lines (they could not be written).
constexpr int kExitLinesLost = 3;

// Whether `figure` is one the program of `test` logs; a figure line of another kind (a copy of
// some tool's output in the log, say) is not one of the test's figures. Tests unknown here take
// every kind.
bool figure_of_test(const std::string& test, const Figure& figure);

struct Plan {
    std::vector<std::string> tests;
    std::string time_label = "1 hr";
    int seconds = 3600;
    std::string mode = "hard";  // gentle or hard
    int errormax = 0;
    int latency_limit = 30;  // seconds one read or write of a data test may take; 0: no limit
    int io_size = 1048576;   // bytes one read or write of a data test moves
    int direct = 0;          // 1: disk, penstick and penwriter use direct I/O
    std::string dir;
    std::string peer, user, password;  // the password is never printed or reported
    std::string password_file;
    std::string binpath;
    int cdpattern = 0;
    std::string usbdevice = "auto";
    std::string cddevice = "auto";
    std::string hostname;
    std::vector<DeviceUse> devices;
};

struct ErrorLine {
    long elapsed = 0;
    int child = 0;
    int iteration = 0;
    std::string text;
};

struct FigureSample {
    int iteration = 0;
    int child = 0;
    long elapsed = 0;
    Figure figure;
    // A pass that failed (an error of its process came before its figure: a write error, a read
    // error, a peer that stopped answering) or that a stop cut short moved what it moved, but its
    // rate is no speed of the device.
    enum class Cut { none, failed, stopped };
    Cut cut = Cut::none;
    // False for a pass that timed nothing or moved nothing (the programs log 0.00 for a pass of
    // under a whole second, or a benchmark stopped before its first second), and for a cut one:
    // no measurement. Such samples stay in the record and the JSON, out of statistics and charts.
    bool measured() const;
    // Why it is no measurement: "timed nothing", "failed", "stopped"; "" when it is one.
    const char* left_out_reason() const;
};

struct IterationRecord {
    int number = 0;
    long started = 0;
    long ended = -1;  // -1 while it runs, or when it never completed
};

struct FigureStats {
    std::string label;
    std::string unit;
    int count = 0;     // measured samples
    int left_out = 0;  // samples that measured nothing (FigureSample::measured)
    int left_out_failed = 0, left_out_stopped = 0;  // of them, passes that failed or were cut
    double min = 0, median = 0, max = 0;
};

// One bad block as a person wants it listed: once, with the iterations that saw it, and each
// distinct reading of it (the first decode of each) with the iterations that read it so.
struct BadBlockGroup {
    int block = 0;
    int child = 0;
    std::vector<int> iterations;
    struct Reading {
        const BadBlock* first = nullptr;
        std::vector<int> iterations;
    };
    std::vector<Reading> readings;
};

// Iteration numbers as ascending runs "first-last" (a block seen in passes 1 to 21 is one run).
struct IterationRuns {
    std::vector<std::pair<int, int>> runs;
    void add(int iteration);
    // Takes back `iteration` when it is the last one added.
    void take_back(int iteration);
    bool empty() const { return runs.empty(); }
    std::vector<int> numbers() const;
};

// Blocks as disjoint ranges, touching ones merged: a dead region is one entry however long.
class BlockRanges {
  public:
    void add(BlockRange r);
    long blocks() const { return blocks_; }
    bool empty() const { return runs_.empty(); }
    std::vector<BlockRange> ranges() const;

  private:
    std::map<long, long> runs_;  // first -> last
    long blocks_ = 0;
};

// A run of blocks one process logged as one extent (or a single unreadable block), once however
// many passes logged it, with the iterations that did.
struct ExtentGroup {
    ExtentLine::Kind kind = ExtentLine::unreadable;
    int child = 0;
    BlockRange blocks;
    std::string reason;  // the first one logged
    IterationRuns iterations;
};

// An error line with the system's reason the program logged after it ("reason: ..."), if any.
struct Finding {
    const ErrorLine* line = nullptr;
    std::string reason;  // without "reason: "
};

struct TestRecord {
    // Decoded dumps kept in the order they came (the table of bad blocks holds every block).
    static constexpr int kMaxBadBlocks = 1000;
    // Distinct readings of one block kept with their first decode; later ones are counted.
    static constexpr int kMaxReadings = 8;
    // Blocks kept with their readings and iterations; dumps of further blocks (a program that
    // dumps every block of a fake stick) are kept as ranges of blocks only.
    static constexpr size_t kMaxBlockGroups = 10000;
    std::string name;
    // What the log told.
    bool started = false;
    std::string duration_label;
    std::vector<IterationRecord> iterations;
    // Lines that begin "ERROR", and the plain lines that tell why a pass failed (the first 10000).
    std::vector<ErrorLine> errors;
    int error_lines_logged = 0;  // every line that begins "ERROR", those past the 10000 too
    std::vector<FigureSample> figures;
    std::vector<BadBlock> bad_blocks;  // the first kMaxBadBlocks decoded
    int bad_blocks_seen = 0;
    std::vector<std::string> refusals;  // why the configuration was refused
    // What the passes verified: "verified 64.0 of 256.0 MiB; ..." of the best pass when it did not
    // verify all it had to, else a USB stick's best "tested X of Y GB".
    std::string coverage;
    // The coverage lines ("pass verified A of B blocks: ..."), summed, and the best pass (the
    // most good blocks).
    int passes_ended = 0;
    long blocks_verified = 0;  // read and judged, good or not
    long blocks_read = 0;      // verified or unreadable
    std::optional<PassCoverage> best_pass;
    std::string only_readable;  // the program's own "only X of Y MB readable"
    long blocks_summed = 0;     // of the "blocks summed" figures (programs without coverage lines)
    int summed_figures = 0;
    std::vector<Latency> latencies;  // one per pass (the first 10000)
    // What certify saw the program read (its processes' read_bytes), for a run without any pass.
    long long io_read_bytes = 0;
    std::string stop_kind;  // "normally", "abnormally" or "" (no stop line)
    // Seconds since the program's start at which the harness asked it to stop (-1: never).
    long stop_requested_elapsed = -1;
    int stop_errors = -1;
    bool errormax_reached = false;
    int aborts = 0;  // "Abort received" in the parent
    long last_elapsed = 0;
    size_t log_lines = 0;
    // The last lines of its log and of its standard output and error, for a test that died or
    // hung: what it was doing when it ended.
    static constexpr size_t kTailLines = 20;
    std::deque<std::string> log_tail;
    std::string output_tail;  // its last bytes (output_lines() gives the lines)
    // What the harness saw and did.
    std::optional<Status> status;
    int pid = 0;
    int exit_code = -1;  // -1: still running or never started
    int term_signal = 0;
    bool hung = false;
    long hung_seconds = 0;
    char hung_state = 0;      // 'T' or 't' when it was hung because a process of it stood stopped
    std::string hung_reason;  // the supervisor's own words, when neither of the two above
    // certify's stop at the run time and one allowance: how far past its run time this program
    // still ran (0: it had ended), and whether that stop reached it after its run time at all.
    long overran_seconds = 0;
    bool stopped_after_run_time = false;
    bool stop_file_by_harness = false;
    bool hung_up_by_harness = false;
    bool killed_by_harness = false;
    double wall_seconds = 0;
    // The judgement (judge()).
    std::string how_stopped;
    std::string verdict;  // PASS, STOPPED, FAIL
    // The program's count: its stop line's; without one, the larger of its last status and the
    // error lines it logged (a full disk loses the stop line and freezes the status). Less the
    // abort the harness itself caused.
    int errors_counted = 0;
    int errors_logged = 0;  // the program's own count
    // A data test that verified nothing of its medium in the whole run (judge()).
    bool nothing_verified = false;
    // What the kernel and the hardware said of it during the run (evidence/collector.h).
    TestEvidence evidence;

    // Takes the next line of the test's log.
    void feed(const LogLine& line);
    // Takes what the program wrote on its standard output or error.
    void keep_output(std::string_view bytes);
    // The last kTailLines lines of its output.
    std::vector<std::string> output_lines() const;
    // It died, hung, failed with an exit status or ended without its stop line: not by its rules.
    bool ended_badly() const;
    // Decodes the dumps whose end line never came (the program ended in the middle of one).
    void finish();
    void judge();
    int current_iteration() const { return iterations.empty() ? 0 : iterations.back().number; }
    // Statistics of the measured figures, one per label in the order they first appear.
    std::vector<FigureStats> figure_stats() const;
    // The decoded bad blocks once per (process, block), in block order, each with every
    // iteration that dumped it.
    std::vector<BadBlockGroup> bad_block_groups() const;
    // The extents logged (unreadable, unwritable, not matching, not read) once each, in order of
    // kind, process and block.
    std::vector<ExtentGroup> extent_groups() const;
    // Every block of `kind` the program named, dumped or logged as an extent, as ranges per
    // process (child 0 first).
    std::vector<std::pair<int, BlockRanges>> damaged(ExtentLine::Kind kind) const;
    // The data tests: disk, floppy, penstick, cdrom.
    bool reads_a_medium() const;
    // The error lines, each with its reason; a reason line is never a finding of its own unless
    // no failure line of its process came before it.
    std::vector<Finding> findings() const;
    // The error lines that each stand for an error: neither reason lines nor the summaries that
    // repeat the count of the lines before them ("errors ocurred, see above"), nor the "Abort
    // received" of any process once the harness has hung the test up, nor a coverage line ("ERROR:
    // only X of Y readable") that follows another error of its process and iteration (the program
    // counts it only when it is the pass's one error), nor the network test's "Protocol error" (or
    // time-out) that ends the chain of lines of one failed step.
    int error_lines_counted() const;
    // The one count of the test's errors: the same in the live view, its plain lines, the
    // summary, the JSON, JUnit and the record, while it runs and after. Its stop line's count when
    // it logged one; without one, the larger of its last status count and error_lines_counted()
    // (a full disk loses the stop line and freezes the status). The abort the harness caused by
    // hanging it up is the person's doing, not the hardware's: it is left out.
    int error_count() const;
    // The latest sample that measured something (FigureSample::measured), or null.
    const FigureSample* latest_figure() const {
        for (auto it = figures.rbegin(); it != figures.rend(); ++it)
            if (it->measured()) return &*it;
        return nullptr;
    }

  private:
    struct OpenDump {
        int block;
        int child;
        long elapsed;
        std::string bytes;
    };
    // A decoded dump waits for the next line of its process, which may be the list of the
    // bytes that differ in it.
    struct DecodedDump {
        BadBlock bb;
        std::string bytes;
    };
    struct Readings {
        IterationRuns iterations;
        std::vector<std::pair<BadBlock, IterationRuns>> readings;
        int more_readings = 0;
    };
    std::vector<OpenDump> open_dumps_;
    std::map<int, DecodedDump> decoded_;                // by process
    std::map<std::pair<int, int>, Readings> by_block_;  // (block, child)
    std::map<int, BlockRanges> more_dumped_;            // by process: blocks past kMaxBlockGroups
    std::map<std::tuple<int, int, long, long>, ExtentGroup> extents_;  // (kind, child, first, last)
    std::map<int, bool> pass_failed_;  // per process: an error since its last figure
    void mark_cut_figures();
    int expected_file(int child_number) const;
    void keep(BadBlock bb);
    void commit_dump(int child, const ByteDiff* diff);
    bool take_medium_line(const LogLine& line);
    void add_extent(ExtentLine::Kind kind, int child, BlockRange blocks, const std::string& reason);
    std::string coverage_text() const;
};

// The why line of a failed test: "<test>: FAIL: <what failed>", built from what the record holds
// (how it stopped, its error lines and their reasons, its bad blocks); "" for a test that did not
// fail. `plan` names where the test ran (the test directory, the peer).
std::string why_line(const TestRecord& t, const Plan& plan);

// Whether what the kernel and the hardware said of the test during the run fails it: a hardware
// error the kernel reported on its device, file system or interface, an out-of-memory kill of
// one of its processes, a disk's failing health or grown defect counts, uncorrected memory
// errors (evidence/collector.h).
bool fails_on_evidence(const TestRecord& t);

// The why-line phrases of that evidence, the most telling first ("the kernel reported 64 I/O
// errors on sdb (sectors 204800-204927)"); and whether they already tell how the program ended
// (its own process killed by the out-of-memory killer).
std::vector<std::string> evidence_phrases(const TestRecord& t);
bool evidence_tells_end(const TestRecord& t);

// The error lines that repeat the count of the lines before them ("ERROR: errors ocurred, see
// above", "ERROR: Child 2 had errors, see above").
bool is_summary_error_line(const std::string& text);

// "1-3, 7, 9-10" of ascending numbers.
std::string number_ranges(const std::vector<int>& numbers);

// The names of the reports written beside each other (file names as given on the command line).
struct ReportPaths {
    std::string json, junit, html;
};

struct RunResult {
    Plan plan;
    Machine machine;
    ReportPaths reports;
    long started_at = 0;  // seconds since the epoch
    long ended_at = 0;
    int exit_status = 0;
    int interrupts = 0;  // Ctrl-C / SIGTERM received
    // What certify told the person before the run: tests left out, devices chosen, the warning
    // that the disk test will not fit into the free space.
    std::vector<std::string> notices;
    std::vector<TestRecord> tests;
    RunEvidence evidence;  // the kernel's and the hardware's word on the machine as a whole
};

// 0 when every test passed or was stopped by the person without errors, 1 otherwise.
int run_exit_status(const std::vector<TestRecord>& tests);

}  // namespace certify
