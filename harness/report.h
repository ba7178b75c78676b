// The reports of a finished run: the summary table for the terminal, one JSON document, JUnit
// XML (one testcase per program, its error lines in the failure) and one self-contained HTML
// page (charts and timeline drawn as inline SVG; no script, no outside resource).
#pragma once

#include <string>

#include "run.h"

namespace certify {

std::string summary_table(const RunResult& run);
std::string to_json(const RunResult& run);
std::string to_junit(const RunResult& run);
std::string to_html(const RunResult& run);

// Text safe to show on a terminal or put in XML: control bytes and non-ASCII bytes become '?'
// (tabs stay; newlines stay when keep_newlines).
std::string plain_text(std::string_view s, bool keep_newlines = false);

}  // namespace certify
