// The live view of a run on the person's terminal: a block of one line per test, redrawn in place
// about once a second, with notices (a test started, died, hung, an error line, a decoded bad
// block) printed above it. When standard output is not a terminal the same notices come as plain
// lines, with a line at each new iteration and each change of a test's error count.
//
// The caller owns the test records; it hands each draw the lines to show and keeps, per test, the
// Shown counters that tell what has been shown already. Everything shown goes through plain_text.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "run.h"

namespace certify {

class Screen {
  public:
    explicit Screen(bool live) : live_(live) {}
    // Live when standard output is a terminal that can move its cursor.
    static bool stdout_is_live();
    bool live() const { return live_; }

    // A line for the person: above the live block on a terminal, a plain line otherwise.
    void notice(const std::string& text);

    // Redraws the block of test lines in place, with the notices gathered since the last draw.
    void draw(const std::vector<std::string>& lines);

  private:
    bool live_;
    int drawn_ = 0;
    std::string pending_;
};

// "h:mm:ss" of a number of seconds (negative: 0).
std::string clock_text(long seconds);

// "[####----]" of `width` characters, `fraction` (held to 0..1) of them full.
std::string bar(double fraction, int width);

// One test as the live block shows it: its record, whether its process still runs and how long
// it has run (or ran).
struct LiveTest {
    const TestRecord* rec = nullptr;
    bool running = false;
    long elapsed = 0;
};

// The live block: a line per test (state, iteration, errors, time left of the plan's, a bar and
// its latest figure) and a last line for the run (its time left, its errors). Every line fits
// `width` columns: the bar goes first, then the word "iter" and its column, then the state of
// the tests that are running as they should, so the figure stays; columns line up across lines.
std::vector<std::string> live_block(const std::vector<LiveTest>& tests, int plan_seconds,
                                    size_t width);

// The errors a test has shown so far, by the one rule of the reports (TestRecord::error_count):
// the error lines as they arrive, or the status file's count when that is higher, until its stop
// line gives the program's own.
int live_errors(const TestRecord& r);

// The columns of the terminal on standard output (100 when it does not say).
size_t terminal_columns();

// What the plain lines of a test have told so far.
struct Shown {
    int iteration = 0;
    int errors = 0;
    size_t error_lines = 0;
    size_t bad_blocks = 0;
    // Each decoded bad block is shown once (per process, block and reading); later readings of
    // it the same way are only counted, and told as a count at the next iteration.
    std::set<std::tuple<int, int, std::string>> blocks_shown;
    int read_again = 0;
};

// Error lines and decoded bad blocks as they appear (on a terminal too), and in plain mode a line
// at each new iteration and each new error count (live_errors).
void plain_changes(const TestRecord& r, Shown& shown, Screen& screen, int plan_seconds);

}  // namespace certify
