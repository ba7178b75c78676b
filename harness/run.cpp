#include "run.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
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
    if (!starts_with(s, before) || s.size() < before.size() + after.size() + 1) return false;
    if (s.compare(s.size() - after.size(), after.size(), after) != 0) return false;
    std::string mid = s.substr(before.size(), s.size() - before.size() - after.size());
    if (mid.empty() || mid.size() > 10) return false;
    size_t i = mid[0] == '-' ? 1 : 0;
    if (i == mid.size()) return false;
    for (; i < mid.size(); i++)
        if (mid[i] < '0' || mid[i] > '9') return false;
    n = std::stoi(mid);
    return true;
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

// The lines a program logs just before it hangs itself up by its own rule (no stick, no usable
// disc): its "Abort received" is then no signal from outside.
bool is_own_abort_reason(const std::string& t) {
    static constexpr std::string_view reasons[] = {"No valid USB devices found", "Media too small",
                                                   "CD size not right", "Unable to allocate "};
    for (auto r : reasons)
        if (starts_with(t, r)) return true;
    return false;
}

// The program's own reason for its "Abort received", "" when the abort came from outside.
std::string own_abort_reason(const std::vector<ErrorLine>& errors) {
    for (size_t i = 1; i < errors.size(); i++)
        if (errors[i].child == 0 && errors[i].text == "ERROR: Abort received")
            return is_own_abort_reason(errors[i - 1].text) ? errors[i - 1].text : "";
    return "";
}

const char* signal_name(int sig) {
    const char* d = sigdescr_np(sig);
    return d != nullptr ? d : "unknown signal";
}

}  // namespace

int TestRecord::expected_file(int child_number) const {
    // The disk and network tests give each hard-mode child its own file number; the others use 0.
    return (name == "disk" || name == "network") ? child_number : 0;
}

void TestRecord::feed(const LogLine& line) {
    log_lines++;
    if (!line.prefixed) {
        if (!open_dumps_.empty()) {
            auto& d = open_dumps_.back();
            if (d.bytes.size() < 64 * 1024) d.bytes += line.text + (line.newline ? "\n" : "");
        }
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
        char kind[16] = "";
        int count = 0;
        int end = -1;
        if (std::sscanf(t.c_str(), "Stopping test %15[a-z], %d errors%n", kind, &count, &end) ==
                2 &&
            end == static_cast<int>(t.size())) {
            stop_kind = kind;
            stop_errors = count;
            return;
        }
        if (t == "ERROR: Abort received") aborts++;
        if (!started &&
            (starts_with(t, "ERROR: Bad data in ") || starts_with(t, "ERROR: Unable to open ")))
            refusals.push_back(t.substr(7));
    }
    if (number_between(t, "here is bad block ", ":", n)) {
        open_dumps_.push_back({n, line.child, line.elapsed, {}});
        return;
    }
    if (number_between(t, "end of bad block ", "", n)) {
        for (auto it = open_dumps_.rbegin(); it != open_dumps_.rend(); ++it) {
            if (it->block == n && it->child == line.child) {
                BadBlock bb = decode_bad_block(it->bytes, n, expected_file(line.child));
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
    // "tested X of Y GB": the pass that verified the most tells how much of the stick was tested
    // (a pass cut by the stop file tells less).
    double tested = 0;
    if (std::sscanf(t.c_str(), "tested %lf of ", &tested) == 1 &&
        t.find(" of ") != std::string::npos) {
        double best = -1;
        if (!coverage.empty()) std::sscanf(coverage.c_str(), "tested %lf", &best);
        if (tested >= best) coverage = t;
        return;
    }
    if (starts_with(t, "ERROR") || is_finding(t)) {
        if (errors.size() < 10000)
            errors.push_back({line.elapsed, line.child, current_iteration(), t});
        return;
    }
    if (auto f = parse_figure(t))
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
    errors_counted = stop_errors >= 0 ? stop_errors
                     : status         ? status->errors
                                      : static_cast<int>(errors.size());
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
    } else if (hung) {
        std::snprintf(text, sizeof text, "hung: no progress for %ld s", hung_seconds);
        how_stopped = text;
        failed = true;
    } else if (exit_code > 0) {
        std::snprintf(text, sizeof text, "exited with status %d", exit_code);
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
        std::string own = hung_up_by_harness ? "" : own_abort_reason(errors);
        how_stopped = hung_up_by_harness ? "hung up by the person"
                      : !own.empty()     ? "gave up: " + own
                                         : "aborted by a signal from outside";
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
    if (!coverage.empty()) how_stopped += ", " + coverage;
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
