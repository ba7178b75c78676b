// The harness's picture of a run: the plan it was given (cli.h writes its "config"), and for each
// test what its log, status file and process told: iterations, figures, error lines, decoded bad
// blocks, how it stopped and the verdict.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "badblock.h"
#include "logread.h"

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
};

struct IterationRecord {
    int number = 0;
    long started = 0;
    long ended = -1;  // -1 while it runs, or when it never completed
};

struct FigureStats {
    std::string label;
    int count = 0;
    double min = 0, median = 0, max = 0;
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

    // Takes the next line of the test's log.
    void feed(const LogLine& line);
    // Decodes the dumps whose end line never came (the program ended in the middle of one).
    void finish();
    void judge();
    int current_iteration() const { return iterations.empty() ? 0 : iterations.back().number; }
    std::vector<FigureStats> figure_stats() const;
    const FigureSample* latest_figure() const {
        return figures.empty() ? nullptr : &figures.back();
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

struct RunResult {
    Plan plan;
    long started_at = 0;  // seconds since the epoch
    long ended_at = 0;
    int exit_status = 0;
    int interrupts = 0;  // Ctrl-C / SIGTERM received
    std::vector<TestRecord> tests;
};

// 0 when every test passed or was stopped by the person without errors, 1 otherwise.
int run_exit_status(const std::vector<TestRecord>& tests);

}  // namespace certify
