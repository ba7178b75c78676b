/*
 * Turns test records into text for a person and writes it to standard output, either as a block
 * redrawn in place or as plain lines. live_block builds one row of fields per test plus a row for
 * the run, picks one layout that fits the width, and returns the lines for Screen::draw.
 * plain_changes compares a record with its Shown counters and passes only what is new to
 * Screen::notice, so the same Shown must come back with the same record on each call. On a live
 * screen, notices wait in pending_ until the next draw prints them above the block.
 */
#include "screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "report.h"

namespace certify {

bool Screen::stdout_is_live() {
    // TERM is tested for null before the std::string is built from it, since constructing a string
    // from a null pointer is undefined.
    return isatty(STDOUT_FILENO) && std::getenv("TERM") &&
           std::string(std::getenv("TERM")) != "dumb";
}

void Screen::notice(const std::string& text) {
    if (live_) {
        // Nothing is written here, so a notice queued after the last draw would not appear: a draw
        // has to follow it.
        pending_ += plain_text(text) + "\n";
    } else {
        std::string line = plain_text(text) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Output to a pipe or file is normally buffered in blocks; the flush makes each line
        // appear as it happens.
        std::fflush(stdout);
    }
}

void Screen::draw(const std::vector<std::string>& lines) {
    if (!live_) return;
    std::string out;
    // Goes up over the previous block and clears to the end of the screen. With drawn_ at 0 the
    // sequence is skipped, because terminals take a count of 0 as 1 and would erase a line that is
    // not the block's.
    if (drawn_ > 0) out += "\r\x1b[" + std::to_string(drawn_) + "A\x1b[J";
    out += pending_;
    pending_.clear();
    size_t width = terminal_columns();
    // A line that wrapped would take two rows while drawn_ counts one, and the next redraw would
    // go up too little. terminal_columns() returns more than 20, so width - 1 cannot wrap around.
    for (const auto& l : lines) out += plain_text(l).substr(0, width - 1) + "\n";
    drawn_ = static_cast<int>(lines.size());
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

std::string clock_text(long seconds) {
    // For example, 3725 seconds gives "1:02:05"; the hours are not padded and grow as needed.
    char out[32];
    if (seconds < 0) seconds = 0;
    std::snprintf(out, sizeof out, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return out;
}

std::string bar(double fraction, int width) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    // Rounds to the nearest cell: 0.26 of 20 is 5.2, so 5 are full. The clamp above keeps both
    // string lengths from going negative.
    int full = static_cast<int>(fraction * width + 0.5);
    return "[" + std::string(full, '#') + std::string(width - full, '-') + "]";
}

size_t terminal_columns() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
    return 100;
}

int live_errors(const TestRecord& r) {
    return r.error_count();
}

namespace {

// The columns of a line of the live block.
struct LiveFields {
    std::string name, state, iteration, errors, time, bar, figure;
};

// `format` must take exactly one string. A shorter text is filled up to the column width, a longer
// one pushes the columns after it to the right, and the result ends at 127 characters.
std::string padded(const char* format, const std::string& text) {
    char out[128];
    std::snprintf(out, sizeof out, format, text.c_str());
    return out;
}

// What the time column says: the time left of the plan while the test runs in it, how far it is
// over while it finishes its step, or how it ended and when.
std::string time_text(const LiveTest& t, int plan_seconds) {
    const TestRecord& r = *t.rec;
    // Tested before `running`, so a hung test still reads HUNG once its process has ended.
    if (r.hung) return "HUNG " + clock_text(t.elapsed);
    if (!t.running)
        return (r.term_signal     ? "died "
                : r.exit_code > 0 ? "failed "
                                  : "ended ") +
               clock_text(t.elapsed);
    if (r.hung_up_by_harness) return "hung up";
    if (r.stop_file_by_harness) return "stopping";
    if (!r.status || r.status->running == "Starting") return "starting";
    long left = plan_seconds - t.elapsed;
    // With a plan of 3600 s, 3700 s elapsed leaves -100, shown as "over +0:01:40".
    return left > 0 ? clock_text(left) + " left" : "over +" + clock_text(-left);
}

LiveFields test_fields(const LiveTest& t, int plan_seconds) {
    const TestRecord& r = *t.rec;
    LiveFields f;
    f.name = r.name;
    f.state = t.running ? (r.status ? r.status->running : "Starting")
                        : (r.term_signal     ? "Died"
                           : r.exit_code > 0 ? "Failed"
                                             : "Stopped");
    // After a Ctrl-C a running test finishes its iteration (the iteration column says which).
    if (t.running && r.stop_file_by_harness) f.state = "Stopping";
    // Set last so that it overrides every state chosen above, "Stopping" included.
    if (r.hung) f.state = "HUNG";
    f.iteration = "iter " + std::to_string(r.current_iteration());
    f.errors = "errors " + std::to_string(live_errors(r));
    f.time = time_text(t, plan_seconds);
    // A plan of zero or fewer seconds draws a full bar instead of dividing by it.
    f.bar = bar(plan_seconds > 0 ? static_cast<double>(t.elapsed) / plan_seconds : 1, 20);
    if (const auto* s = r.latest_figure()) {
        char fig[96];
        std::snprintf(fig, sizeof fig, "%.2f %s", s->figure.value,
                      shown_label(s->figure.label()).c_str());
        f.figure = fig;
    }
    return f;
}

// The run's own line: the time left until the last test's plan is over, and every error.
LiveFields run_fields(const std::vector<LiveTest>& tests, int plan_seconds) {
    LiveFields f;
    f.name = "run";
    // The run lasts as long as the test with the most time left of the plan.
    int running = 0, errors = 0;
    long least = 0;
    for (const auto& t : tests) {
        errors += live_errors(*t.rec);
        if (!t.running) continue;
        // The first running test sets `least` outright, as a minimum with the initial 0 would stay
        // 0. Running tests at 100 s and 40 s of a 3600 s plan give 40, hence "0:59:20 left".
        least = running++ ? std::min(least, t.elapsed) : t.elapsed;
    }
    f.state = std::to_string(running) + " of " + std::to_string(tests.size());
    f.errors = "errors " + std::to_string(errors);
    long left = plan_seconds - least;
    f.time = running == 0 ? "ended"
             : left > 0   ? clock_text(left) + " left"
                          : "over +" + clock_text(-left);
    f.bar =
        bar(running == 0 || plan_seconds <= 0 ? 1 : static_cast<double>(least) / plan_seconds, 20);
    return f;
}

std::string line_of(const LiveFields& f, bool state, bool iteration, bool with_bar) {
    std::string l = padded("%-8s ", f.name);
    if (state) l += padded("%-8s ", f.state);
    if (iteration) l += padded("%-9s ", f.iteration);
    l += padded("%-10s ", f.errors);
    l += padded("%-14s ", f.time);
    if (with_bar) l += f.bar + " ";
    l += f.figure;
    while (!l.empty() && l.back() == ' ') l.pop_back();
    return l;
}

}  // namespace

std::vector<std::string> live_block(const std::vector<LiveTest>& tests, int plan_seconds,
                                    size_t width) {
    std::vector<LiveFields> rows;
    for (const auto& t : tests) rows.push_back(test_fields(t, plan_seconds));
    rows.push_back(run_fields(tests, plan_seconds));
    // The bar goes first, then the iteration, then the state (the time column tells the states
    // that matter): the figure is what a narrow terminal keeps.
    static constexpr bool layouts[][3] = {
        {true, true, true}, {true, true, false}, {true, false, false}, {false, false, false}};
    std::vector<std::string> out;
    // Tries the layouts from widest to narrowest and uses one for all rows, which keeps the
    // columns aligned. With names and fields within their columns, a 10-character figure makes a
    // row of 87 with the bar and 64 without, so 80 columns lose only the bar. If even the last
    // layout is too long, its lines are cut below.
    for (const auto& layout : layouts) {
        out.clear();
        size_t longest = 0;
        for (const auto& f : rows) {
            out.push_back(line_of(f, layout[0], layout[1], layout[2]));
            longest = std::max(longest, out.back().size());
        }
        if (longest < width) break;
    }
    for (auto& l : out)
        if (width > 1 && l.size() >= width) l.resize(width - 1);
    return out;
}

void plain_changes(const TestRecord& r, Shown& shown, Screen& screen, int plan_seconds) {
    for (; shown.error_lines < r.errors.size(); shown.error_lines++) {
        const auto& e = r.errors[shown.error_lines];
        screen.notice(r.name + ":" + std::to_string(e.elapsed) +
                      (e.child ? ":child " + std::to_string(e.child) : "") + ": " + e.text);
    }
    for (; shown.bad_blocks < r.bad_blocks.size(); shown.bad_blocks++) {
        const auto& bb = r.bad_blocks[shown.bad_blocks];
        // insert() reports whether the combination is new, so a block that decodes to a different
        // diagnosis is announced again.
        if (shown.blocks_shown.insert({bb.child, bb.block, bb.diagnosis}).second)
            screen.notice(r.name + ": bad block " + std::to_string(bb.block) + ": " + bb.diagnosis);
        else
            shown.read_again++;
    }
    bool ended = r.exit_code >= 0 || r.term_signal != 0;
    // Compares with the old shown.iteration, so this has to run before the updates below. A test
    // that has ended gets no further iteration, so `ended` releases the remaining count.
    if ((r.current_iteration() != shown.iteration || ended) && shown.read_again > 0) {
        screen.notice(r.name + ": " + std::to_string(shown.read_again) +
                      (shown.read_again == 1 ? " bad block" : " bad blocks") +
                      " read again as shown before");
        shown.read_again = 0;
    }
    // The live block already shows iteration and error count; the iteration is still recorded, or
    // the check above would fire on every call.
    if (screen.live()) {
        shown.iteration = r.current_iteration();
        return;
    }
    // Without iterations current_iteration() is 0, which is also where shown.iteration starts, so
    // back() is not reached on an empty list.
    if (r.current_iteration() != shown.iteration) {
        shown.iteration = r.current_iteration();
        screen.notice(r.name + ": iteration " + std::to_string(shown.iteration) + " started at " +
                      std::to_string(r.iterations.back().started) + " s of " +
                      std::to_string(plan_seconds));
    }
    int errors = live_errors(r);
    // Tests for any difference, so a count that falls is told as well as one that rises.
    if (errors != shown.errors) {
        shown.errors = errors;
        screen.notice(r.name + ": " + std::to_string(errors) + " error" + (errors == 1 ? "" : "s") +
                      " counted");
    }
}

}  // namespace certify
