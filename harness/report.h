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

#include "report/fleet.h"
#include "common.h"
#include "run.h"

namespace certify {

// The version of the JSON document's shape; a reader takes documents of the same version.
constexpr int kReportSchemaVersion = 2;

// The summary table, fitted to a terminal `width` columns wide (0: not a terminal, every cell whole
// on its line): a long "how it stopped" wraps in its column, figure, bad-block and why lines wrap
// with an indent, and a verdict is never broken.
std::string summary_table(const RunResult& run, size_t width = 0);

// The run's last line: "certify: FAIL, 3 tests: 1 failed, 2 passed, in 0:01:05; reports: r.json,
// r.html; logs: DIR", naming the reports `written`.
std::string closing_line(const RunResult& run, const ReportPaths& written);
std::string to_json(const RunResult& run);
std::string to_junit(const RunResult& run);
std::string to_html(const RunResult& run);

// The run's JSON document (what to_json prints).
nlohmann::ordered_json run_document(const RunResult& run);
// The document the pages are written from (JUnit, HTML): the same, but of a long run's
// iterations only those a page can draw (10,000 spread evenly, the first and the last among
// them); "iteration_count" tells how many there were.
nlohmann::ordered_json page_document(const RunResult& run);

// The run's JSON document, written piece by piece: its iterations are never held whole, so a run
// of millions of them is written in memory of a few of them. False when a piece could not be
// written.
bool write_json(const RunResult& run, const PieceWriter& write);

// The JUnit XML and the HTML page of a page document (page_document).
std::string junit_of_document(const nlohmann::ordered_json& doc);
std::string html_of_document(const nlohmann::ordered_json& doc);

// FAIL when a test failed, STOPPED when none failed and one was stopped by the person, PASS.
std::string run_verdict(const std::vector<TestRecord>& tests);

// The run's exit status under --strict: 1 also when a test was stopped before its time (STOPPED)
// or hung; `status` as it is otherwise.
int strict_exit_status(const std::vector<TestRecord>& tests, int status);

// Text safe to show on a terminal or put in XML: control bytes and non-ASCII bytes become '?'
// (tabs stay; newlines stay when keep_newlines).
std::string plain_text(std::string_view s, bool keep_newlines = false);

}  // namespace certify
