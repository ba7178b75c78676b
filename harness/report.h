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
#include "run.h"

namespace certify {

// The version of the JSON document's shape; a reader takes documents of the same version.
constexpr int kReportSchemaVersion = 1;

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

}  // namespace certify
