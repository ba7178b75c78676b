/*
 * Turns what was gathered about the kernel log, disk health, temperatures, throttling and memory
 * errors into JSON, terminal text and HTML. evidence_json, add_test_evidence and
 * add_machine_identity write JSON from the run's structures, while the HTML functions read nothing
 * but the finished document, so a key renamed in a writer must be renamed in its readers. They
 * look for the evidence under "kernel_and_hardware" and for the identity under "machine".
 * evidence_summary takes the other path and works straight from the RunResult. Values that are not
 * known are mostly written as null, so that a reader can tell them from a real zero.
 */
#include "report/evidence.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "evidence/smart.h"
#include "parts.h"
#include "report.h"

namespace certify {

namespace {

using nlohmann::ordered_json;

// An empty string stands for "not known" in the structures and becomes null in the document.
ordered_json text_or_null(const std::string& s) {
    return s.empty() ? ordered_json(nullptr) : ordered_json(s);
}

// Only an unset optional becomes null; a stored 0 or false is kept, so "0 reallocated" stays
// different from "not reported".
template <typename T>
ordered_json value_or_null(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Has two shapes: a disk that could not be asked carries only the reason, and the other keys are
// absent rather than null. smart_cell checks "available" first for that reason.
ordered_json smart_json(const SmartReport& r) {
    if (!r.available) return {{"available", false}, {"reason", r.reason}};
    return {{"available", true},
            {"protocol", text_or_null(r.protocol)},
            {"model", text_or_null(r.model)},
            {"serial", text_or_null(r.serial)},
            {"firmware", text_or_null(r.firmware)},
            {"passed", value_or_null(r.passed)},
            {"temperature", value_or_null(r.temperature)},
            {"reallocated", value_or_null(r.reallocated)},
            {"pending", value_or_null(r.pending)},
            {"crc_errors", value_or_null(r.crc_errors)},
            {"media_errors", value_or_null(r.media_errors)},
            {"percentage_used", value_or_null(r.percentage_used)}};
}

// `started_at` is the run's start in seconds and the event's `elapsed` counts from it, so their
// sum is the wall-clock time of the record. `test` is empty for a record that belongs to the
// machine and not to a test.
ordered_json record_json(const KernelEvent& e, const std::string& test, long started_at) {
    ordered_json j;
    j["seq"] = e.seq;
    // The kernel's microseconds become seconds: 12345678 is written as 12.345678.
    j["kernel_time"] = static_cast<double>(e.usec) / 1e6;
    j["at"] = iso_time(started_at + e.elapsed);
    j["elapsed"] = e.elapsed;
    j["kind"] = kernel_kind_name(e.kind);
    j["device"] = text_or_null(e.device);
    // Sector 0 is a real sector, so only negative values mean "none"; a pid of 0 or less means
    // that no process was named.
    j["sector"] = e.sector >= 0 ? ordered_json(e.sector) : ordered_json(nullptr);
    j["pid"] = e.pid > 0 ? ordered_json(e.pid) : ordered_json(nullptr);
    j["process"] = text_or_null(e.process);
    // The size is meaningful only for an out-of-memory kill; for other kinds null keeps an unused
    // 0 from being read as a measurement.
    j["resident_kb"] =
        e.kind == KernelKind::oom_kill ? ordered_json(e.resident_kb) : ordered_json(nullptr);
    j["hardware_error"] = e.hardware_error();
    j["test"] = text_or_null(test);
    j["text"] = e.text;
    return j;
}

// The samples hold running counters, so the events of the run are the last sample less the first,
// core and package added. Core 5 to 9 and package 1 to 2 give 5. Without samples the result is -1,
// which callers show as not available; a single sample gives 0.
long long throttle_events(const std::vector<ThrottleSample>& s) {
    if (s.empty()) return -1;
    return static_cast<long long>((s.back().core - s.front().core) +
                                  (s.back().package - s.front().package));
}

// Every recognised record of the run, the tests' and the machine's, in the kernel's order.
std::vector<std::pair<const KernelEvent*, std::string>> all_records(const RunResult& run) {
    // The entries point into `run` instead of copying its events, so the list must not outlive
    // `run`. An empty name marks the machine's own records.
    std::vector<std::pair<const KernelEvent*, std::string>> out;
    for (const auto& t : run.tests)
        for (const auto& e : t.evidence.kernel) out.push_back({&e, t.name});
    for (const auto& e : run.evidence.machine_events) out.push_back({&e, ""});
    // Tests and machine each bring their own list, so the joined list has to be sorted by the
    // kernel's sequence number; records with equal numbers keep the order in which they were
    // added.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first->seq < b.first->seq; });
    return out;
}

std::string celsius(double v) {
    return fmt("%.1f", v) + " C";
}

}  // namespace

// Writes every section even when its source could not be read, with a flag, a null or a problem
// text in place of the data, so the readers can say why something is missing.
ordered_json evidence_json(const RunResult& run) {
    const RunEvidence& ev = run.evidence;
    ordered_json j;
    j["kernel_log"] = {{"read", ev.kmsg_read},
                       {"problem", text_or_null(ev.kmsg_problem)},
                       {"records_read", ev.kmsg_records},
                       {"records_missed", ev.kmsg_missed}};
    j["kernel_records"] = ordered_json::array();
    for (const auto& [e, test] : all_records(run))
        j["kernel_records"].push_back(record_json(*e, test, run.started_at));
    j["smartctl"] = text_or_null(ev.smartctl);
    j["disks"] = ordered_json::array();
    for (const auto& h : ev.disks)
        j["disks"].push_back({{"name", h.name},
                              {"node", h.node},
                              {"tests", h.tests},
                              {"before", smart_json(h.before)},
                              {"after", smart_json(h.after)},
                              {"failures", h.failures()},
                              {"warnings", h.warnings()}});
    j["temperatures"] = ordered_json::array();
    for (const auto& s : ev.sensors) {
        ordered_json samples = ordered_json::array();
        // Each sample becomes an array of two numbers, time and temperature; temperature_chart
        // draws only entries of exactly this form.
        for (const auto& [at, c] : s.samples) samples.push_back({at, c});
        j["temperatures"].push_back({{"name", s.name}, {"max", s.max()}, {"samples", samples}});
    }
    j["temperatures_problem"] = text_or_null(ev.sensors_problem);
    ordered_json throttle = ordered_json::array();
    for (const auto& s : ev.throttle) throttle.push_back({s.elapsed, s.core, s.package});
    // "events" is null exactly when "available" is false, since both follow from whether there are
    // samples.
    long long events = throttle_events(ev.throttle);
    j["throttle"] = {{"available", !ev.throttle.empty()},
                     {"events", events >= 0 ? ordered_json(events) : ordered_json(nullptr)},
                     {"samples", throttle}};
    // The counters are written as read before and after the run, and the difference is left to the
    // reader. They count as available only when both readings succeeded, because one alone gives
    // no difference.
    j["edac"] = {{"available", ev.edac_before.available && ev.edac_after.available},
                 {"corrected_before", ev.edac_before.corrected},
                 {"corrected_after", ev.edac_after.corrected},
                 {"uncorrected_before", ev.edac_before.uncorrected},
                 {"uncorrected_after", ev.edac_after.uncorrected}};
    return j;
}

// Adds to the test's JSON object only counts and findings; the text of the kernel records stays in
// the list made by evidence_json, where each record names its test.
void add_test_evidence(ordered_json& jt, const TestRecord& t) {
    const TestEvidence& ev = t.evidence;
    jt["kernel_records"] = ev.kernel.size();
    jt["throttle_events"] =
        ev.throttle_events >= 0 ? ordered_json(ev.throttle_events) : ordered_json(nullptr);
    jt["health_failures"] = ev.health_failures;
    jt["health_warnings"] = ev.health_warnings;
    jt["memory_errors"] = {{"corrected", ev.corrected_memory},
                           {"uncorrected", ev.uncorrected_memory}};
}

// Adds to an existing machine object. Its "disks" array must be in place before the call, because
// serial, firmware and transport are added to the entries found there.
void add_machine_identity(ordered_json& j, const Machine& m) {
    j["bios"] = {{"vendor", text_or_null(m.bios_vendor)},
                 {"version", text_or_null(m.bios_version)},
                 {"date", text_or_null(m.bios_date)}};
    j["board"] = {{"vendor", text_or_null(m.board_vendor)}, {"name", text_or_null(m.board_name)}};
    j["nics"] = ordered_json::array();
    for (const auto& n : m.nics)
        j["nics"].push_back(
            {{"name", n.name}, {"mac", text_or_null(n.mac)}, {"driver", text_or_null(n.driver)}});
    // Without a disk list there is nothing to extend, and the BIOS, board and network parts are
    // already written by now.
    if (!j.contains("disks") || !j["disks"].is_array()) return;
    for (auto& d : j["disks"]) {
        // Disks are matched by name, not by position, so the two lists may differ in order or
        // length; an entry without a match stays as it was. value() throws on an entry that is not
        // an object.
        auto it = std::find_if(m.disks.begin(), m.disks.end(),
                               [&](const Disk& x) { return d.value("name", "") == x.name; });
        if (it == m.disks.end()) continue;
        d["serial"] = text_or_null(it->serial);
        d["firmware"] = text_or_null(it->firmware);
        d["transport"] = text_or_null(it->transport);
    }
}

// Each source gets a line even when it gave nothing, so that "not available" cannot be mistaken
// for "no errors".
std::string evidence_summary(const RunResult& run) {
    const RunEvidence& ev = run.evidence;
    std::ostringstream os;
    os << "\nKernel and hardware\n";
    if (!ev.kmsg_read) {
        os << "  kernel log: not read: " << plain_text(ev.kmsg_problem) << "\n";
    } else {
        auto records = all_records(run);
        os << "  kernel log: " << ev.kmsg_records << " records during the run, " << records.size()
           << " of them findings";
        if (ev.kmsg_missed) os << ", " << ev.kmsg_missed << " overwritten before they were read";
        os << "\n";
        // Keeps a noisy kernel log from flooding the terminal: of 25 records, 10 are printed and
        // the last line speaks of 15 more.
        constexpr size_t kShown = 10;
        for (size_t i = 0; i < records.size() && i < kShown; i++) {
            const auto& [e, test] = records[i];
            char head[96];
            std::snprintf(head, sizeof head, "  kernel at %ld s (%s): ", e->elapsed,
                          test.empty() ? "the machine" : test.c_str());
            os << head << plain_text(e->text) << "\n";
        }
        if (records.size() > kShown)
            os << "  (" << records.size() - kShown << " more kernel records in the JSON report)\n";
    }
    if (ev.disks.empty()) os << "  health: no disk to ask\n";
    for (const auto& h : ev.disks) {
        os << "  health: " << h.name << ": ";
        // When the first reading failed there is nothing to compare with, so its text is shown
        // alone, without a before and after.
        if (!h.before.available)
            os << plain_text(smart_text(h.before)) << "\n";
        else
            os << "before " << plain_text(smart_text(h.before)) << "; after "
               << plain_text(smart_text(h.after)) << "\n";
        for (const auto& f : h.failures()) os << "  health: FAIL: " << plain_text(f) << "\n";
        for (const auto& w : h.warnings()) os << "  health: warning: " << plain_text(w) << "\n";
    }
    if (ev.sensors.empty()) {
        os << "  temperatures: not available (" << ev.sensors_problem << ")\n";
    } else {
        os << "  temperatures:";
        for (size_t i = 0; i < ev.sensors.size(); i++)
            os << (i ? "; " : " ") << plain_text(ev.sensors[i].name) << ": max "
               << celsius(ev.sensors[i].max());
        os << "\n";
    }
    long long events = throttle_events(ev.throttle);
    if (events < 0) {
        os << "  throttled: not available (no processor throttle counters)\n";
    } else {
        os << "  throttled: " << events << (events == 1 ? " event" : " events");
        // Names only the tests with at least one event; a test whose count is unknown (-1) is left
        // out just like one with 0.
        std::string per_test;
        for (const auto& t : run.tests)
            if (t.evidence.throttle_events > 0)
                per_test += (per_test.empty() ? "" : ", ") + t.name + " " +
                            std::to_string(t.evidence.throttle_events);
        if (!per_test.empty()) os << " (" << per_test << ")";
        os << "\n";
    }
    if (!ev.edac_before.available || !ev.edac_after.available) {
        os << "  memory errors: not available (no EDAC memory controller)\n";
    } else {
        // The counters are unsigned, so a counter that went back during the run would wrap to a
        // huge number; it is reported as 0 growth instead.
        auto grown = [](unsigned long long a, unsigned long long b) { return b > a ? b - a : 0; };
        os << "  memory errors: " << grown(ev.edac_before.corrected, ev.edac_after.corrected)
           << " corrected, " << grown(ev.edac_before.uncorrected, ev.edac_after.uncorrected)
           << " uncorrected during the run (EDAC)\n";
    }
    return os.str();
}

namespace {

// The temperatures over the run as one chart, a line per sensor, the kernel's records as marks
// along the time axis.
std::string temperature_chart(const ordered_json& ev, double span) {
    const auto& sensors = json_list(ev, "temperatures");
    // The empty string tells evidence_html that there is no chart, and it then prints the reason
    // instead.
    if (sensors.empty()) return "";
    // The plot runs from x 60 to 640 and from y 20 to 220; the wide right margin holds the sensor
    // names, and the left and bottom margins hold the tick labels.
    constexpr double W = 960, H = 260, L = 60, R = 320, T = 20, B = 40;
    double top = 0;
    for (const auto& s : sensors) top = std::max(top, json_number(s, "max"));
    // An upper end of at least 1 keeps the scale from collapsing to zero, which py would divide
    // by; the time axis below is guarded in the same way for a very short run.
    Axis y = round_axis(std::max(top, 1.0));
    TimeAxis x = time_axis(std::max(span, 1.0));
    // The time axis counts in its own unit, so its end is turned back into seconds for px. With 60
    // seconds to the unit and an end of 10, xspan is 600, and a sample at 300 s falls at 60 + 580
    // * 300 / 600 = 350.
    double xspan = x.axis.top * x.per_unit;
    auto px = [&](double seconds) { return L + (W - L - R) * seconds / xspan; };
    // SVG's y grows downwards, hence the 1 - c / y.top: 0 degrees lies at 220 and the top of the
    // axis at 20.
    auto py = [&](double c) { return T + (H - T - B) * (1 - c / y.top); };
    static const char* colours[] = {"#c0392b", "#2471a3", "#229954", "#b9770e",
                                    "#7d3c98", "#17a589", "#566573", "#d35400"};
    std::ostringstream os;
    os << "<svg id=\"temperatures\" width=\"" << W << "\" height=\"" << H
       << "\" xmlns=\"http://www.w3.org/2000/svg\" role=\"img\"><title>Temperatures during the "
          "run</title>\n";
    for (double v : y.ticks)
        os << "<line x1=\"" << L << "\" x2=\"" << W - R << "\" y1=\"" << py(v) << "\" y2=\""
           << py(v) << "\" stroke=\"#ddd\"/><text x=\"" << L - 6 << "\" y=\"" << py(v) + 4
           << "\" text-anchor=\"end\" font-size=\"11\">" << tick_label(y, v) << "</text>\n";
    for (double v : x.axis.ticks)
        os << "<text x=\"" << px(v * x.per_unit) << "\" y=\"" << H - B + 16
           << "\" text-anchor=\"middle\" font-size=\"11\">" << tick_label(x.axis, v) << "</text>\n";
    os << "<text x=\"" << (L + W - R) / 2 << "\" y=\"" << H - 6
       << "\" text-anchor=\"middle\" font-size=\"11\">time since the start (" << x.unit
       << ")</text><text x=\"12\" y=\"" << T + 4 << "\" font-size=\"11\">C</text>\n";
    // Each record is a tick 8 units high standing on the time axis; its text is the title, which
    // browsers show when the pointer rests on it.
    for (const auto& r : json_list(ev, "kernel_records"))
        os << "<line class=\"kernel-record\" x1=\"" << px(json_number(r, "elapsed")) << "\" x2=\""
           << px(json_number(r, "elapsed")) << "\" y1=\"" << H - B << "\" y2=\"" << H - B - 8
           << "\" stroke=\"#000\"><title>" << html_escape(json_text(r, "text"))
           << "</title></line>\n";
    size_t n = 0;
    for (const auto& s : sensors) {
        // The colours repeat after eight, so a ninth sensor has the colour of the first. The name
        // beside the plot uses the same colour as its line and sits 14 units below the one before.
        const char* colour = colours[n % (sizeof colours / sizeof *colours)];
        std::string points;
        for (const auto& p : json_list(s, "samples"))
            if (p.is_array() && p.size() == 2 && p[0].is_number() && p[1].is_number())
                points += fmt("%.1f", px(p[0].get<double>())) + "," +
                          fmt("%.1f", py(p[1].get<double>())) + " ";
        os << "<polyline fill=\"none\" stroke=\"" << colour << "\" points=\"" << points
           << "\"/>\n<text x=\"" << W - R + 8 << "\" y=\"" << T + 14 * n + 10
           << "\" font-size=\"11\" fill=\"" << colour << "\">" << html_escape(json_text(s, "name"))
           << " (max " << fmt("%.1f", json_number(s, "max")) << " C)</text>\n";
        n++;
    }
    os << "</svg>\n";
    return os.str();
}

// Puts one disk reading on one line, for example "MODEL: PASSED, temperature 35 C, pending 0". The
// result is plain text, and the caller escapes it.
std::string smart_cell(const ordered_json& r) {
    if (!json_flag(r, "available")) return "not available (" + json_text(r, "reason") + ")";
    std::string out = json_text(r, "model", "(no model)");
    auto it = r.find("passed");
    // "passed" has three states: true, false, and null or absent. The last must read as "no
    // verdict", not as a failure.
    out += it != r.end() && it->is_boolean() ? (it->get<bool>() ? ": PASSED" : ": FAILED")
                                             : ": no verdict";
    // Every format must take exactly one %lld, because the loop passes one long long to each. The
    // order here is the order of the text.
    static const std::pair<const char*, const char*> fields[] = {
        {"temperature", "temperature %lld C"}, {"reallocated", "reallocated %lld"},
        {"pending", "pending %lld"},           {"crc_errors", "CRC errors %lld"},
        {"media_errors", "media errors %lld"}, {"percentage_used", "%lld%% used"}};
    for (const auto& [key, format] : fields) {
        auto v = r.find(key);
        // Null and absent counters are skipped, while a counter of 0 is printed.
        if (v == r.end() || !v->is_number_integer()) continue;
        char text[64];
        std::snprintf(text, sizeof text, format, v->get<long long>());
        out += std::string(", ") + text;
    }
    return out;
}

}  // namespace

// Works from the document alone, so the page can be made without the RunResult. The section is
// written even when the evidence is missing, each part then giving its "not available" text.
std::string evidence_html(const ordered_json& doc) {
    const auto& ev = json_object(doc, "kernel_and_hardware");
    std::ostringstream os;
    os << "<h2 id=\"kernel-and-hardware\">Kernel and hardware</h2>\n";
    const auto& log = json_object(ev, "kernel_log");
    if (!json_flag(log, "read"))
        os << "<p class=\"why\">The kernel's log was not read: "
           << html_escape(json_text(log, "problem")) << "</p>\n";
    const auto& records = json_list(ev, "kernel_records");
    // The sentence appears only when the log was read; otherwise an empty list would look like a
    // quiet kernel.
    if (json_flag(log, "read") && records.empty())
        os << "<p>The kernel reported nothing of note during the run.</p>\n";
    if (!records.empty()) {
        constexpr size_t kShown = 500;
        os << "<table class=\"errors\" id=\"kernel-records\">\n<tr><th>at (s)</th><th>test</th>"
              "<th>kind</th><th>kernel record</th></tr>\n";
        size_t n = 0;
        for (const auto& r : records) {
            // Stops after 500 rows to keep the page small. The line after the table gives the
            // rest: of 620 records, 120 are left to the JSON report.
            if (n++ == kShown) break;
            std::string test = json_text(r, "test");
            os << "<tr><td>" << static_cast<long>(json_number(r, "elapsed")) << "</td><td>"
               << (test.empty() ? "the machine" : html_escape(test)) << "</td><td>"
               << html_escape(json_text(r, "kind")) << "</td><td>"
               << html_escape(json_text(r, "text")) << "</td></tr>\n";
        }
        os << "</table>\n";
        if (records.size() > kShown)
            os << "<p>(" << records.size() - kShown << " more in the JSON report)</p>\n";
    }
    os << "<table class=\"identity\" id=\"health\">\n<tr><th>disk</th><th>tests</th>"
          "<th>before</th><th>after</th><th>findings</th></tr>\n";
    for (const auto& d : json_list(ev, "disks")) {
        // Both strings are built as HTML, each item escaped before the commas or line breaks are
        // added, so they go into the row below without a second escaping, which would show the
        // breaks as text.
        std::string tests, findings;
        for (const auto& t : json_list(d, "tests"))
            if (t.is_string())
                tests += (tests.empty() ? "" : ", ") + html_escape(t.get<std::string>());
        for (const char* key : {"failures", "warnings"})
            for (const auto& f : json_list(d, key))
                if (f.is_string()) findings += html_escape(f.get<std::string>()) + "<br>";
        os << "<tr><td>" << html_escape(json_text(d, "name")) << "</td><td>" << tests << "</td><td>"
           << html_escape(smart_cell(json_object(d, "before"))) << "</td><td>"
           << html_escape(smart_cell(json_object(d, "after"))) << "</td><td>" << findings
           << "</td></tr>\n";
    }
    os << "</table>\n";
    const auto& throttle = json_object(ev, "throttle");
    os << "<p>Throttled: "
       << (json_flag(throttle, "available")
               ? std::to_string(static_cast<long long>(json_number(throttle, "events"))) +
                     " events during the run"
               : std::string("not available (no processor throttle counters)"));
    const auto& edac = json_object(ev, "edac");
    if (json_flag(edac, "available"))
        os << ". Memory errors (EDAC): "
           << static_cast<long long>(json_number(edac, "corrected_after") -
                                     json_number(edac, "corrected_before"))
           << " corrected, "
           << static_cast<long long>(json_number(edac, "uncorrected_after") -
                                     json_number(edac, "uncorrected_before"))
           << " uncorrected";
    else
        os << ". Memory errors: not available (no EDAC memory controller)";
    os << ".</p>\n";
    // The axis covers the run's whole length, not just the time between the first and the last
    // sample, so kernel records outside the samples still have a place on it.
    std::string chart = temperature_chart(ev, json_number(doc, "seconds"));
    if (chart.empty())
        os << "<p>Temperatures: not available ("
           << html_escape(json_text(ev, "temperatures_problem")) << ")</p>\n";
    else
        os << "<h3>Temperatures</h3>\n" << chart;
    return os.str();
}

std::string identity_rows(const ordered_json& doc) {
    const auto& m = json_object(doc, "machine");
    std::ostringstream os;
    // An empty value makes no row, so callers can pass what they found without checking it first.
    auto row = [&](const char* key, const std::string& value) {
        if (!value.empty())
            os << "<tr><th>" << key << "</th><td>" << html_escape(value) << "</td></tr>\n";
    };
    const auto& bios = json_object(m, "bios");
    std::string b = json_text(bios, "vendor");
    // Joins only the parts that are known: a vendor and a date without a version give "VENDOR
    // DATE" with a single blank.
    for (const char* k : {"version", "date"})
        if (!json_text(bios, k).empty()) b += (b.empty() ? "" : " ") + json_text(bios, k);
    row("BIOS", b);
    const auto& board = json_object(m, "board");
    std::string bd = json_text(board, "vendor");
    if (!json_text(board, "name").empty()) bd += (bd.empty() ? "" : " ") + json_text(board, "name");
    row("board", bd);
    for (const auto& n : json_list(m, "nics"))
        row("network interface",
            json_text(n, "name") + " " + json_text(n, "mac") +
                (json_text(n, "driver").empty() ? "" : " (" + json_text(n, "driver") + ")"));
    // A disk gets a row only when its serial, firmware or transport is known; the name alone would
    // add nothing.
    for (const auto& d : json_list(m, "disks")) {
        std::string extra;
        for (const char* k : {"serial", "firmware", "transport"})
            if (!json_text(d, k).empty())
                extra += (extra.empty() ? "" : ", ") + std::string(k) + " " + json_text(d, k);
        if (!extra.empty()) row(("disk " + json_text(d, "name")).c_str(), extra);
    }
    return os.str();
}

// Works in two passes: the first writes a line for every item, even when its parts are all
// missing, and the second takes out the lines that hold only blanks. Every line begins with its
// own "<br>", so the result can follow other text directly.
std::string fleet_identity_lines(const ordered_json& doc) {
    const auto& m = json_object(doc, "machine");
    std::string out;
    auto line = [&](const std::string& key, const std::string& value) {
        // The values must be escaped before they are joined, because the second pass splits at
        // "<br>" and a raw one inside a value would be taken for a new line.
        if (!value.empty()) out += "<br>" + html_escape(key) + ": " + html_escape(value);
    };
    const auto& bios = json_object(m, "bios");
    line("BIOS", json_text(bios, "vendor") + " " + json_text(bios, "version") + " " +
                     json_text(bios, "date"));
    const auto& board = json_object(m, "board");
    line("board", json_text(board, "vendor") + " " + json_text(board, "name"));
    for (const auto& n : json_list(m, "nics"))
        line(json_text(n, "name"), json_text(n, "mac") + " " + json_text(n, "driver"));
    for (const auto& d : json_list(m, "disks"))
        line(json_text(d, "name"), json_text(d, "model") + " " + json_text(d, "serial") + " " +
                                       json_text(d, "firmware") + " " + json_text(d, "transport"));
    // Blank-only values (nothing known) leave no line.
    std::string cleaned;
    size_t pos = 0;
    while (pos < out.size()) {
        // The search starts 4 characters on, past this piece's own "<br>"; from `pos` itself it
        // would find the same break again and the loop would not advance.
        size_t next = out.find("<br>", pos + 4);
        if (next == std::string::npos) next = out.size();
        std::string piece = out.substr(pos, next - pos);
        size_t colon = piece.find(": ");
        // Looks for anything but a blank after the first ": ". A BIOS with no known part has the
        // value "  " and is dropped; one known part is enough to keep the line.
        if (colon != std::string::npos &&
            piece.find_first_not_of(' ', colon + 2) != std::string::npos)
            cleaned += piece;
        pos = next;
    }
    return cleaned;
}

// Returns "" for a report without evidence and "none" for one whose evidence has nothing to list,
// so the two can be told apart.
std::string fleet_evidence_cell(const ordered_json& doc) {
    const auto& ev = json_object(doc, "kernel_and_hardware");
    if (ev.empty()) return "";
    std::vector<std::string> lines;
    const auto& log = json_object(ev, "kernel_log");
    if (!json_flag(log, "read")) lines.push_back("kernel log not read");
    // Counts hardware errors and out-of-memory kills by kind; other records are not listed here.
    // The kill is recognised by the exact words stored under "kind". Two of them give "2
    // out-of-memory kills".
    std::map<std::string, long> per_kind;
    for (const auto& r : json_list(ev, "kernel_records"))
        if (json_flag(r, "hardware_error") || json_text(r, "kind") == "out-of-memory kill")
            per_kind[json_text(r, "kind")]++;
    for (const auto& [kind, count] : per_kind)
        lines.push_back(std::to_string(count) + " " + kind + (count == 1 ? "" : "s"));
    for (const auto& d : json_list(ev, "disks"))
        for (const auto& f : json_list(d, "failures"))
            if (f.is_string()) lines.push_back(f.get<std::string>());
    const auto& edac = json_object(ev, "edac");
    long long ue = static_cast<long long>(json_number(edac, "uncorrected_after") -
                                          json_number(edac, "uncorrected_before"));
    // Only growth during the run is listed; errors counted before it started are in both readings
    // and cancel out.
    if (ue > 0)
        lines.push_back(std::to_string(ue) +
                        (ue == 1 ? " uncorrected memory error" : " uncorrected memory errors"));
    // One figure for the whole machine, the highest maximum among its sensors. A result of 0 means
    // no usable reading and adds no line.
    double hottest = 0;
    for (const auto& s : json_list(ev, "temperatures"))
        hottest = std::max(hottest, json_number(s, "max"));
    if (hottest > 0) lines.push_back("max " + fmt("%.1f", hottest) + " C");
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "<br>") + html_escape(l);
    return out.empty() ? "none" : out;
}

}  // namespace certify
