// The harness's picture of a run: the plan it was given (cli.h writes its "config"), and for each
// test what its log, status file and process told: iterations, figures, error lines, decoded bad
// blocks, how it stopped and the verdict.
#pragma once

#include <optional>
#include <string>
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
    // False for a pass that timed nothing or moved nothing: the programs log 0.00 for a pass of
    // under a whole second (or a benchmark stopped before its first second), which is no
    // measurement. Such samples stay in the record and the JSON, out of statistics and charts.
    bool measured() const;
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

// An error line with the system's reason the program logged after it ("reason: ..."), if any.
struct Finding {
    const ErrorLine* line = nullptr;
    std::string reason;  // without "reason: "
};

struct TestRecord {
    static constexpr int kMaxBadBlocks = 1000;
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
    std::string coverage;               // a USB stick's best pass: "tested X of Y GB"
    std::string stop_kind;              // "normally", "abnormally" or "" (no stop line)
    int stop_errors = -1;
    bool errormax_reached = false;
    int aborts = 0;  // "Abort received" in the parent
    long last_elapsed = 0;
    size_t log_lines = 0;
    // What the harness saw and did.
    std::optional<Status> status;
    int pid = 0;
    int exit_code = -1;  // -1: still running or never started
    int term_signal = 0;
    bool hung = false;
    long hung_seconds = 0;
    char hung_state = 0;  // 'T' or 't' when it was hung because a process of it stood stopped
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
    // What the kernel and the hardware said of it during the run (evidence/collector.h).
    TestEvidence evidence;

    // Takes the next line of the test's log.
    void feed(const LogLine& line);
    // Decodes the dumps whose end line never came (the program ended in the middle of one).
    void finish();
    void judge();
    int current_iteration() const { return iterations.empty() ? 0 : iterations.back().number; }
    // Statistics of the measured figures, one per label in the order they first appear.
    std::vector<FigureStats> figure_stats() const;
    // The decoded bad blocks once per (process, block), in block order.
    std::vector<BadBlockGroup> bad_block_groups() const;
    // The error lines, each with its reason; a reason line is never a finding of its own unless
    // no failure line of its process came before it.
    std::vector<Finding> findings() const;
    // The error lines that each stand for an error: neither reason lines nor the summaries that
    // repeat the count of the lines before them ("errors ocurred, see above").
    int error_lines_counted() const;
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
    std::vector<OpenDump> open_dumps_;
    int expected_file(int child_number) const;
    void keep(BadBlock bb);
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
    std::vector<TestRecord> tests;
    RunEvidence evidence;  // the kernel's and the hardware's word on the machine as a whole
};

// 0 when every test passed or was stopped by the person without errors, 1 otherwise.
int run_exit_status(const std::vector<TestRecord>& tests);

}  // namespace certify
