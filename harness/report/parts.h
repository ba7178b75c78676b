// Pieces the report writers share. Every report but the JSON is written from the run's JSON
// document (run_document), so a page or a JUnit file built by `certify fleet` from a machine's
// JSON says what that machine's own would. Documents may come from other machines: every read
// of one goes through the safe accessors below, which take a value of the wrong type or a
// missing one for the fallback.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace certify {

using nlohmann::ordered_json;

// "2026-12-20T23:46:46+01:00": a moment of the machine's local time with its offset.
std::string iso_time(long epoch_seconds);

// snprintf of one number.
std::string fmt(const char* format, double v);

std::string html_escape(std::string_view s);

// The page's head (title, styles, the policy that forbids every outside resource) up to <body>.
std::string page_head(const std::string& title);

// The verdict banner: the verdict in large letters, a line under it and the why lines.
std::string banner(const std::string& verdict, const std::string& line,
                   const std::vector<std::string>& why);

// Ticks of an axis from 0 to at least `max` at a round step (1, 2 or 5 times a power of ten),
// about `wanted` steps of them; `decimals` says how many a label needs.
struct Axis {
    double step = 1;
    double top = 1;  // the last tick, >= max
    int decimals = 0;
    std::vector<double> ticks;
};
Axis round_axis(double max, int wanted = 5);
std::string tick_label(const Axis& axis, double v);

// A time span's axis in the unit that reads best for it: seconds, minutes or hours.
struct TimeAxis {
    Axis axis;               // in `unit`
    double per_unit = 1;     // seconds per unit
    const char* unit = "s";  // "s", "min", "h"
};
TimeAxis time_axis(double span_seconds);

// One chart per unit of a test's measured figures per iteration (a point per process and
// iteration, a line through each iteration's median), or a note that nothing was measured.
std::string figure_charts(const ordered_json& test);

// The run's timeline: a row per test, its iterations as bands, its error lines as marks, with
// its title and legend.
std::string timeline(const ordered_json& doc);

// Safe reads of a document.
std::string json_text(const ordered_json& j, const char* key, const char* fallback = "");
// A number beyond 2^53 (or not finite) is read as the fallback.
double json_number(const ordered_json& j, const char* key, double fallback = 0);
bool json_flag(const ordered_json& j, const char* key);  // true only for a true boolean
// A whole number (a fraction cut towards zero), or `fallback` when it is missing, not a number
// or beyond what the count can hold: a document from elsewhere may say 1e300 cores, which is no
// count at all, and converting it would be undefined.
long json_count(const ordered_json& j, const char* key, long fallback = 0);
int json_int(const ordered_json& j, const char* key, int fallback = 0);
const ordered_json& json_list(const ordered_json& j, const char* key);
const ordered_json& json_object(const ordered_json& j, const char* key);

// The machine's identity from a document, as rows of a two-column table.
std::string machine_rows(const ordered_json& doc);
// "AMD EPYC, 8 cores, 16 processors, 32 GB" for a line of the fleet page.
std::string machine_line(const ordered_json& doc);

// A test's error lines with the same text once each, in the order they first came.
struct CollapsedLine {
    std::string text;
    int count = 0;
    long first = 0, last = 0;  // seconds since the start
    std::vector<int> children;
    std::vector<int> iterations;
};
std::vector<CollapsedLine> collapse_error_lines(const ordered_json& test);

// What was left out of a figure's statistics and charts: "1 pass of under a second, 2 failed
// passes and 1 pass cut by a stop"; "" when nothing was.
std::string left_out_text(long untimed, long failed, long stopped);

// "1-3, 7" of a list of numbers (sorted, each once).
std::string ranges_of(std::vector<int> numbers);

// Seconds with milliseconds, as JUnit takes them: "65.100".
std::string junit_seconds(double seconds);

}  // namespace certify
