// certify fleet and certify compare on documents built here: what the reader keeps of a large
// report, how runs are named apart, how each figure is set beside the fleet's median, what
// counts as a regression between two runs, and fields no machine should have sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>

#include "report.h"
#include "report/parts.h"

using namespace certify;
using nlohmann::ordered_json;

namespace {

// One figure to put into a made-up report. report_doc files it under its test, so rows that name
// the same test share one entry, and writes the median with a count of 3. The strings are held by
// pointer and must outlive the row; the tests here pass literals.
struct Figure {
    const char* test;
    const char* label;
    const char* unit;
    double median;
};

// Builds the report of one machine as JSON. The verdict passed in is the machine's own; each test
// is written as PASS, so a caller who wants a failing test sets that test's verdict afterwards.
// The serial is made from the host: "m2" gives "SN-m2".
ordered_json report_doc(const std::string& host, const std::vector<Figure>& figures,
                        const std::string& verdict = "PASS",
                        const std::string& started = "2027-01-02T10:00:00+00:00") {
    // ordered_json keeps keys in the order they were added, and FleetRead counts on that when it
    // looks for one key right behind another in the dumped text. The empty lists are written as
    // array() because a bare {} would become null.
    ordered_json doc = {{"format", "velk-certify-report"},
                        {"schema_version", 1},
                        {"host", host},
                        {"verdict", verdict},
                        {"why", ordered_json::array()},
                        {"started", started},
                        {"machine", {{"dmi", {{"serial", "SN-" + host}}}}},
                        {"tests", ordered_json::array()}};
    for (const auto& f : figures) {
        // Looked up anew for each figure, since push_back on the list of tests may move its
        // entries. Tests stand in the order in which they are first named, so tests[0] is the test
        // of the first figure.
        ordered_json* test = nullptr;
        for (auto& t : doc["tests"])
            if (t["name"] == f.test) test = &t;
        if (!test) {
            doc["tests"].push_back({{"name", f.test},
                                    {"verdict", "PASS"},
                                    {"figures", ordered_json::array()},
                                    {"bad_block_summary", ordered_json::array()}});
            test = &doc["tests"].back();
        }
        (*test)["figures"].push_back(
            {{"label", f.label}, {"unit", f.unit}, {"count", 3}, {"median", f.median}});
    }
    return doc;
}

// Sends the document through the real reader as text, so its trimming and checks apply here too.
// The content is passed beside the path, which therefore need not exist. The host is set
// afterwards, as the name the fleet knows the machine by; left empty, the document's own host is
// used for naming.
FleetReport read(const ordered_json& doc, const std::string& host = "") {
    FleetReport r = read_fleet_report("/nonexistent/" + host + ".json", doc.dump());
    r.host = host;
    return r;
}

}  // namespace

TEST(FleetRead, KeepsWhatThePageShowsOfALargeReport) {
    ordered_json doc = report_doc("m01", {{"disk", "written MiB/s", "MiB/s", 90}});
    auto& test = doc["tests"][0];
    // The key does not exist yet: operator[] makes a null there and push_back turns it into an
    // array. Numbering from 1 to 5000 lets the check below tell which iteration was kept.
    for (int i = 1; i <= 5000; i++) test["iterations"].push_back({{"number", i}});
    for (int i = 0; i < 3000; i++)
        test["error_lines"].push_back({{"text", "ERROR: Block " + std::to_string(i)}, {"x", {1}}});
    for (int i = 0; i < 100; i++) test["bad_blocks"].push_back({{"block", i}, {"dump", "abc"}});
    test["bad_block_summary"].push_back({{"block", 7}, {"iterations", {1, 2, 3}}});
    doc["schema_version"] = 2;  // a newer writer's document, with a field this reader lacks
    doc["added_later"] = {{"iterations", {1, 2, 3}}};

    FleetReport r = read_fleet_report("m01.json", doc.dump());
    ASSERT_EQ(r.problem, "");
    const auto& kept = r.doc["tests"][0];
    ASSERT_EQ(kept["iterations"].size(), 1u);
    // The last iteration is the one kept, not the first.
    EXPECT_EQ(kept["iterations"][0]["number"], 5000);
    EXPECT_EQ(kept["error_lines"].size(), kFleetErrorLines);
    EXPECT_EQ(kept["error_lines_left_out"], 3000 - kFleetErrorLines);
    // Line i says "Block i", so finding 999 at index 999 proves that the lines are kept from the
    // front and in order. The count left out plus the count kept must come back to the 3000
    // written.
    EXPECT_EQ(kept["error_lines"][999]["text"], "ERROR: Block 999");
    EXPECT_EQ(kept["bad_blocks"].size(), kFleetBadBlocks);
    EXPECT_EQ(kept["bad_blocks_left_out"], 100 - kFleetBadBlocks);
    // Lists outside a test's own are kept whole.
    EXPECT_EQ(kept["bad_block_summary"][0]["iterations"].size(), 3u);
    // The key has the same name as a list that is cut inside a test, but it stands elsewhere, so
    // all three elements survive.
    EXPECT_EQ(r.doc["added_later"]["iterations"].size(), 3u);
    EXPECT_EQ(kept["figures"][0]["median"], 90);

    // A skipped element nested too deep is refused as any other document nested too deep.
    std::string deep = doc.dump();
    // Forty brackets opened and closed again are valid JSON, so depth alone can be the reason for
    // refusal. They go in just before the bracket that closes error_lines, because bad_blocks was
    // the next key added to the test.
    std::string nest = std::string(40, '[') + std::string(40, ']');
    deep.insert(deep.find("],\"bad_blocks\""), "," + nest);  // the 3001st line, skipped
    EXPECT_NE(read_fleet_report("d.json", deep).problem.find("nested too deep"), std::string::npos);
}

TEST(FleetNames, RunsOfOneHostAreToldApart) {
    // a and b share a host but not a start time; c and same share both; unnamed has no fleet host
    // and falls back to the "vm" of its document.
    auto a = read(report_doc("vm", {}), "lab1");
    auto b = read(report_doc("vm", {}, "PASS", "2027-01-03T09:08:07+01:00"), "lab1");
    auto c = read(report_doc("vm", {}), "lab2");
    auto unnamed = read(report_doc("vm", {}));
    auto same = read(report_doc("vm", {}), "lab2");
    struct Case {
        std::vector<FleetReport> reports;
        std::vector<std::string> names;
    } cases[] = {
        {{a, c}, {"certify.lab1", "certify.lab2"}},
        {{a, b}, {"certify.lab1.20270102T100000", "certify.lab1.20270103T090807"}},
        {{unnamed, unnamed}, {"certify.vm.20270102T100000.1", "certify.vm.20270102T100000.2"}},
        {{c, same, a},
         {"certify.lab2.20270102T100000.1", "certify.lab2.20270102T100000.2", "certify.lab1"}},
    };
    for (const auto& k : cases) EXPECT_EQ(suite_names(k.reports), k.names);
    // A run name comes before the start time.
    a.run = "r1";
    b.run = "r2";
    EXPECT_EQ(suite_names({a, b}),
              (std::vector<std::string>{"certify.lab1.r1", "certify.lab1.r2"}));

    // A machine that did not answer, and one whose report is missing, are named by their host
    // in the page and the JUnit file, never by the report's path.
    FleetReport lost, missing;
    lost.host = "m07";
    lost.path = "/reports/m07/report.json";
    lost.problem = "No such file or directory";
    lost.unreachable = true;
    lost.last_seen = "2027-01-02T09:00:00+00:00";
    // Copied once every field is set, so the two differ only in host and in the unreachable flag.
    // That flag alone decides between "did not answer" with the last time heard and "cannot read"
    // with the path and the problem.
    missing = lost;
    missing.host = "m08";
    missing.unreachable = false;
    std::vector<FleetReport> all = {lost, missing};
    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(fleet_junit(all).c_str()));
    auto suite = xml.child("testsuites").child("testsuite");
    EXPECT_STREQ(suite.attribute("name").value(), "certify.m07");
    EXPECT_STREQ(suite.child("testcase").child("error").attribute("message").value(),
                 "did not answer; last heard from 2027-01-02T09:00:00+00:00");
    EXPECT_STREQ(suite.next_sibling("testsuite").attribute("name").value(), "certify.m08");
    EXPECT_EQ(fleet_line(lost), "m07: did not answer; last heard from 2027-01-02T09:00:00+00:00");
    EXPECT_EQ(fleet_line(missing),
              "m08: cannot read /reports/m07/report.json: No such file or directory");
    auto page = fleet_html(all, "/reports");
    EXPECT_NE(page.find("UNREACHABLE"), std::string::npos);
    // Neither machine counts as failed: one did not answer and the other has no report, and the
    // page counts these apart.
    EXPECT_NE(page.find("2 machines: 0 passed, 0 failed, 1 did not answer, 1 without"),
              std::string::npos);
}

TEST(FleetFigures, EachMachineAgainstTheFleetsMedian) {
    std::vector<FleetReport> fleet;
    // Write rates (higher is better) and a time (lower is better) of five machines.
    double rates[] = {100, 104, 48, 98, 180};
    double times[] = {10, 10.5, 9.5, 14, 10};
    for (int i = 0; i < 5; i++)
        fleet.push_back(
            read(report_doc("m" + std::to_string(i), {{"disk", "written MiB/s", "MiB/s", rates[i]},
                                                      {"cpu", "loop time", "s", times[i]}}),
                 "m" + std::to_string(i)));
    fleet.push_back(read(report_doc("m5", {{"memory", "swept", "MiB/s", 5}}), "m5"));  // alone
    auto figures = fleet_figures(fleet);
    ASSERT_EQ(figures.size(), 2u);  // memory's was measured on one machine only
    const auto& disk = figures[0];
    EXPECT_EQ(disk.fleet_median, 100);
    // The documents carry no field for the direction, so fleet_figures has to work it out from
    // what describes the figure.
    EXPECT_FALSE(disk.lower_is_better);
    std::vector<bool> marked;
    for (const auto& m : disk.machines) marked.push_back(m.outlier);
    // 0.48x is slow; 1.8x is fast, never marked where higher is better.
    EXPECT_EQ(marked, (std::vector<bool>{false, false, true, false, false}));
    EXPECT_DOUBLE_EQ(disk.machines[2].ratio, 0.48);
    const auto& cpu = figures[1];
    EXPECT_TRUE(cpu.lower_is_better);
    marked.clear();
    for (const auto& m : cpu.machines) marked.push_back(m.outlier);
    EXPECT_EQ(marked, (std::vector<bool>{false, false, false, true, false}));  // 1.4x as long

    auto doc = ordered_json::parse(fleet_json(fleet));
    // Outliers are listed by the host's name, while the machines keep the order in which they were
    // read, so index 2 is m2 in both places.
    EXPECT_EQ(doc["figures"][0]["outliers"], ordered_json::array({"m2"}));
    EXPECT_EQ(doc["figures"][1]["outliers"], ordered_json::array({"m3"}));
    EXPECT_EQ(doc["machines"][2]["figures"][0]["outlier"], true);
    EXPECT_EQ(doc["machines"][2]["serial"], "SN-m2");
    auto page = fleet_html(fleet, "/");
    // The apostrophe is expected in its escaped form, and the values with two decimals.
    EXPECT_NE(page.find("m2: disk written MiB/s 48.00, 0.48x the fleet&#39;s median 100.00"),
              std::string::npos);
    // An outlier alone does not fail the fleet: every machine passed.
    EXPECT_EQ(fleet_exit_status(fleet), 0);
}

TEST(FleetVerdicts, WhatIsNotAKnownPassIsNotCountedPassed) {
    struct Case {
        const char* verdict;
        const char* shown;
        int status, strict;
    } cases[] = {
        {"PASS", "PASS", 0, 0}, {"STOPPED", "STOPPED", 0, 1}, {"FAIL", "FAIL", 1, 1},
        {"HUNG", "HUNG", 1, 1}, {"DIED", "UNKNOWN", 1, 1},    {"pass", "UNKNOWN", 1, 1},
    };
    for (const auto& c : cases) {
        std::vector<FleetReport> one = {read(report_doc("m", {}, c.verdict), "m")};
        EXPECT_EQ(machine_verdict(one[0]), c.shown) << c.verdict;
        EXPECT_EQ(fleet_exit_status(one), c.status) << c.verdict;
        EXPECT_EQ(fleet_exit_status(one, true), c.strict) << c.verdict;
        // An exit status of 0 is not the same as a pass: STOPPED gives 0 but adds nothing to the
        // passed count.
        EXPECT_EQ(ordered_json::parse(fleet_json(one))["counts"]["passed"],
                  std::string(c.verdict) == "PASS" ? 1 : 0);
    }
    // Numbers beyond what a machine has are unreadable fields, never a number they do not say.
    ordered_json doc = report_doc("m", {});
    // None of the three can be taken as a count: 1e300 and 1.5e300 exceed the integer types, and
    // converting such a double to an integer is undefined in C++, while -4 fits but cannot be a
    // number of processors.
    doc["machine"]["physical_cpus"] = 1e300;
    doc["machine"]["logical_cpus"] = -4;
    doc["machine"]["memory_bytes"] = 1.5e300;
    EXPECT_EQ(machine_line(read(doc).doc),
              "(processor not readable), cores not readable, logical processors not readable, "
              "memory not readable");
}

TEST(FleetCompare, FiguresVerdictsAndNewBadBlocks) {
    auto old_doc = report_doc("m01", {{"disk", "written MiB/s", "MiB/s", 100},
                                      {"cpu", "loop time", "s", 10},
                                      {"memory", "swept", "MiB/s", 50}});
    old_doc["tests"][0]["bad_block_summary"].push_back({{"block", 17}});
    struct Case {
        double disk, time, threshold;
        const char* disk_verdict;
        std::vector<long> blocks;
        int regressions;
    } cases[] = {
        {100, 10, 0.1, "PASS", {17}, 0},      // the same
        {91, 10.9, 0.1, "PASS", {17}, 0},     // worse, within the threshold
        {89, 10, 0.1, "PASS", {17}, 1},       // the rate beyond it
        {100, 11.5, 0.1, "PASS", {17}, 1},    // the time beyond it
        {89, 10, 0.2, "PASS", {17}, 0},       // a wider threshold
        {150, 5, 0.1, "PASS", {}, 0},         // better, and a bad block gone
        {100, 10, 0.1, "FAIL", {17, 99}, 2},  // newly failing, with a new bad block
    };
    FleetReport old_run = read(old_doc, "m01");
    for (const auto& c : cases) {
        auto new_doc = report_doc("m01",
                                  {{"disk", "written MiB/s", "MiB/s", c.disk},
                                   {"cpu", "loop time", "s", c.time},
                                   {"graphics", "dots", "dots/s", 7}},
                                  "PASS", "2027-01-03T10:00:00+00:00");
        // The disk figure comes first in the list, so its test is tests[0].
        new_doc["tests"][0]["verdict"] = c.disk_verdict;
        for (long b : c.blocks) new_doc["tests"][0]["bad_block_summary"].push_back({{"block", b}});
        auto cmp = compare_reports(old_run, read(new_doc, "m01"), c.threshold);
        EXPECT_EQ(cmp.regressions(), c.regressions) << c.disk << " " << c.time;
        // Figures of both runs only; the tests only one of them ran are named, not regressions.
        ASSERT_EQ(cmp.figures.size(), 2u);
        // The ratio is new over old, whichever direction is better.
        EXPECT_DOUBLE_EQ(cmp.figures[0].ratio, c.disk / 100);
        std::string text = comparison_text(cmp);
        EXPECT_NE(text.find("memory: PASS -> not run"), std::string::npos) << text;
        EXPECT_NE(text.find("graphics: not run -> PASS"), std::string::npos) << text;
        auto doc = ordered_json::parse(comparison_json(cmp));
        EXPECT_EQ(doc["regressions"], c.regressions);
    }
    // The FAIL passed here is the machine's; the disk test is set to FAIL separately below. This
    // run lacks cpu and memory and no longer has block 17, and none of that counts: the summary
    // names one figure, one test and one block.
    auto worse = report_doc("m01", {{"disk", "written MiB/s", "MiB/s", 50}}, "FAIL",
                            "2027-01-03T10:00:00+00:00");
    worse["tests"][0]["verdict"] = "FAIL";
    worse["tests"][0]["bad_block_summary"].push_back({{"block", 99}});
    auto cmp = compare_reports(old_run, read(worse, "m01"), 0.1);
    std::string text = comparison_text(cmp);
    EXPECT_NE(text.find("disk written MiB/s: 100.00 -> 50.00, 0.50x: worse by more than 10%"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("disk: PASS -> FAIL\n"), std::string::npos) << text;
    EXPECT_NE(text.find("disk: new bad block 99\n"), std::string::npos) << text;
    EXPECT_NE(text.find("regression: 1 figure worse by more than 10%, 1 test no longer passing, "
                        "1 new bad block"),
              std::string::npos)
        << text;
}

TEST(FleetCompare, RunsThatMovedTheirDataDifferentlySaySo) {
    // Makes two runs that can differ only in how data was moved. The disk figure is the same in
    // both, so a regression could come only from the plan, and there must be none.
    auto with_io = [](int io_size, bool direct) {
        auto doc = report_doc("m01", {{"disk", "written MiB/s", "MiB/s", 100}});
        doc["plan"]["io_size"] = io_size;
        doc["plan"]["direct"] = direct;
        return read(doc, "m01");
    };
    struct Case {
        int old_size;
        bool old_direct;
        int new_size;
        bool new_direct;
        const char* note;  // "" for none
    } cases[] = {
        {1048576, false, 1048576, false, ""},
        {1024, false, 1048576, false,
         "note: the data tests moved 1.0 KiB a read or write in the old run, 1.0 MiB a read or "
         "write in the new: their figures measure different things\n"},
        {1048576, false, 1048576, true,
         "note: the data tests moved 1.0 MiB a read or write in the old run, 1.0 MiB a read or "
         "write, direct I/O in the new: their figures measure different things\n"},
    };
    for (const auto& c : cases) {
        auto cmp = compare_reports(with_io(c.old_size, c.old_direct),
                                   with_io(c.new_size, c.new_direct), 0.1);
        std::string text = comparison_text(cmp);
        if (*c.note == '\0') {
            EXPECT_EQ(text.find("note:"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(c.note), std::string::npos) << text;
        }
        EXPECT_EQ(ordered_json::parse(comparison_json(cmp))["notes"].size(), *c.note ? 1u : 0u);
        EXPECT_EQ(cmp.regressions(), 0);  // a note, not a regression
    }
    // A report from before the I/O size says nothing of it: nothing to compare.
    auto old_doc = report_doc("m01", {{"disk", "written MiB/s", "MiB/s", 100}});
    EXPECT_TRUE(compare_reports(read(old_doc, "m01"), with_io(1024, false), 0.1).notes.empty());
}
