/*
 * Turns readings taken before and after a run into verdicts: phrases for what failed, phrases for
 * what only deserves a look, and a yes or no for one test. The error counters are judged by
 * growth, so damage already counted before the run is not reported as new.
 */
#include "evidence/findings.h"

#include <algorithm>

namespace certify {

namespace {

// The empty string means nothing to report and callers skip it. Readings of 0 then 8 give a
// phrase; 8 then 8, or a missing reading, give none.
std::string grew(const std::string& disk, const char* what, const std::optional<long long>& before,
                 const std::optional<long long>& after) {
    if (!before || !after || *after <= *before) return "";
    return disk + ": " + what + " grew from " + std::to_string(*before) + " to " +
           std::to_string(*after) + " during the run";
}

}  // namespace

std::vector<std::string> DiskHealth::failures() const {
    std::vector<std::string> out;
    // At most one verdict phrase results: the earlier verdict is consulted only when the later one
    // is missing or passing.
    if (after.available && after.passed && !*after.passed)
        out.push_back(name + ": the drive's health verdict is FAILED");
    else if (before.available && before.passed && !*before.passed)
        out.push_back(name + ": the drive's health verdict was FAILED before the run");
    for (auto s : {grew(name, "reallocated sectors", before.reallocated, after.reallocated),
                   grew(name, "pending sectors", before.pending, after.pending),
                   grew(name, "media errors", before.media_errors, after.media_errors)})
        if (!s.empty()) out.push_back(s);
    return out;
}

std::vector<std::string> DiskHealth::warnings() const {
    std::vector<std::string> out;
    if (auto s = grew(name, "CRC errors (the cable or the connector)", before.crc_errors,
                      after.crc_errors);
        !s.empty())
        out.push_back(s);
    if (after.percentage_used && *after.percentage_used >= 90)
        out.push_back(name + ": " + std::to_string(*after.percentage_used) +
                      "% of the drive's rated wear is used");
    return out;
}

double SensorSeries::max() const {
    // Starting from the first sample rather than 0 keeps a series below zero right: -5 and -3 give
    // -3.
    double m = samples.empty() ? 0 : samples.front().second;
    for (const auto& s : samples) m = std::max(m, s.second);
    return m;
}

bool TestEvidence::fails() const {
    if (!health_failures.empty() || uncorrected_memory > 0) return true;
    // Out-of-memory kills are added here because hardware_error() is false for them.
    return std::any_of(kernel.begin(), kernel.end(), [](const KernelEvent& e) {
        return e.hardware_error() || e.kind == KernelKind::oom_kill;
    });
}

}  // namespace certify
