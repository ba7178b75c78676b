#include "run.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>

namespace certify {

const std::vector<std::string>& known_tests() {
    static const std::vector<std::string> tests = {"disk",  "cpu",    "memory",   "network",
                                                   "cdrom", "floppy", "penstick", "graphics"};
    return tests;
}

bool is_known_test(const std::string& name) {
    const auto& t = known_tests();
    return std::find(t.begin(), t.end(), name) != t.end();
}

namespace {

bool starts_with(const std::string& s, std::string_view p) {
    return s.compare(0, p.size(), p) == 0;
}

// Reads "<before>%d<after>" exactly.
bool number_between(const std::string& s, std::string_view before, std::string_view after, int& n) {
    auto got = int_between(s, before, after);
    if (got) n = *got;
    return got.has_value();
}

// "Stopping test <kind>, <n> errors".
bool stop_line(const std::string& t, std::string& kind, int& count) {
    for (const char* k : {"normally", "abnormally"}) {
        if (number_between(t, std::string("Stopping test ") + k + ", ", " errors", count)) {
            kind = k;
            return true;
        }
    }
    return false;
}

// Plain lines of the programs that tell why a pass failed; their count reaches the total through
// the body's result, so they are error lines of the report like those that begin "ERROR".
bool is_finding(const std::string& t) {
    static constexpr std::string_view findings[] = {"Write error",
                                                    "Read error",
                                                    "Unable to ",
                                                    "Send error on block ",
                                                    "Unexpected EOF",
                                                    "Unexpected connection drop",
                                                    "Protocol error",
                                                    "Protocol or socket error",
                                                    "PASV protocol error",
                                                    "Connect to ",
                                                    "Welcome message missing from ",
                                                    "Connection closed",
                                                    "CD size not right",
                                                    "Device not correct size",
                                                    "Media too small",
                                                    "No valid USB devices found"};
    for (auto f : findings)
        if (starts_with(t, f)) return true;
    // "test %s failed": a failed x11perf benchmark.
    return starts_with(t, "test ") && t.size() > 12 && t.compare(t.size() - 7, 7, " failed") == 0;
}

struct TestFigures {
    const char* test;
    std::initializer_list<std::string_view> kinds;
};
const TestFigures test_figures[] = {
    {"disk", {"written", "summed"}},
    {"network", {"transmitted", "received"}},
    {"cpu", {"MIPS (add/sub)", "MIPS (mul/div)", "MFLOPS (add/sub)", "MFLOPS (mul/div)"}},
    {"memory", {"swept", "writes"}},
    {"cdrom", {"summed"}},
    {"floppy", {"written", "summed"}},
    {"penstick", {"summed"}},
    {"graphics", {}},  // x11perf's own output is copied into its log: none of it is a figure
};

const char* signal_name(int sig) {
    const char* d = sigdescr_np(sig);
    return d != nullptr ? d : "unknown signal";
}

}  // namespace

bool figure_of_test(const std::string& test, const Figure& figure) {
    for (const auto& t : test_figures)
        if (test == t.test)
            return std::find(t.kinds.begin(), t.kinds.end(), figure.kind) != t.kinds.end();
    return true;
}

int TestRecord::expected_file(int child_number) const {
    // The disk and network tests give each hard-mode child its own file number; the others use 0.
    return (name == "disk" || name == "network") ? child_number : 0;
}

void TestRecord::feed(const LogLine& line) {
    log_lines++;
    if (!line.prefixed) {
        // The bytes of the block dumped after the last here-is line; other raw text is nobody's.
        if (line.dump && !open_dumps_.empty() && open_dumps_.back().bytes.empty())
            open_dumps_.back().bytes = line.text.substr(0, 64 * 1024);
        return;
    }
    last_elapsed = line.elapsed;
    const std::string& t = line.text;
    int n = 0;
    if (line.child == 0) {
        if (starts_with(t, "Starting ") && t.find(" test for duration: ") != std::string::npos) {
            started = true;
            duration_label = t.substr(t.find(" test for duration: ") + 20);
            return;
        }
        if (number_between(t, "Iteration ", ": Starting", n)) {
            iterations.push_back({n, line.elapsed, -1});
            return;
        }
        if (number_between(t, "Iteration ", ": Complete", n)) {
            for (auto it = iterations.rbegin(); it != iterations.rend(); ++it)
                if (it->number == n && it->ended < 0) {
                    it->ended = line.elapsed;
                    break;
                }
            return;
        }
        if (t == "Maximum # of errors exceeded, aborting") errormax_reached = true;
        if (stop_line(t, stop_kind, stop_errors)) return;
        if (t == "ERROR: Abort received") aborts++;
        if (!started &&
            (starts_with(t, "ERROR: Bad data in ") || starts_with(t, "ERROR: Unable to open ")))
            refusals.push_back(t.substr(7));
    }
    if (auto block = dump_start(t)) {
        open_dumps_.push_back({*block, line.child, line.elapsed, {}});
        return;
    }
    if (auto block = dump_end(t)) {
        for (auto it = open_dumps_.rbegin(); it != open_dumps_.rend(); ++it) {
            if (it->block == *block && it->child == line.child) {
                BadBlock bb = decode_bad_block(it->bytes, *block, expected_file(line.child));
                bb.child = it->child;
                bb.elapsed = it->elapsed;
                bb.complete = true;
                keep(std::move(bb));
                open_dumps_.erase(std::next(it).base());
                break;
            }
        }
        return;
    }
    if (starts_with(t, "ERROR") && error_lines_logged < std::numeric_limits<int>::max())
        error_lines_logged++;
    if (starts_with(t, "ERROR") || is_finding(t)) {
        if (errors.size() < 10000)
            errors.push_back({line.elapsed, line.child, current_iteration(), t});
        return;
    }
    if (auto f = parse_figure(t); f && figure_of_test(name, *f))
        figures.push_back({current_iteration(), line.child, line.elapsed, *f});
}

void TestRecord::keep(BadBlock bb) {
    bad_blocks_seen++;
    if (static_cast<int>(bad_blocks.size()) < kMaxBadBlocks) bad_blocks.push_back(std::move(bb));
}

void TestRecord::finish() {
    for (auto& d : open_dumps_) {
        BadBlock bb = decode_bad_block(d.bytes, d.block, expected_file(d.child));
        bb.child = d.child;
        bb.elapsed = d.elapsed;
        bb.complete = false;
        keep(std::move(bb));
    }
    open_dumps_.clear();
}

void TestRecord::judge() {
    errors_counted =
        stop_errors >= 0 ? stop_errors : std::max(status ? status->errors : 0, error_lines_logged);
    // The harness's own hang-up makes each program count one "Abort received": that error is the
    // person's doing, not the hardware's.
    int harness_aborts = hung_up_by_harness ? std::min(aborts, 1) : 0;
    errors_logged = errors_counted;
    int hardware_errors = std::max(0, errors_counted - harness_aborts);
    bool by_person = false;
    bool failed = false;
    char text[160];
    if (term_signal != 0) {
        std::snprintf(text, sizeof text, "died on signal %d (%s)%s", term_signal,
                      signal_name(term_signal), killed_by_harness ? ", killed by the harness" : "");
        how_stopped = text;
        failed = true;
    } else if (hung && hung_state != 0) {
        std::snprintf(text, sizeof text, "hung: stopped (state %c) for %ld s", hung_state,
                      hung_seconds);
        how_stopped = text;
        failed = true;
    } else if (hung) {
        std::snprintf(text, sizeof text, "hung: no progress for %ld s", hung_seconds);
        how_stopped = text;
        failed = true;
    } else if (exit_code > 0) {
        // The frame's own statuses: 3 when lines of its log or status file were lost, 127 when
        // the program could not be started at all.
        const char* meaning = exit_code == 3     ? " (log lines or status updates were lost)"
                              : exit_code == 127 ? " (it could not be started)"
                                                 : "";
        std::snprintf(text, sizeof text, "exited with status %d%s", exit_code, meaning);
        how_stopped = text;
        failed = true;
    } else if (!started) {
        how_stopped = "refused to start";
        if (!refusals.empty()) how_stopped += ": " + refusals.front();
        failed = true;
    } else if (stop_kind.empty()) {
        how_stopped = "ended without its stop line";
        failed = true;
    } else if (aborts > 0) {
        how_stopped =
            hung_up_by_harness ? "hung up by the person" : "aborted by a signal from outside";
        by_person = hung_up_by_harness;
        failed = !hung_up_by_harness;
    } else if (stop_kind == "abnormally") {
        how_stopped = stop_file_by_harness ? "stopped by the person" : "stopped by a stop file";
        by_person = true;
    } else if (errormax_reached) {
        how_stopped = "error maximum reached";
    } else {
        how_stopped = "ran its time";
    }
    if (failed || hardware_errors > 0 || !bad_blocks.empty())
        verdict = "FAIL";
    else
        verdict = by_person ? "STOPPED" : "PASS";
    errors_counted = hardware_errors;
}

std::vector<FigureStats> TestRecord::figure_stats() const {
    std::map<std::string, std::vector<double>> by_label;
    std::vector<std::string> order;
    for (const auto& s : figures) {
        auto label = s.figure.label();
        if (!by_label.count(label)) order.push_back(label);
        by_label[label].push_back(s.figure.value);
    }
    std::vector<FigureStats> out;
    for (const auto& label : order) {
        auto v = by_label[label];
        std::sort(v.begin(), v.end());
        FigureStats st;
        st.label = label;
        st.count = static_cast<int>(v.size());
        st.min = v.front();
        st.max = v.back();
        st.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        out.push_back(st);
    }
    return out;
}

int run_exit_status(const std::vector<TestRecord>& tests) {
    for (const auto& t : tests)
        if (t.verdict == "FAIL") return 1;
    return 0;
}

}  // namespace certify
