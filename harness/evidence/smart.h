// A disk's own word on its health: smartctl's JSON output (`smartctl --json=c -x DEV`) read into
// a SmartReport. The reader takes any text (the output comes from a tool and a drive certify does
// not control): a document that is not smartctl's, or tells of no SMART data, is "not available"
// with the reason smartctl gave.
#pragma once

#include <string>
#include <string_view>

#include "evidence/findings.h"

namespace certify {

// The report of one smartctl run from its standard output and exit status.
SmartReport parse_smartctl_json(std::string_view text, int exit_status);

// smartctl's path in the system's folders, "" when it is not installed.
std::string find_smartctl();

// Runs `smartctl --json=c -x NODE` (no shell, standard input from /dev/null, at most `seconds`
// long: a drive that hangs is given up on) and reads its output.
SmartReport smart_report(const std::string& smartctl, const std::string& node, int seconds = 60);

// One line for a person: "Samsung SSD 860 (S3Z9NB0K, firmware RVT04B6Q): PASSED, 31 C,
// reallocated 0, pending 0, CRC errors 0", or "not available (reason)".
std::string smart_text(const SmartReport& r);

}  // namespace certify
