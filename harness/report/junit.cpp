// JUnit XML of the shape lab CI servers read (tests/support/junit.xsd): testsuites, a testsuite
// per machine run, a testcase per test program. A failed test's failure message is its why
// line; its body the error lines (each text once, with its count) and the bad blocks. Times are
// seconds with milliseconds; the testsuite's timestamp is the machine's local time without zone,
// as the format has it (the zoned time is the property "started").
#include <pugixml.hpp>
#include <sstream>

#include "parts.h"
#include "report.h"
#include "screen.h"

namespace certify {

namespace {

// pugixml copies the string it is given, so the temporary from plain_text need only live to the
// end of the statement. It also escapes markup itself when saving; escaping here would do it
// twice.
void property(pugi::xml_node props, const char* name, const std::string& value) {
    auto p = props.append_child("property");
    p.append_attribute("name") = name;
    p.append_attribute("value") = plain_text(value).c_str();
}

// "2026-12-20T23:46:46" of "2026-12-20T23:46:46+01:00", or "" for anything else.
std::string local_timestamp(const std::string& iso) {
    // Nineteen characters reach from the year to the seconds. Anything shorter, such as the empty
    // text of a missing field, has no timestamp.
    if (iso.size() < 19) return "";
    for (size_t i = 0; i < 19; i++) {
        char c = iso[i];
        bool sep = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        char want = i == 10 ? 'T' : (i == 13 || i == 16) ? ':' : '-';
        // Checks the shape only: the right separator at 4, 7, 10, 13 and 16, a digit elsewhere.
        // What follows the seconds, such as the zone, is not looked at.
        if (sep ? c != want : !(c >= '0' && c <= '9')) return "";
    }
    return iso.substr(0, 19);
}

// "stopped on request after 0:00:25 of 0:05:00": how long the test ran of its run time.
std::string stopped_message(const ordered_json& t, const ordered_json& plan) {
    // json_count drops the fraction, so a wall time of 25.7 seconds is shown as 25.
    return "stopped on request after " + clock_text(json_count(t, "wall_seconds")) + " of " +
           clock_text(json_count(plan, "seconds"));
}

// The text for system-out: a few lines on the test, then one line for each kind of figure with its
// statistics and what was left out.
std::string test_output(const ordered_json& t) {
    const auto& iterations = json_list(t, "iterations");
    // Takes the number of the last iteration listed, not the length of the list. page_iterations
    // keeps the last one, so this holds for a long run of which the document has only a sample.
    long last = iterations.empty() ? 0 : json_count(iterations.back(), "number");
    std::string out = "iterations: " + std::to_string(last) +
                      "\nerrors: " + std::to_string(json_count(t, "errors")) +
                      "\nhow it stopped: " + json_text(t, "how_stopped") +
                      "\nverdict: " + json_text(t, "verdict") + "\n";
    for (const auto& st : json_list(t, "figures")) {
        std::string label = shown_label(json_text(st, "label"));
        long count = json_count(st, "count");
        long failed = json_count(st, "left_out_failed"),
             stopped = json_count(st, "left_out_stopped");
        // The total includes the failed and stopped passes, so the rest are those too short to
        // time: of 5 left out, 2 failed and 1 stopped leave 2.
        std::string left_out =
            left_out_text(json_count(st, "left_out") - failed - stopped, failed, stopped);
        // With a count of zero the three statistics are null in the document and would read as
        // 0.00, so the line says that nothing was measured.
        if (count > 0)
            out += label + ": min " + fmt("%.2f", json_number(st, "min")) + ", median " +
                   fmt("%.2f", json_number(st, "median")) + ", max " +
                   fmt("%.2f", json_number(st, "max")) + " (" + std::to_string(count) + ")";
        else
            out += label + ": nothing measured";
        if (!left_out.empty()) out += ", " + left_out + " left out";
        out += "\n";
    }
    return out;
}

// Error lines come first, as in "12 s to 40 s, 3 times: text", or "12 s: text" for one seen once.
// The bad blocks follow, one line per reading, so a block that went wrong in two ways has two
// lines.
std::string failure_body(const ordered_json& t) {
    std::string body;
    for (const auto& c : collapse_error_lines(t)) {
        body += std::to_string(c.first) + " s";
        if (c.count > 1)
            body += " to " + std::to_string(c.last) + " s, " + std::to_string(c.count) + " times";
        body += ": " + c.text + "\n";
    }
    for (const auto& g : json_list(t, "bad_block_summary")) {
        for (const auto& r : json_list(g, "readings")) {
            // Entries that are not integers are skipped, because get<int> would throw on a text in
            // a damaged report. ranges_of then sorts them and drops repeats.
            std::vector<int> its;
            for (const auto& i : json_list(r, "iterations"))
                if (i.is_number_integer()) its.push_back(i.get<int>());
            body += "bad block " + std::to_string(json_count(g, "block")) + " (iteration" +
                    (its.size() == 1 ? " " : "s ") + ranges_of(its) +
                    "): " + json_text(r, "diagnosis") + "\n";
        }
    }
    return body;
}

// Adds one machine's suite and, at the end, its numbers to the totals the caller keeps. A test
// counts as failed for FAIL and skipped for STOPPED; any other verdict leaves a plain testcase,
// which a CI server reads as passed.
void append_suite(pugi::xml_node suites, const ordered_json& doc, const std::string& name,
                  int& tests, int& failures, int& skipped_total, double& seconds) {
    const auto& list = json_list(doc, "tests");
    int failed = 0, skipped = 0;
    for (const auto& t : list) {
        failed += json_text(t, "verdict") == "FAIL";
        skipped += json_text(t, "verdict") == "STOPPED";
    }
    std::string host = plain_text(json_text(doc, "host", "unknown"));
    auto suite = suites.append_child("testsuite");
    suite.append_attribute("name") = name.c_str();
    suite.append_attribute("tests") = static_cast<int>(list.size());
    suite.append_attribute("failures") = failed;
    // Zero here because a failed test is a failure, not an error; append_unknown_verdict raises it
    // afterwards when the report's verdict is unknown.
    suite.append_attribute("errors") = 0;
    suite.append_attribute("skipped") = skipped;
    double time = json_number(doc, "seconds");
    suite.append_attribute("time") = junit_seconds(time).c_str();
    std::string stamp = local_timestamp(json_text(doc, "started"));
    // Left out when the start cannot be read, since an empty timestamp is not a valid date and
    // time.
    if (!stamp.empty()) suite.append_attribute("timestamp") = stamp.c_str();
    suite.append_attribute("hostname") = host.c_str();
    // Appended before the testcases because the JUnit format has the properties lead the suite.
    auto props = suite.append_child("properties");
    const auto& plan = json_object(doc, "plan");
    property(props, "verdict", json_text(doc, "verdict"));
    property(props, "started", json_text(doc, "started"));
    property(props, "suite_version", json_text(doc, "suite_version"));
    property(props, "machine", machine_line(doc));
    const auto& dmi = json_object(json_object(doc, "machine"), "dmi");
    // A field that is null, missing or empty reads as an empty text and gets no property.
    for (const char* key : {"vendor", "product", "serial"})
        if (!json_text(dmi, key).empty())
            property(props, (std::string("dmi_") + key).c_str(), json_text(dmi, key));
    property(props, "time", json_text(plan, "time"));
    property(props, "mode", json_text(plan, "mode"));
    property(props, "errormax", std::to_string(json_count(plan, "errormax")));
    property(props, "io_size", std::to_string(json_count(plan, "io_size")));
    property(props, "direct", json_flag(plan, "direct") ? "true" : "false");
    property(props, "dir", json_text(plan, "dir"));
    const std::string& classname = name;
    for (const auto& t : list) {
        auto tc = suite.append_child("testcase");
        tc.append_attribute("name") = plain_text(json_text(t, "name")).c_str();
        tc.append_attribute("classname") = classname.c_str();
        tc.append_attribute("time") = junit_seconds(json_number(t, "wall_seconds")).c_str();
        if (json_text(t, "verdict") == "FAIL") {
            auto f = tc.append_child("failure");
            std::string why = json_text(t, "why");
            // A failure without a why line still needs a message, so how the test stopped takes
            // its place.
            f.append_attribute("message") =
                plain_text(why.empty() ? json_text(t, "how_stopped") : why).c_str();
            // Separates a test that found something wrong, by its error count or by a bad block,
            // from one that failed without either.
            bool found = json_number(t, "errors") > 0 || !json_list(t, "bad_blocks").empty();
            f.append_attribute("type") = found ? "errors" : "stopped";
            f.text().set(plain_text(failure_body(t), true).c_str());
        } else if (json_text(t, "verdict") == "STOPPED") {
            // Not a pass: the test did not run its time. CI servers show a skipped case apart.
            tc.append_child("skipped").append_attribute("message") =
                stopped_message(t, json_object(doc, "plan")).c_str();
        }
        // Added whatever the verdict, so a passed test shows its figures too.
        tc.append_child("system-out").text().set(plain_text(test_output(t), true).c_str());
    }
    tests += static_cast<int>(list.size());
    failures += failed;
    skipped_total += skipped;
    seconds += time;
}

// A machine whose report could not be read, or that did not answer: one testcase in error, so it
// is not lost.
void append_unreadable(pugi::xml_node suites, const FleetReport& r, const std::string& name,
                       int& tests, int& errors) {
    auto suite = suites.append_child("testsuite");
    suite.append_attribute("name") = name.c_str();
    suite.append_attribute("tests") = 1;
    suite.append_attribute("failures") = 0;
    suite.append_attribute("errors") = 1;
    suite.append_attribute("skipped") = 0;
    suite.append_attribute("time") = "0.000";
    auto tc = suite.append_child("testcase");
    tc.append_attribute("name") = "report";
    tc.append_attribute("classname") = name.c_str();
    tc.append_attribute("time") = "0.000";
    if (!r.host.empty()) suite.append_attribute("hostname") = plain_text(r.host).c_str();
    auto e = tc.append_child("error");
    // A machine that did not answer has no file to blame, so its message gives when it was last
    // heard from. Otherwise the message names the path and the problem.
    std::string message = r.unreachable ? "did not answer; last heard from " + r.last_seen
                                        : "cannot read " + r.path + ": " + r.problem;
    e.append_attribute("message") = plain_text(message).c_str();
    e.append_attribute("type") = r.unreachable ? "unreachable" : "report";
    tests++;
    errors++;
}

// A report whose verdict is none certify writes ("DIED", "pass"): one more testcase, in error, so
// the suite is never taken for a pass.
void append_unknown_verdict(pugi::xml_node suites, const FleetReport& r, int& tests, int& errors) {
    // Works on the suite added last, so it must be called right after append_suite for the same
    // report; with another suite in between, the testcase would land on the wrong machine. The two
    // counts are read back and raised to stay true to the testcases.
    auto suite = suites.last_child();
    suite.attribute("tests").set_value(suite.attribute("tests").as_int() + 1);
    suite.attribute("errors").set_value(suite.attribute("errors").as_int() + 1);
    auto tc = suite.append_child("testcase");
    tc.append_attribute("name") = "verdict";
    tc.append_attribute("classname") = suite.attribute("name").value();
    tc.append_attribute("time") = "0.000";
    auto e = tc.append_child("error");
    e.append_attribute("message") =
        plain_text("the report's verdict \"" + json_text(r.doc, "verdict") +
                   "\" is none certify knows")
            .c_str();
    e.append_attribute("type") = "verdict";
    tests++;
    errors++;
}

// Makes the whole file. names[i] belongs to reports[i], so `names` must be at least as long as
// `reports`. The totals are passed by reference and grow with each report.
std::string junit_of(const std::vector<FleetReport>& reports,
                     const std::vector<std::string>& names) {
    pugi::xml_document xml;
    // With a declaration in the document pugixml writes this one when saving and adds none of its
    // own.
    auto decl = xml.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto suites = xml.append_child("testsuites");
    suites.append_attribute("name") = "certify";
    int tests = 0, failures = 0, errors = 0, skipped = 0;
    double seconds = 0;
    for (size_t i = 0; i < reports.size(); i++) {
        const auto& r = reports[i];
        // An empty problem means the report was read and its document can be used; any other text
        // sends the machine to append_unreadable.
        if (r.problem.empty()) {
            append_suite(suites, r.doc, names[i], tests, failures, skipped, seconds);
            if (machine_verdict(r) == "UNKNOWN") append_unknown_verdict(suites, r, tests, errors);
        } else
            append_unreadable(suites, r, names[i], tests, errors);
    }
    // The totals lead in the file, though counted last.
    suites.prepend_attribute("time") = junit_seconds(seconds).c_str();
    // Each prepended attribute goes in front of the one before, so they are set in reverse. In the
    // file they stand as name, tests, failures, errors, skipped, time.
    suites.prepend_attribute("skipped") = skipped;
    suites.prepend_attribute("errors") = errors;
    suites.prepend_attribute("failures") = failures;
    suites.prepend_attribute("tests") = tests;
    // The name given at the start would now stand behind the totals; it is removed and put in
    // again to come first.
    suites.remove_attribute("name");
    suites.prepend_attribute("name") = "certify";
    std::ostringstream os;
    xml.save(os, "  ", pugi::format_default, pugi::encoding_utf8);
    return os.str();
}

}  // namespace

// The sample of iterations is enough, since the testcases use only the last one, and it keeps the
// document of a long run small.
std::string to_junit(const RunResult& run) {
    return junit_of_document(page_document(run));
}

// Treats a single run as a fleet of one. The report has no problem set, so junit_of takes the path
// of a readable one. Its suite is named "certify." and the host, or "certify.unknown" when the
// document has no host.
std::string junit_of_document(const ordered_json& doc) {
    FleetReport own;
    own.doc = doc;
    return junit_of({own}, {"certify." + plain_text(json_text(own.doc, "host", "unknown"))});
}

// junit_of pairs names and reports by position, so suite_names has to give one for each report in
// the same order.
std::string fleet_junit(const std::vector<FleetReport>& reports) {
    return junit_of(reports, suite_names(reports));
}

}  // namespace certify
