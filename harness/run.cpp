#include "run.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>

#include "common.h"
#include "copied.h"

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
    static constexpr std::string_view findings[] = {
        "Write error", "Read error", "Unable to ", "Send error on block ", "Unexpected EOF",
        "Unexpected connection drop", "Protocol error", "Protocol or socket error",
        "PASV protocol error", "Connect to ", "Welcome message missing from ", "Connection closed",
        "CD size not right", "Device not correct size", "Media too small",
        "No valid USB devices found", "Server refused ", "Server did not complete ",
        "No final reply to ", "Timed out: ",
        // The system's reason for the line before.
        "reason: "};
    for (auto f : findings)
        if (starts_with(t, f)) return true;
    // "test %s failed": a failed x11perf benchmark.
    return starts_with(t, "test ") && t.size() > 12 && t.compare(t.size() - 7, 7, " failed") == 0;
}

// An error line that tells the pass of its process did not do its work: a failed write, read,
// open or transfer. A block that read back wrong does not: the pass read it at the device's pace.
bool fails_the_pass(const std::string& t) {
    if (starts_with(t, "reason: ") || is_summary_error_line(t)) return false;
    int n = 0;
    if (number_between(t, "ERROR: Block ", " not match", n)) return false;
    return !starts_with(t, "ERROR: only ") && t != "ERROR: Abort received";
}

// The X of a "tested X of Y GB" line, read without trusting the text.
std::optional<double> tested_amount(const std::string& t) {
    if (!starts_with(t, "tested ")) return std::nullopt;
    double x = 0;
    const char* first = t.c_str() + 7;
    auto [end, ec] = std::from_chars(first, t.c_str() + t.size(), x);
    if (ec != std::errc() || end == first || !std::isfinite(x)) return std::nullopt;
    if (std::string_view(end, static_cast<size_t>(t.c_str() + t.size() - end)).substr(0, 4) !=
        " of ")
        return std::nullopt;
    return x;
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

namespace {

// A line of the log as the program wrote it (a dump's bytes as they are), at most 512 bytes.
std::string tail_line(const LogLine& line) {
    std::string text = line.text.substr(0, 512);
    if (!line.prefixed) return text;
    return line.name + ":" + std::to_string(line.elapsed) + ": " + line.clock + " :" +
           (line.child ? "child " + std::to_string(line.child) + ": " : " ") + text;
}

}  // namespace

void TestRecord::keep_output(std::string_view bytes) {
    constexpr size_t kKept = 16384;
    output_tail.append(bytes.substr(bytes.size() > kKept ? bytes.size() - kKept : 0));
    if (output_tail.size() > kKept) output_tail.erase(0, output_tail.size() - kKept);
}

std::vector<std::string> TestRecord::output_lines() const {
    auto lines = lines_of(output_tail);
    // The first may be the end of a line whose start was let go.
    if (output_tail.size() >= 16384 && !lines.empty()) lines.erase(lines.begin());
    if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
    for (auto& l : lines) l = l.substr(0, 512);
    return lines;
}

bool TestRecord::ended_badly() const {
    return term_signal != 0 || hung || exit_code > 0 || (started && stop_kind.empty());
}

void TestRecord::feed(const LogLine& line) {
    log_lines++;
    log_tail.push_back(tail_line(line));
    if (log_tail.size() > kTailLines) log_tail.pop_front();
    if (!line.prefixed) {
        // The bytes of the block dumped after the last here-is line; other raw text is nobody's.
        if (line.dump && !open_dumps_.empty() && open_dumps_.back().bytes.empty())
            open_dumps_.back().bytes = line.text.substr(0, 64 * 1024);
        return;
    }
    last_elapsed = line.elapsed;
    const std::string& t = line.text;
    // A dump just ended waits for this line of its process: the bytes that differ in it, or not.
    if (decoded_.count(line.child)) {
        auto diff = parse_byte_diff(t);
        bool its_own = diff && diff->block == decoded_[line.child].bb.block;
        commit_dump(line.child, its_own ? &*diff : nullptr);
        if (its_own) return;
    }
    if (copied_output(t)) return;  // a tool's output, not the program's own line
    if (take_medium_line(line)) return;
    int n = 0;
    if (line.child == 0) {
        if (starts_with(t, "Starting ") && t.find(" test for duration: ") != std::string::npos) {
            started = true;
            duration_label = t.substr(t.find(" test for duration: ") + 20);
            return;
        }
        if (number_between(t, "Iteration ", ": Starting", n)) {
            iterations.push_back({n, line.elapsed, -1});
            pass_failed_.clear();  // a new pass of every process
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
            (starts_with(t, "ERROR: Bad data in ") || starts_with(t, "ERROR: Bad value for ") ||
             starts_with(t, "ERROR: Unable to open ")))
            refusals.push_back(t.substr(7));
    }
    if (auto block = dump_start(t)) {
        open_dumps_.push_back({*block, line.child, line.elapsed, {}});
        return;
    }
    if (auto block = dump_end(t)) {
        for (auto it = open_dumps_.rbegin(); it != open_dumps_.rend(); ++it) {
            if (it->block == *block && it->child == line.child) {
                DecodedDump& d = decoded_[line.child];
                d.bb.block = *block;
                d.bb.child = it->child;
                d.bb.elapsed = it->elapsed;
                d.bb.iteration = current_iteration();
                d.bb.complete = true;
                d.bytes = std::move(it->bytes);
                open_dumps_.erase(std::next(it).base());
                break;
            }
        }
        return;
    }
    if (starts_with(t, "ERROR") && error_lines_logged < std::numeric_limits<int>::max())
        error_lines_logged++;
    // "tested X of Y GB": the pass that verified the most tells how much of the stick was tested
    // (a pass cut by the stop file tells less).
    if (auto tested = tested_amount(t)) {
        if (coverage.empty() || *tested >= tested_amount(coverage).value_or(-1)) coverage = t;
        return;
    }
    if (starts_with(t, "ERROR") || is_finding(t)) {
        if (errors.size() < 10000)
            errors.push_back({line.elapsed, line.child, current_iteration(), t});
        if (fails_the_pass(t)) pass_failed_[line.child] = true;
        return;
    }
    if (auto f = parse_figure(t); f && figure_of_test(name, *f)) {
        figures.push_back({current_iteration(), line.child, line.elapsed, *f});
        bool& failed = pass_failed_[line.child];
        if (failed) figures.back().cut = FigureSample::Cut::failed;
        failed = false;
        if (f->kind == "summed") {
            blocks_summed += std::max(0L, f->blocks);
            summed_figures++;
        }
    }
}

// The lines of the data programs about the medium as a whole: extents of damage, the coverage
// of a pass, its latency. True when the line is taken whole; error lines go on to be counted.
bool TestRecord::take_medium_line(const LogLine& line) {
    const std::string& t = line.text;
    if (auto e = parse_extent(t)) {
        add_extent(e->kind, line.child, e->blocks, e->reason);
        return e->kind == ExtentLine::not_read;
    }
    if (auto block = unreadable_block(t)) {
        std::string reason;
        if (size_t colon = t.find(": ", 27); t.starts_with("ERROR: ") && colon != std::string::npos)
            reason = t.substr(colon + 2);
        add_extent(ExtentLine::unreadable, line.child, {*block, *block}, reason);
        return false;
    }
    if (auto c = parse_coverage(t)) {
        passes_ended++;
        blocks_verified += c->verified;
        blocks_read += c->verified + c->unreadable;
        if (!best_pass || c->good >= best_pass->good) best_pass = *c;
        return true;
    }
    if (auto l = parse_latency(t)) {
        if (latencies.size() < 10000) latencies.push_back(*l);
        return true;
    }
    if (auto slow = parse_slow_request(t)) return slow->limit == 0;
    if (parse_byte_diff(t)) return true;  // no dump of its own before it: nothing to add
    if (t.starts_with("ERROR: only ") && t.ends_with(" readable")) only_readable = t.substr(7);
    return false;
}

void TestRecord::add_extent(ExtentLine::Kind kind, int child, BlockRange blocks,
                            const std::string& reason) {
    int it = current_iteration();
    // The first block of a run of unreadable or unwritable blocks had its own line already.
    if (blocks.count() > 1 && kind != ExtentLine::not_matching && kind != ExtentLine::not_read) {
        auto single = extents_.find({kind, child, blocks.first, blocks.first});
        if (single != extents_.end()) {
            single->second.iterations.take_back(it);
            if (single->second.iterations.empty()) extents_.erase(single);
        }
    }
    auto [pos, added] = extents_.try_emplace({kind, child, blocks.first, blocks.last});
    ExtentGroup& g = pos->second;
    if (added) {
        g.kind = kind;
        g.child = child;
        g.blocks = blocks;
        g.reason = reason;
    }
    g.iterations.add(it);
}

void TestRecord::commit_dump(int child, const ByteDiff* diff) {
    auto it = decoded_.find(child);
    if (it == decoded_.end()) return;
    DecodedDump d = std::move(it->second);
    decoded_.erase(it);
    BadBlock bb = decode_bad_block(d.bytes, d.bb.block, expected_file(child), diff);
    bb.child = d.bb.child;
    bb.elapsed = d.bb.elapsed;
    bb.iteration = d.bb.iteration;
    bb.complete = d.bb.complete;
    keep(std::move(bb));
}

void TestRecord::keep(BadBlock bb) {
    bad_blocks_seen++;
    auto key = std::make_pair(bb.block, bb.child);
    if (by_block_.size() >= kMaxBlockGroups && by_block_.count(key) == 0) {
        more_dumped_[bb.child].add({bb.block, bb.block});
        if (static_cast<int>(bad_blocks.size()) < kMaxBadBlocks)
            bad_blocks.push_back(std::move(bb));
        return;
    }
    Readings& r = by_block_[key];
    r.iterations.add(bb.iteration);
    auto same = std::find_if(r.readings.begin(), r.readings.end(),
                             [&](const auto& k) { return k.first.diagnosis == bb.diagnosis; });
    if (same != r.readings.end()) {
        same->second.add(bb.iteration);
    } else if (static_cast<int>(r.readings.size()) < kMaxReadings) {
        IterationRuns runs;
        runs.add(bb.iteration);
        r.readings.emplace_back(bb, runs);
    } else {
        r.more_readings++;
    }
    if (static_cast<int>(bad_blocks.size()) < kMaxBadBlocks) bad_blocks.push_back(std::move(bb));
}

// A run that a stop file ended: the figures of its last iteration logged from the stop request on
// (every one of them when the stop file was not certify's) are of passes the stop may have cut.
void TestRecord::mark_cut_figures() {
    if (stop_kind != "abnormally" || aborts > 0 || iterations.empty()) return;
    int last = current_iteration();
    for (auto it = figures.rbegin(); it != figures.rend() && it->iteration == last; ++it)
        if (it->cut == FigureSample::Cut::none && it->elapsed >= stop_requested_elapsed)
            it->cut = FigureSample::Cut::stopped;
}

void TestRecord::finish() {
    while (!decoded_.empty()) commit_dump(decoded_.begin()->first, nullptr);
    for (auto& d : open_dumps_) {
        BadBlock bb = decode_bad_block(d.bytes, d.block, expected_file(d.child));
        bb.child = d.child;
        bb.elapsed = d.elapsed;
        bb.iteration = current_iteration();
        bb.complete = false;
        keep(std::move(bb));
    }
    open_dumps_.clear();
}

void TestRecord::judge() {
    mark_cut_figures();
    // Without its stop line the program's own count may be lost with the line (a full disk
    // freezes the status file too): the error lines logged tell at least as much.
    errors_logged = stop_errors >= 0 ? stop_errors
                                     : std::max(status ? status->errors : 0, error_lines_counted());
    int hardware_errors = error_count();
    bool by_person = false;
    bool failed = false;
    char text[160];
    if (term_signal != 0 && !(hung && !hung_reason.empty() && killed_by_harness)) {
        std::snprintf(text, sizeof text, "died on signal %d (%s)%s", term_signal,
                      signal_name(term_signal), killed_by_harness ? ", killed by the harness" : "");
        how_stopped = text;
        failed = true;
    } else if (hung && !hung_reason.empty()) {
        // Killed after its hang-up: the reason it was hung up is the news.
        how_stopped = "hung: " + hung_reason + (term_signal != 0 ? ", killed by the harness" : "");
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
        std::string own = hung_up_by_harness ? "" : own_abort_reason(errors);
        how_stopped = hung_up_by_harness ? "hung up by the person"
                      : !own.empty()     ? "gave up: " + own
                                         : "aborted by a signal from outside";
        by_person = hung_up_by_harness;
        failed = !hung_up_by_harness;
    } else if (stop_kind == "abnormally" && overran_seconds > 0) {
        // certify's own stop, at the run time and one allowance.
        std::snprintf(text, sizeof text, "ran over its run time by %ld s: stopped by certify",
                      overran_seconds);
        how_stopped = text;
        failed = true;
    } else if (stop_kind == "abnormally" && stopped_after_run_time && !stop_file_by_harness) {
        how_stopped = "ran its time; stopped by certify";
    } else if (stop_kind == "abnormally") {
        how_stopped = stop_file_by_harness ? "stopped by the person" : "stopped by a stop file";
        by_person = true;
    } else if (errormax_reached) {
        how_stopped = "error maximum reached";
    } else {
        how_stopped = "ran its time";
    }
    if (best_pass && best_pass->good < best_pass->of) coverage = coverage_text();
    if (!coverage.empty()) how_stopped += ", " + coverage;
    // A data test that verified nothing of its medium in the whole run has certified nothing.
    // (A program that died, failed on its own or lost its stop line is judged by that.)
    nothing_verified = reads_a_medium() && started && term_signal == 0 && exit_code <= 0 &&
                       (hung || !stop_kind.empty()) &&
                       (passes_ended > 0 ? blocks_verified == 0 : blocks_summed == 0);
    failed = failed || fails_on_evidence(*this);
    if (failed || hardware_errors > 0 || !bad_blocks.empty())
        verdict = "FAIL";
    else if (by_person)
        verdict = "STOPPED";
    else
        verdict = nothing_verified ? "FAIL" : "PASS";
    errors_counted = hardware_errors;
}

bool TestRecord::reads_a_medium() const {
    return name == "disk" || name == "floppy" || name == "penstick" || name == "cdrom";
}

namespace {

// The unit amounts of blocks (of 1 KiB) are shown in beside a whole of `of` blocks: GiB, MiB, or
// KiB for a whole under a mebibyte.
struct SizeUnit {
    long blocks;
    const char* name;
};
SizeUnit unit_for(long of) {
    if (of >= 1024L * 1024) return {1024L * 1024, "GiB"};
    if (of >= 1024) return {1024, "MiB"};
    return {1, "KiB"};
}

// Blocks in `unit`, `decimals` after the point (none in KiB).
std::string amount(long blocks, SizeUnit unit, int decimals = 1) {
    char out[48];
    if (unit.blocks == 1) {
        std::snprintf(out, sizeof out, "%ld", blocks);
    } else {
        std::snprintf(out, sizeof out, "%.*f", decimals,
                      static_cast<double>(blocks) / static_cast<double>(unit.blocks));
    }
    return out;
}

// Blocks as "192.0 MiB"; an amount too small for the unit of the whole ("0.0 MiB") in KiB.
std::string size_of(long blocks, SizeUnit unit, int decimals = 1) {
    if (unit.blocks > 1 && blocks * 20 < unit.blocks) unit = {1, "KiB"};
    return amount(blocks, unit, decimals) + " " + unit.name;
}

}  // namespace

// "verified 64.0 of 256.0 MiB; 192.0 MiB wrapped onto the first 64 MiB": what the best pass
// verified and, when every decoded block holds the records of a place a multiple of the good part
// away (a fake capacity, wrapping onto the part that is real), how much of it wrapped; "" when the
// only shortfall is blocks named as bad. What the pass verified is never rounded up to all of the
// medium: when the two would read the same, both are in KiB.
std::string TestRecord::coverage_text() const {
    const PassCoverage& p = *best_pass;
    SizeUnit unit = unit_for(p.of);
    if (p.good != p.of && amount(p.good, unit) == amount(p.of, unit)) unit = {1, "KiB"};
    std::string text =
        "verified " + amount(p.good, unit) + " of " + amount(p.of, unit) + " " + unit.name;
    long real = p.of - p.not_matching;
    bool wrapped = p.not_matching > 0 && real > 0 && !by_block_.empty();
    for (const auto& [key, r] : by_block_) {
        const BadBlock& first = r.readings.front().first;
        wrapped = wrapped && first.kind == "moved" && first.moved_by % real == 0;
    }
    // Blocks that merely read back wrong are named by the bad blocks: the coverage adds only
    // what they do not say (a wrap, blocks never read or unreadable, a medium ending early).
    if (!wrapped && p.not_read == 0 && p.unreadable == 0 && only_readable.empty()) return "";
    if (wrapped) {
        bool whole = real % unit.blocks == 0;
        text += "; " + size_of(p.not_matching, unit) + " wrapped onto the first " +
                size_of(real, unit, whole ? 0 : 1);
    }
    if (p.not_read > 0) text += "; " + size_of(p.not_read, unit) + " not read";
    if (!only_readable.empty()) text += "; " + only_readable;
    return text;
}

void IterationRuns::add(int iteration) {
    if (!runs.empty() && iteration >= runs.back().first && iteration <= runs.back().second) return;
    if (!runs.empty() && iteration == runs.back().second + 1)
        runs.back().second = iteration;
    else
        runs.emplace_back(iteration, iteration);
}

void IterationRuns::take_back(int iteration) {
    if (runs.empty() || runs.back().second != iteration) return;
    if (runs.back().first == iteration)
        runs.pop_back();
    else
        runs.back().second--;
}

std::vector<int> IterationRuns::numbers() const {
    std::vector<int> out;
    for (const auto& [first, last] : runs)
        for (int i = first; i <= last; i++) out.push_back(i);
    return out;
}

void BlockRanges::add(BlockRange r) {
    long first = r.first, last = r.last;
    auto it = runs_.upper_bound(first);
    if (it != runs_.begin() && std::prev(it)->second + 1 >= first) --it;
    while (it != runs_.end() && it->first <= last + 1) {
        first = std::min(first, it->first);
        last = std::max(last, it->second);
        blocks_ -= it->second - it->first + 1;
        it = runs_.erase(it);
    }
    runs_[first] = last;
    blocks_ += last - first + 1;
}

std::vector<BlockRange> BlockRanges::ranges() const {
    std::vector<BlockRange> out;
    for (const auto& [first, last] : runs_) out.push_back({first, last});
    return out;
}

std::vector<ExtentGroup> TestRecord::extent_groups() const {
    std::vector<ExtentGroup> out;
    for (const auto& [key, g] : extents_) out.push_back(g);
    return out;
}

std::vector<std::pair<int, BlockRanges>> TestRecord::damaged(ExtentLine::Kind kind) const {
    std::map<int, BlockRanges> by_child;
    for (const auto& [key, g] : extents_)
        if (g.kind == kind) by_child[g.child].add(g.blocks);
    if (kind == ExtentLine::not_matching) {
        for (const auto& [key, r] : by_block_) by_child[key.second].add({key.first, key.first});
        for (const auto& [child, ranges] : more_dumped_)
            for (const auto& r : ranges.ranges()) by_child[child].add(r);
    }
    return {by_child.begin(), by_child.end()};
}

int TestRecord::error_count() const {
    // The parent's own "Abort received" is in its stop line's count and in the status it wrote
    // after the line; the children's never reach the parent's count (it ends first).
    int harness_abort = hung_up_by_harness ? std::min(aborts, 1) : 0;
    int own = stop_errors >= 0 ? stop_errors : status ? status->errors : 0;
    own = std::max(0, own - harness_abort);
    return stop_errors >= 0 ? own : std::max(own, error_lines_counted());
}

bool FigureSample::measured() const {
    return left_out_reason()[0] == '\0';
}

const char* FigureSample::left_out_reason() const {
    if (cut == Cut::failed) return "failed";
    if (cut == Cut::stopped) return "stopped";
    // A real rate is never 0.00 unless something moved over a measured time (a crawling device).
    return figure.value > 0 || (figure.blocks > 0 && figure.seconds > 0) ? "" : "timed nothing";
}

std::vector<FigureStats> TestRecord::figure_stats() const {
    std::vector<FigureStats> out;
    std::vector<std::vector<double>> values;
    for (const auto& s : figures) {
        auto label = s.figure.label();
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const FigureStats& st) { return st.label == label; });
        if (it == out.end()) {
            out.push_back({label, s.figure.unit});
            values.emplace_back();
            it = out.end() - 1;
        }
        if (s.measured()) {
            values[it - out.begin()].push_back(s.figure.value);
        } else {
            it->left_out++;
            it->left_out_failed += s.cut == FigureSample::Cut::failed;
            it->left_out_stopped += s.cut == FigureSample::Cut::stopped;
        }
    }
    for (size_t i = 0; i < out.size(); i++) {
        auto& v = values[i];
        auto& st = out[i];
        st.count = static_cast<int>(v.size());
        if (v.empty()) continue;
        std::sort(v.begin(), v.end());
        st.min = v.front();
        st.max = v.back();
        st.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    return out;
}

std::vector<BadBlockGroup> TestRecord::bad_block_groups() const {
    std::vector<BadBlockGroup> out;
    for (const auto& [key, r] : by_block_) {
        BadBlockGroup g;
        g.block = key.first;
        g.child = key.second;
        g.iterations = r.iterations.numbers();
        for (const auto& [bb, runs] : r.readings) g.readings.push_back({&bb, runs.numbers()});
        out.push_back(std::move(g));
    }
    return out;
}

namespace {

bool is_reason(const std::string& t) {
    return starts_with(t, "reason: ");
}

}  // namespace

bool is_summary_error_line(const std::string& t) {
    int n = 0;
    return t == "ERROR: errors ocurred, see above" || t == "ERROR: errors occurred, see above" ||
           number_between(t, "ERROR: Child ", " had errors, see above", n);
}

std::vector<Finding> TestRecord::findings() const {
    std::vector<Finding> out;
    std::map<int, size_t> last_of_child;  // the latest finding of each process still open for
                                          // its reason
    for (const auto& e : errors) {
        if (is_reason(e.text)) {
            auto it = last_of_child.find(e.child);
            if (it != last_of_child.end() && e.elapsed - out[it->second].line->elapsed <= 1) {
                out[it->second].reason = e.text.substr(8);
                last_of_child.erase(it);
                continue;
            }
        }
        out.push_back({&e, {}});
        if (is_reason(e.text))
            last_of_child.erase(e.child);
        else
            last_of_child[e.child] = out.size() - 1;
    }
    return out;
}

namespace {

// The errors an error line stands for: an extent of unreadable or unwritable blocks follows the
// first block's own line, so it adds the rest of its run; an extent of mismatching blocks (none
// dumped) stands for each of them.
long errors_of_line(const std::string& t) {
    if (auto e = parse_extent(t))
        return e->kind == ExtentLine::not_matching ? e->blocks.count() : e->blocks.count() - 1;
    return 1;
}

bool is_coverage_error(const std::string& t) {
    return starts_with(t, "ERROR: only ") && t.size() > 9 &&
           t.compare(t.size() - 9, 9, " readable") == 0;
}

}  // namespace

// The network test tells one failed step in a chain of lines: what the connection did
// ("Connection closed", "Protocol or socket error", a time-out), then "Protocol error" for the
// step it ended (or the time-out behind a socket error). The later line is no error of its own.
bool continues_failure(const ErrorLine& before, const ErrorLine& line) {
    if (before.child != line.child || line.elapsed - before.elapsed > 1) return false;
    const std::string& b = before.text;
    if (line.text == "Protocol error")
        return starts_with(b, "Connection closed") || starts_with(b, "Protocol error, ") ||
               starts_with(b, "Timed out: ");
    return starts_with(line.text, "Timed out: ") && b == "Protocol or socket error";
}

int TestRecord::error_lines_counted() const {
    long n = 0;
    std::map<std::pair<int, int>, bool> erred;  // (child, iteration) that counted an error line
    std::map<int, const ErrorLine*> last;       // per process, its latest line but reasons
    for (const auto& e : errors) {
        if (is_reason(e.text)) continue;
        const ErrorLine* previous = last[e.child];
        last[e.child] = &e;
        if (is_summary_error_line(e.text)) continue;
        if (previous != nullptr && continues_failure(*previous, e)) continue;
        if (hung_up_by_harness && e.text == "ERROR: Abort received") continue;
        bool& before = erred[{e.child, e.iteration}];
        if (is_coverage_error(e.text) && before) continue;
        before = true;
        n += errors_of_line(e.text);
    }
    return static_cast<int>(std::min<long>(n, std::numeric_limits<int>::max()));
}

std::string number_ranges(const std::vector<int>& numbers) {
    std::string out;
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) j++;
        if (!out.empty()) out += ", ";
        out += std::to_string(numbers[i]);
        if (j > i) out += "-" + std::to_string(numbers[j]);
        i = j + 1;
    }
    return out;
}

int run_exit_status(const std::vector<TestRecord>& tests) {
    for (const auto& t : tests)
        if (t.verdict == "FAIL") return 1;
    return 0;
}

}  // namespace certify
