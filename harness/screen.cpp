#include "screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "report.h"

namespace certify {

namespace {

size_t columns() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
    return 100;
}

}  // namespace

bool Screen::stdout_is_live() {
    return isatty(STDOUT_FILENO) && std::getenv("TERM") &&
           std::string(std::getenv("TERM")) != "dumb";
}

void Screen::notice(const std::string& text) {
    if (live_) {
        pending_ += plain_text(text) + "\n";
    } else {
        std::string line = plain_text(text) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

void Screen::draw(const std::vector<std::string>& lines) {
    if (!live_) return;
    std::string out;
    if (drawn_ > 0) out += "\r\x1b[" + std::to_string(drawn_) + "A\x1b[J";
    out += pending_;
    pending_.clear();
    size_t width = columns();
    for (const auto& l : lines) out += plain_text(l).substr(0, width - 1) + "\n";
    drawn_ = static_cast<int>(lines.size());
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

std::string clock_text(long seconds) {
    char out[32];
    if (seconds < 0) seconds = 0;
    std::snprintf(out, sizeof out, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return out;
}

std::string bar(double fraction, int width) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    int full = static_cast<int>(fraction * width + 0.5);
    return "[" + std::string(full, '#') + std::string(width - full, '-') + "]";
}

std::string live_line(const TestRecord& r, bool running, long elapsed, int plan_seconds) {
    std::string state = running ? (r.status ? r.status->running : "Starting")
                                : (r.term_signal     ? "Died"
                                   : r.exit_code > 0 ? "Failed"
                                                     : "Stopped");
    if (r.hung) state = "HUNG";
    int errors = r.status ? r.status->errors : 0;
    char line[256];
    std::snprintf(line, sizeof line, "%-8s %-8s iter %3d  errors %3d  %s / %s %s", r.name.c_str(),
                  state.c_str(), r.current_iteration(), errors, clock_text(elapsed).c_str(),
                  clock_text(plan_seconds).c_str(),
                  bar(static_cast<double>(elapsed) / plan_seconds, 20).c_str());
    std::string l = line;
    if (const auto* f = r.latest_figure()) {
        char fig[96];
        std::snprintf(fig, sizeof fig, "  %.2f %s", f->figure.value, f->figure.label().c_str());
        l += fig;
    }
    return l;
}

void plain_changes(const TestRecord& r, Shown& shown, Screen& screen, int plan_seconds) {
    for (; shown.error_lines < r.errors.size(); shown.error_lines++) {
        const auto& e = r.errors[shown.error_lines];
        screen.notice(r.name + ":" + std::to_string(e.elapsed) +
                      (e.child ? ":child " + std::to_string(e.child) : "") + ": " + e.text);
    }
    for (; shown.bad_blocks < r.bad_blocks.size(); shown.bad_blocks++) {
        const auto& bb = r.bad_blocks[shown.bad_blocks];
        screen.notice(r.name + ": bad block " + std::to_string(bb.block) + ": " + bb.diagnosis);
    }
    if (screen.live()) return;
    if (r.current_iteration() != shown.iteration) {
        shown.iteration = r.current_iteration();
        screen.notice(r.name + ": iteration " + std::to_string(shown.iteration) + " started at " +
                      std::to_string(r.iterations.back().started) + " s of " +
                      std::to_string(plan_seconds));
    }
    int errors = r.status ? r.status->errors : 0;
    if (errors != shown.errors) {
        shown.errors = errors;
        screen.notice(r.name + ": " + std::to_string(errors) + " error" + (errors == 1 ? "" : "s") +
                      " counted");
    }
}

}  // namespace certify
