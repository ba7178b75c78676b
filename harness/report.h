// The reports of a finished run: the summary table for the terminal, one JSON document, JUnit
// XML (one testcase per program, the why line as its failure message) and one self-contained
// HTML page (verdict banner, the machine, charts and timeline drawn as inline SVG; no script, no
// outside resource). The JSON document is the record the others agree with: JUnit is written
// from it, and `certify fleet` reads it back from many machines into one page and one JUnit
// file. Its shape is tests/support/report.schema.json (format "velk-certify-report").
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run.h"

namespace certify {

// The version of the JSON document's shape; a reader takes documents of the same version.
constexpr int kReportSchemaVersion = 2;

std::string summary_table(const RunResult& run);
std::string to_json(const RunResult& run);
std::string to_junit(const RunResult& run);
std::string to_html(const RunResult& run);

// The run's JSON document (what to_json prints).
nlohmann::ordered_json run_document(const RunResult& run);

// FAIL when a test failed, STOPPED when none failed and one was stopped by the person, PASS.
std::string run_verdict(const std::vector<TestRecord>& tests);

// Text safe to show on a terminal or put in XML: control bytes and non-ASCII bytes become '?'
// (tabs stay; newlines stay when keep_newlines).
std::string plain_text(std::string_view s, bool keep_newlines = false);

// One machine's report as `certify fleet` read it: the document when it is one of ours, else
// what is wrong with the file. `html` is the machine's own HTML report beside the JSON file
// (the name the document records, or the JSON file's with .html), "" when there is none.
struct FleetReport {
    std::string path;
    std::string problem;  // "" when `doc` is a report of this format
    nlohmann::ordered_json doc;
    std::string html;
};

// Reads the text of the report at `path` (a file name only used to find the HTML beside it and
// to name the machine when the document cannot be read).
FleetReport read_fleet_report(const std::string& path, std::string_view text);

// JUnit XML with one testsuite per report (a report that could not be read is a testsuite with
// one testcase in error), and the fleet's HTML page; `page_dir` is the folder the page is
// written to, for the links to each machine's own report.
std::string fleet_junit(const std::vector<FleetReport>& reports);
std::string fleet_html(const std::vector<FleetReport>& reports, const std::string& page_dir);

// "host: FAIL" (or "path: cannot read it: why") for the terminal.
std::string fleet_line(const FleetReport& report);

// 0 when every machine passed (or was stopped by its person), 1 otherwise.
int fleet_exit_status(const std::vector<FleetReport>& reports);

}  // namespace certify
