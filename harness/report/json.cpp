// The run as one JSON document (tests/support/report.schema.json). Every moment is an ISO 8601
// time with its zone offset, with the seconds since the start beside it ("elapsed", or the
// moment's name with "_elapsed"); the programs count their seconds from their own start, which is
// the run's start to within a second.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "parts.h"
#include "report/evidence.h"
#include "report.h"
#include "version.h"

namespace certify {

namespace {

using nlohmann::ordered_json;

// "bytes" in a figure is its block count times this number, and the document also states it as
// "block_size", so a reader can work from blocks to bytes himself.
constexpr int kBlockSize = 1024;  // bytes in a block of every data test's figures and dumps

// The result is still in seconds, rounded to three decimals: 1.23456 becomes 1235 / 1000 = 1.235.
double milliseconds(double seconds) {
    return std::round(seconds * 1000) / 1000;
}

ordered_json plan_json(const Plan& plan) {
    ordered_json j;
    j["tests"] = plan.tests;
    j["time"] = plan.time_label;
    j["seconds"] = plan.seconds;
    j["mode"] = plan.mode;
    j["errormax"] = plan.errormax;
    j["latency_limit"] = plan.latency_limit;
    j["io_size"] = plan.io_size;
    // Written as a JSON boolean because json_flag, which the JUnit writer reads it with, takes a
    // number such as 1 for false.
    j["direct"] = plan.direct != 0;
    j["dir"] = plan.dir;
    j["peer"] = plan.peer;
    j["user"] = plan.user;
    j["password_file"] = plan.password_file;
    j["binpath"] = plan.binpath;
    j["cdpattern"] = plan.cdpattern;
    j["cddevice"] = plan.cddevice;
    j["usbdevice"] = plan.usbdevice;
    return j;
}

// An empty string goes out as null, so the document tells "not known" from a real text. json_text
// gives its fallback for null, so readers here get an empty string back.
ordered_json text_or_null(const std::string& s) {
    return s.empty() ? ordered_json(nullptr) : ordered_json(s);
}

ordered_json machine_json(const Machine& m, const std::string& hostname) {
    ordered_json j;
    // The machine's own record of its name wins; the plan's host name stands in when that is
    // empty.
    j["hostname"] = m.hostname.empty() ? hostname : m.hostname;
    j["cpu_model"] = text_or_null(m.cpu_model);
    j["physical_cpus"] = m.physical_cpus;
    j["logical_cpus"] = m.logical_cpus;
    j["memory_bytes"] = m.memory_bytes;
    j["kernel"] = text_or_null(m.kernel);
    j["dmi"] = {{"vendor", text_or_null(m.dmi_vendor)},
                {"product", text_or_null(m.dmi_product)},
                {"serial", text_or_null(m.dmi_serial)}};
    // The list is made before the loop so that a machine without disks still has "disks": []
    // instead of no key at all. The other lists in this document start the same way for the same
    // reason.
    j["disks"] = ordered_json::array();
    for (const auto& d : m.disks)
        j["disks"].push_back({{"name", d.name},
                              {"model", text_or_null(d.model)},
                              {"vendor", text_or_null(d.vendor)},
                              {"size_bytes", d.size_bytes},
                              {"removable", d.removable}});
    add_machine_identity(j, m);
    return j;
}

// A moment `elapsed` seconds after the start, as the pair of keys `name` and `name_elapsed`.
void moment(ordered_json& j, const char* name, long started_at, long elapsed) {
    j[name] = iso_time(started_at + elapsed);
    j[std::string(name) + "_elapsed"] = elapsed;
}

// One logged figure. The keys that need a value the figure may not have ("bytes_per_second",
// "left_out", "blocks", "bytes", "seconds") are left out when it is missing, so a reader must test
// for them.
ordered_json figure_json(const FigureSample& s, long started_at) {
    ordered_json jf;
    jf["label"] = s.figure.label();
    jf["value"] = s.figure.value;
    jf["unit"] = s.figure.unit;
    // A unit for which bytes_per_unit gives nothing above zero has no rate in bytes, and the key
    // is omitted. With a factor of 1,048,576 a value of 1.5 gives 1572864.
    if (double per = bytes_per_unit(s.figure.unit); per > 0)
        jf["bytes_per_second"] = std::round(s.figure.value * per);
    jf["measured"] = s.measured();
    if (!s.measured()) jf["left_out"] = s.left_out_reason();
    jf["child"] = s.child;
    jf["at"] = iso_time(started_at + s.elapsed);
    jf["elapsed"] = s.elapsed;
    // A negative count means there is none; zero is a real count and is written.
    if (s.figure.blocks >= 0) jf["blocks"] = s.figure.blocks;
    // The product is formed in double, so a large block count cannot overflow an integer: 2048
    // blocks give 2097152 bytes.
    if (s.figure.blocks >= 0) jf["bytes"] = static_cast<double>(s.figure.blocks) * kBlockSize;
    if (s.figure.seconds >= 0) jf["seconds"] = s.figure.seconds;
    return jf;
}

// The figures of one iteration: a run of indices into the test's figures, in log order.
using FigureIndex = std::vector<size_t>;

// The test's figures ordered by iteration (log order within one), so each iteration finds its
// own in one search instead of a pass over every figure of the run.
FigureIndex figures_by_iteration(const TestRecord& t) {
    // Sorts indices instead of the figures, so the record stays untouched and nothing large is
    // copied.
    FigureIndex order(t.figures.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    // The sort has to be stable to keep log order within an iteration: figures of iterations 2, 1,
    // 2 give the order 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return t.figures[a].iteration < t.figures[b].iteration;
    });
    return order;
}

// An iteration with the figures logged during it.
ordered_json iteration_json(const TestRecord& t, const IterationRecord& it, long started_at,
                            const FigureIndex& order) {
    ordered_json ji;
    ji["number"] = it.number;
    moment(ji, "started", started_at, it.started);
    // A negative end means the iteration did not finish. Both keys are then written as null, so a
    // reader finds "ended" and "ended_elapsed" in each iteration.
    if (it.ended >= 0) {
        moment(ji, "ended", started_at, it.ended);
    } else {
        ji["ended"] = nullptr;
        ji["ended_elapsed"] = nullptr;
    }
    ji["figures"] = ordered_json::array();
    // A binary search, so `order` must come from figures_by_iteration for this same test; indices
    // sorted in another way would lose figures. An iteration without figures finds a neighbour or
    // the end, the loop below stops at once, and "figures" stays an empty list.
    auto first = std::lower_bound(order.begin(), order.end(), it.number,
                                  [&](size_t i, int n) { return t.figures[i].iteration < n; });
    for (auto f = first; f != order.end() && t.figures[*f].iteration == it.number; ++f)
        ji["figures"].push_back(figure_json(t.figures[*f], started_at));
    return ji;
}

// The iterations a page draws: all of them up to kPageIterations, else that many spread evenly
// over the run, the first and the last among them. A chart or a timeline some 600 pixels wide
// shows no more, and a document of every iteration of a long run would not fit in memory.
constexpr size_t kPageIterations = 10000;

// Returns indices into the test's iterations, not their numbers. Past the limit the step is
// greater than one, so the indices strictly rise and none comes twice. For 20000 iterations, k = 1
// gives 19999 / 9999 = 2, k = 5000 gives 10000, and the last k gives 19999, the last iteration.
std::vector<size_t> page_iterations(size_t count) {
    std::vector<size_t> out;
    if (count <= kPageIterations) {
        for (size_t i = 0; i < count; i++) out.push_back(i);
        return out;
    }
    for (size_t k = 0; k < kPageIterations; k++)
        out.push_back(k * (count - 1) / (kPageIterations - 1));
    return out;
}

ordered_json bad_block_json(const BadBlock& bb, long started_at) {
    ordered_json jb;
    jb["block"] = bb.block;
    jb["child"] = bb.child;
    jb["iteration"] = bb.iteration;
    jb["at"] = iso_time(started_at + bb.elapsed);
    jb["elapsed"] = bb.elapsed;
    jb["expected_file"] = bb.expected_file;
    jb["kind"] = bb.kind;
    jb["diagnosis"] = bb.diagnosis;
    // Counts all the bytes held, while "dump" below takes at most the first 2048 of them, so the
    // dump can cover less than this number says.
    jb["bytes_shown"] = bb.bytes.size();
    // The cut is made on the raw bytes, before plain_text turns them into text. A shorter block is
    // taken whole, since substr stops at the end.
    jb["dump"] = plain_text(std::string_view(bb.bytes).substr(0, 2048), true);
    jb["complete"] = bb.complete;
    jb["runs"] = record_runs(bb);
    jb["records"] = ordered_json::array();
    for (const auto& r : bb.records)
        jb["records"].push_back(
            {{"position", r.position}, {"file", r.file}, {"block", r.block}, {"offset", r.offset}});
    jb["changes"] = ordered_json::array();
    for (const auto& c : bb.changes)
        jb["changes"].push_back(
            {{"position", c.position}, {"expected", c.expected}, {"found", c.found}});
    return jb;
}

ordered_json stats_json(const FigureStats& st) {
    // With nothing counted there is no minimum, median or maximum. They become null so that a
    // leftover number is not read as a measurement; test_output looks at "count" first for the
    // same reason.
    auto value = [&](double v) { return st.count ? ordered_json(v) : ordered_json(nullptr); };
    return {{"label", st.label},
            {"unit", st.unit},
            {"unit_shown", shown_unit(st.unit)},
            {"count", st.count},
            {"left_out", st.left_out},
            {"left_out_failed", st.left_out_failed},
            {"left_out_stopped", st.left_out_stopped},
            {"min", value(st.min)},
            {"median", value(st.median)},
            {"max", value(st.max)}};
}

// How a document holds each test's iterations.
enum class Iterations {
    all,       // every one, in the document
    page,      // those a page draws (page_iterations)
    deferred,  // none: a placeholder the streamed writer replaces with every one
};

// The text that stands in for a test's iterations. test_json puts it in and write_json searches
// for it, so both must get it from here. The hex escape ends at the "i" because that is no hex
// digit; a word starting with a to f would be swallowed into the escape and change the marker.
std::string deferred_iterations(size_t test) {
    return "\x01iterations:" + std::to_string(test);
}

// `index` is the test's place in run.tests and matters only for the deferred placeholder;
// write_json looks for the same index. Times in the record are seconds since the start and are
// turned into clock times with `at`.
ordered_json test_json(const TestRecord& t, const RunResult& run, Iterations how, size_t index) {
    long at = run.started_at;
    ordered_json jt;
    jt["name"] = t.name;
    jt["verdict"] = t.verdict;
    jt["why"] = text_or_null(why_line(t, run.plan));
    jt["how_stopped"] = t.how_stopped;
    jt["errors"] = t.errors_counted;
    jt["errors_logged"] = t.errors_logged;
    jt["error_lines_counted"] = t.error_lines_counted();
    jt["exit_code"] = t.exit_code;
    jt["signal"] = t.term_signal;
    jt["wall_seconds"] = milliseconds(t.wall_seconds);
    jt["last_elapsed"] = t.last_elapsed;
    // A test without a status has no "status" key at all, unlike the texts above that go out as
    // null.
    if (t.status) {
        jt["status"] = {{"running", t.status->running},
                        {"iteration", t.status->iteration},
                        {"errors", t.status->errors},
                        {"pid", t.status->pid},
                        {"elapsed", t.status->elapsed}};
    }
    // The full count in each mode, so a page that holds only a sample, or a placeholder, still
    // says how many iterations ran.
    jt["iteration_count"] = t.iterations.size();
    if (how == Iterations::deferred) {
        jt["iterations"] = deferred_iterations(index);
    } else {
        // Sorted once per test and shared by its iterations. The deferred mode skips it, because
        // write_json makes its own when it gets to the test.
        FigureIndex order = figures_by_iteration(t);
        jt["iterations"] = ordered_json::array();
        if (how == Iterations::all)
            for (const auto& it : t.iterations)
                jt["iterations"].push_back(iteration_json(t, it, at, order));
        else
            for (size_t i : page_iterations(t.iterations.size()))
                jt["iterations"].push_back(iteration_json(t, t.iterations[i], at, order));
    }
    jt["figures"] = ordered_json::array();
    for (const auto& st : t.figure_stats()) jt["figures"].push_back(stats_json(st));
    jt["error_lines"] = ordered_json::array();
    for (const auto& e : t.errors)
        jt["error_lines"].push_back({{"at", iso_time(at + e.elapsed)},
                                     {"elapsed", e.elapsed},
                                     {"child", e.child},
                                     {"iteration", e.iteration},
                                     {"text", e.text}});
    jt["bad_blocks_seen"] = t.bad_blocks_seen;
    jt["bad_block_summary"] = ordered_json::array();
    // Each group is one block in one child, with a reading for each way it was found wrong. The
    // kind and diagnosis of a reading are taken from its first bad block.
    for (const auto& g : t.bad_block_groups()) {
        ordered_json readings = ordered_json::array();
        for (const auto& r : g.readings)
            readings.push_back({{"kind", r.first->kind},
                                {"diagnosis", r.first->diagnosis},
                                {"iterations", r.iterations}});
        jt["bad_block_summary"].push_back({{"block", g.block},
                                           {"child", g.child},
                                           {"iterations", g.iterations},
                                           {"readings", readings}});
    }
    jt["bad_blocks"] = ordered_json::array();
    for (const auto& bb : t.bad_blocks) jt["bad_blocks"].push_back(bad_block_json(bb, at));
    // The tails are written only for a test that ended badly; for others the keys are absent, not
    // empty.
    if (t.ended_badly()) {
        jt["log_tail"] = ordered_json::array();
        for (const auto& l : t.log_tail) jt["log_tail"].push_back(plain_text(l));
        jt["output_tail"] = ordered_json::array();
        for (const auto& l : t.output_lines()) jt["output_tail"].push_back(plain_text(l));
    }
    add_test_evidence(jt, t);
    return jt;
}

// The part after the last slash: "out/run.json" gives "run.json", and a path without a slash is
// returned whole.
std::string file_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// One FAIL decides the run at once, whatever comes after it. STOPPED counts only when no test
// failed, so STOPPED, PASS, FAIL gives FAIL and STOPPED, PASS gives STOPPED. An empty list gives
// PASS.
std::string run_verdict(const std::vector<TestRecord>& tests) {
    bool stopped = false;
    for (const auto& t : tests) {
        if (t.verdict == "FAIL") return "FAIL";
        stopped = stopped || t.verdict == "STOPPED";
    }
    return stopped ? "STOPPED" : "PASS";
}

// Only ever turns a 0 into a 1: a status that is already non-zero is passed on unchanged. A hung
// test counts whatever its verdict is.
int strict_exit_status(const std::vector<TestRecord>& tests, int status) {
    if (status != 0) return status;
    for (const auto& t : tests)
        if (t.verdict == "STOPPED" || t.hung) return 1;
    return 0;
}

namespace {

// Builds the document for all three modes, which differ only in what stands under each test's
// "iterations". Keys come out in the order they are set here, since ordered_json keeps insertion
// order.
ordered_json document(const RunResult& run, Iterations how) {
    ordered_json doc;
    doc["format"] = "velk-certify-report";
    doc["schema_version"] = kReportSchemaVersion;
    doc["suite_version"] = suite_version();
    doc["tool"] = "certify";
    doc["host"] = run.plan.hostname;
    doc["verdict"] = run_verdict(run.tests);
    doc["why"] = ordered_json::array();
    // Only tests that have a reason add a line, so this list can be shorter than "tests" and its
    // positions do not match theirs.
    for (const auto& t : run.tests)
        if (auto why = why_line(t, run.plan); !why.empty()) doc["why"].push_back(why);
    doc["notices"] = run.notices;
    doc["started"] = iso_time(run.started_at);
    doc["ended"] = iso_time(run.ended_at);
    doc["seconds"] = run.ended_at - run.started_at;
    doc["exit_status"] = run.exit_status;
    doc["interrupts"] = run.interrupts;
    doc["block_size"] = kBlockSize;
    doc["units"] = {{"block_size", "bytes"},
                    {"seconds", "s"},
                    {"elapsed", "s since the start"},
                    {"wall_seconds", "s"},
                    {"memory_bytes", "bytes"},
                    {"size_bytes", "bytes"},
                    {"blocks", "blocks of block_size bytes"},
                    {"bytes", "bytes"},
                    {"bytes_per_second", "bytes a second"},
                    {"figures",
                     "the unit each program logs; \"Mb/sec\" and \"Kb/sec\" are "
                     "mebibytes (1,048,576 bytes) and kibibytes a second, shown as "
                     "unit_shown: MiB/s and KiB/s"}};
    doc["machine"] = machine_json(run.machine, run.plan.hostname);
    doc["reports"] = ordered_json::object();
    // The first entry spells out std::pair so that the type of the list can be deduced; the bare
    // braces after it take that type. A report with an empty path gets no key, and only the file's
    // name is written, not its directory.
    for (auto [key, path] : {std::pair{"json", &run.reports.json},
                             {"junit", &run.reports.junit},
                             {"html", &run.reports.html}})
        if (!path->empty()) doc["reports"][key] = file_name(*path);
    doc["plan"] = plan_json(run.plan);
    doc["tests"] = ordered_json::array();
    for (size_t i = 0; i < run.tests.size(); i++)
        doc["tests"].push_back(test_json(run.tests[i], run, how, i));
    doc["kernel_and_hardware"] = evidence_json(run);
    return doc;
}

// By default the library throws on a string that is not valid UTF-8, and one bad byte in a log
// line would cost the whole report. With `replace` it writes the replacement character instead. An
// indent of -1 puts everything on one line.
std::string dumped(const ordered_json& j, int indent) {
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Holds every iteration as JSON in memory at once; write_json gives the same content without that
// cost.
ordered_json run_document(const RunResult& run) {
    return document(run, Iterations::all);
}

// At most kPageIterations iterations per test, while "iteration_count" keeps the full number. The
// JUnit report is made from this one too.
ordered_json page_document(const RunResult& run) {
    return document(run, Iterations::page);
}

// Hands the document to `write` in order, piece by piece, and returns false as soon as a piece is
// refused; what was written by then is an incomplete document.
bool write_json(const RunResult& run, const PieceWriter& write) {
    // The document without its iterations is small; each test's iterations are made and written
    // one at a time where its placeholder stands, one line each.
    std::string text = dumped(document(run, Iterations::deferred), 2) + "\n";
    // Everything in `text` before this offset has been written or, for a placeholder, replaced.
    size_t done = 0;
    for (size_t i = 0; i < run.tests.size(); i++) {
        // Dumped just as it was inside the document, so the control character is escaped alike and
        // the quotes are included. The closing quote keeps the mark of test 1 from matching that
        // of test 10.
        std::string mark = dumped(ordered_json(deferred_iterations(i)), -1);
        // Placeholders stand in the order of run.tests, so each search can start where the last
        // one ended.
        size_t at = text.find(mark, done);
        if (at == std::string::npos) continue;
        // Takes the indent of the line the placeholder stands on, so the streamed lines fit the
        // rest: the key is six spaces in, the iterations eight, and the closing bracket six again.
        size_t line = text.rfind('\n', at);
        size_t key = text.find_first_not_of(' ', line + 1);
        std::string indent(key - line - 1, ' ');
        if (!write(std::string_view(text).substr(done, at - done))) return false;
        const TestRecord& t = run.tests[i];
        FigureIndex order = figures_by_iteration(t);
        if (!write("[")) return false;
        // Only one iteration exists as JSON at a time. The comma leads each item but the first, so
        // none is left hanging after the last.
        for (size_t k = 0; k < t.iterations.size(); k++) {
            std::string item =
                (k ? ",\n  " : "\n  ") + indent +
                dumped(iteration_json(t, t.iterations[k], run.started_at, order), -1);
            if (!write(item)) return false;
        }
        // An empty list closes on the same line as "[]", as the library itself writes it.
        if (!write(t.iterations.empty() ? "]" : "\n" + indent + "]")) return false;
        done = at + mark.size();
    }
    return write(std::string_view(text).substr(done));
}

// Collects the pieces in one string. The callback accepts each piece, so the result of write_json
// needs no check here.
std::string to_json(const RunResult& run) {
    std::string out;
    write_json(run, [&](std::string_view piece) {
        out.append(piece);
        return true;
    });
    return out;
}

// Writes the moment in the local zone of the process, so the same seconds read differently on
// machines in different zones, though the offset keeps them the same moment.
std::string iso_time(long epoch_seconds) {
    time_t tt = static_cast<time_t>(epoch_seconds);
    struct tm tm;
    localtime_r(&tt, &tm);
    char out[40];
    strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
    // In minutes and held within a day, so the hours fit two digits. The sign is written apart
    // from the number: an offset of -30 minutes has 0 hours, which could not carry the minus, and
    // comes out as "-00:30".
    long offset = std::clamp(tm.tm_gmtoff / 60, -24L * 60, 24L * 60);
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
    return std::string(out) + zone;
}

}  // namespace certify
