/*
 * Supplies the pieces reports are put together from: escaped HTML, chart axes, number formats and
 * the wording for machines, errors and left-out passes. The json_ readers take a document that may
 * lack fields or hold the wrong type, and answer with a fallback instead of throwing; the machine
 * and error texts are built on them, so a damaged report still gives readable output. json_list
 * and json_object return references into the document they are given, or to a shared constant
 * empty value, so the document must outlive what they return. Nothing else is kept between calls.
 */
#include "parts.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>

#include "machine.h"
#include "report.h"

namespace certify {

// The format must hold exactly one conversion for a double. "%.2f" with 3.14159 gives "3.14"; a
// result longer than 63 characters is cut.
std::string fmt(const char* format, double v) {
    char out[64];
    std::snprintf(out, sizeof out, format, v);
    return out;
}

// Escapes both kinds of quote as well, so the result fits in an attribute and in text. It works
// character by character, so an ampersand it adds is not escaped again; text that was escaped
// before is, and "&lt;" becomes "&amp;lt;".
std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : plain_text(s, true)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Leaves the body open: the caller adds the content and the closing tags. The policy forbids
// scripts and loading anything, and allows only styles within the page, so a page must carry all
// it shows. The class names are the verdicts as banner writes them.
std::string page_head(const std::string& title) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "style-src 'unsafe-inline'\">\n<title>" +
           html_escape(title) +
           "</title>\n<style>\n"
           "body{font-family:sans-serif;margin:1.5em;color:#222}\n"
           "table{border-collapse:collapse;margin:.5em 0}\n"
           "td,th{border:1px solid #bbb;padding:.25em .6em;text-align:left;vertical-align:top}\n"
           "th{background:#eee}\n"
           ".PASS{background:#c8f0c8}.FAIL{background:#f6c4c4}.STOPPED{background:#f3e7b0}\n"
           ".banner{border:2px solid #888;border-radius:6px;padding:.6em 1em;margin:0 0 1em}\n"
           ".banner .verdict{font-size:2.4em;font-weight:bold;margin:0}\n"
           ".banner.PASS{border-color:#2a8a2a}.banner.FAIL{border-color:#b22}"
           ".banner.STOPPED{border-color:#a80}\n"
           ".banner ul{margin:.4em 0 0;padding-left:1.2em}\n"
           "table.identity th{background:#f4f4f4;font-weight:normal;color:#555}\n"
           "svg text{font-size:11px;font-family:sans-serif}\n"
           "pre{background:#f6f6f6;padding:.5em;font-size:11px;max-height:20em;overflow:auto}\n"
           ".none{color:#777}\n</style>\n</head>\n<body>\n";
}

// The verdict is both the text shown and a CSS class. One that page_head has no style for still
// shows, only without a colour. An empty `why` leaves the list out.
std::string banner(const std::string& verdict, const std::string& line,
                   const std::vector<std::string>& why) {
    std::string v = html_escape(verdict);
    std::string out = "<section id=\"verdict\" class=\"banner " + v + "\">\n<p class=\"verdict\">" +
                      v + "</p>\n<p>" + html_escape(line) + "</p>\n";
    if (!why.empty()) {
        out += "<ul class=\"why\">\n";
        for (const auto& w : why) out += "<li>" + html_escape(w) + "</li>\n";
        out += "</ul>\n";
    }
    return out + "</section>\n";
}

// An axis from 0 to a round number at or above `max`. For a maximum of 95 and 6 wanted ticks, 95 /
// 6 = 15.8 gives a power of 10; step 10 would need 10 intervals, step 20 needs 5, so the ticks run
// 0, 20 up to 100.
Axis round_axis(double max, int wanted) {
    Axis a;
    // Written as "not greater than" so that NaN is caught along with zero and negative values.
    // Each of them gets an axis up to 1, as the logarithm below needs a positive, finite number.
    if (!(max > 0) || !std::isfinite(max)) max = 1;
    wanted = std::max(1, wanted);
    double power = std::pow(10, std::floor(std::log10(max / wanted)));
    // The finest round step that needs at most one tick more than wanted.
    double step = power;
    // The last factor is certain to fit, since max / wanted is below ten times the power, so the
    // loop ends with a usable step.
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * power;
        if (std::ceil(max / step - 1e-9) <= wanted + 1) break;
    }
    a.step = step;
    // The small tolerance keeps rounding from adding an interval: a quotient of 3.0000000000000004
    // counts as 3, not 4.
    int n = static_cast<int>(std::ceil(max / step - 1e-9));
    a.top = n * step;
    // As many decimals as the step needs to be told apart: 0.5 needs 1, 0.05 needs 2, and steps
    // from 1 up need none.
    a.decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    // Multiplied instead of added up, so rounding errors do not grow along the axis.
    for (int k = 0; k <= n; k++) a.ticks.push_back(k * step);
    return a;
}

std::string tick_label(const Axis& axis, double v) {
    char out[48];
    std::snprintf(out, sizeof out, "%.*f", axis.decimals, v);
    return out;
}

// The limits are exclusive: exactly 600 seconds stays in the default unit and exactly 3 hours is
// shown in minutes. A span of 7200 seconds becomes 120 minutes with a tick every 20.
TimeAxis time_axis(double span_seconds) {
    TimeAxis t;
    if (span_seconds > 3 * 3600) {
        t.per_unit = 3600;
        t.unit = "h";
    } else if (span_seconds > 600) {
        t.per_unit = 60;
        t.unit = "min";
    }
    t.axis = round_axis(span_seconds / t.per_unit, 6);
    return t;
}

// The fallback is turned into a std::string, so it must not be a null pointer.
std::string json_text(const ordered_json& j, const char* key, const char* fallback) {
    if (!j.is_object()) return fallback;
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

double json_number(const ordered_json& j, const char* key, double fallback) {
    if (!j.is_object()) return fallback;
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return fallback;
    // Beyond 2^53 a number is no count, size or time of a run, and no integer type holds every
    // such value: it is an unreadable field, like one of the wrong type.
    double v = it->get<double>();
    return std::isfinite(v) && std::fabs(v) <= 9007199254740992.0 ? v : fallback;
}

// A fraction is cut towards zero, so 25.7 gives 25. What does not fit a long gives the fallback.
long json_count(const ordered_json& j, const char* key, long fallback) {
    if (!j.is_object()) return fallback;
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return fallback;
    if (it->is_number_integer()) {
        // The parser stores whole numbers without a minus as unsigned, so they may exceed LONG_MAX
        // and must be compared before the cast; a signed one fits as it is.
        if (it->is_number_unsigned())
            return it->get<unsigned long long>() <= static_cast<unsigned long long>(LONG_MAX)
                       ? static_cast<long>(it->get<unsigned long long>())
                       : fallback;
        return static_cast<long>(it->get<long long>());
    }
    double v = it->get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    return std::isfinite(v) && v > -9.2e18 && v < 9.2e18 ? static_cast<long>(v) : fallback;
}

// A number beyond the range of int gives the fallback instead of being cut to some other number.
int json_int(const ordered_json& j, const char* key, int fallback) {
    long v = json_count(j, key, fallback);
    return v >= INT_MIN && v <= INT_MAX ? static_cast<int>(v) : fallback;
}

// Only a JSON true counts; 1 or "true" reads as false.
bool json_flag(const ordered_json& j, const char* key) {
    if (!j.is_object()) return false;
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

const ordered_json& json_list(const ordered_json& j, const char* key) {
    // Static, so the reference returned for a missing list stays valid after the call and a loop
    // over it simply does nothing.
    static const ordered_json empty = ordered_json::array();
    if (!j.is_object()) return empty;
    auto it = j.find(key);
    return it != j.end() && it->is_array() ? *it : empty;
}

// The empty object for a missing key lets calls be nested, as for "dmi" inside "machine", without
// a test at each level.
const ordered_json& json_object(const ordered_json& j, const char* key) {
    static const ordered_json empty = ordered_json::object();
    if (!j.is_object()) return empty;
    auto it = j.find(key);
    return it != j.end() && it->is_object() ? *it : empty;
}

namespace {

std::string or_unknown(const std::string& s, const char* what = "not readable") {
    return s.empty() ? std::string("(") + what + ")" : s;
}

// "8 cores"; a field that is missing, negative, fractional or out of range is "cores not
// readable", never a number it does not say.
std::string count_text(const ordered_json& m, const char* key, const char* one, const char* many) {
    // The fallback of -1 marks a missing or mistyped field, so a count of 0 is still shown as 0.
    // json_number passes nothing above 2^53, which a 64-bit long holds.
    double v = json_number(m, key, -1);
    if (v < 0 || v != std::floor(v)) return std::string(many) + " not readable";
    long n = static_cast<long>(v);
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string cpu_counts(const ordered_json& m) {
    return count_text(m, "physical_cpus", "core", "cores") + ", " +
           count_text(m, "logical_cpus", "logical processor", "logical processors");
}

std::string memory_text(const ordered_json& m) {
    double v = json_number(m, "memory_bytes", -1);
    if (v < 0) return "memory not readable";
    return iec_size(static_cast<unsigned long long>(v));
}

}  // namespace

// Gives only the table rows; the caller writes the table around them.
std::string machine_rows(const ordered_json& doc) {
    const auto& m = json_object(doc, "machine");
    const auto& dmi = json_object(m, "dmi");
    std::string disks;
    for (const auto& d : json_list(m, "disks")) {
        std::string model = json_text(d, "vendor");
        std::string own = json_text(d, "model");
        // The space goes in only when both vendor and model are known, so neither alone has a
        // stray blank.
        model += (model.empty() || own.empty() ? "" : " ") + own;
        // A negative size is raised to 0 before the cast to unsigned, which would turn it into a
        // huge number.
        disks += "<li>" + html_escape(json_text(d, "name")) + ": " +
                 html_escape(or_unknown(model, "no model")) + ", " +
                 html_escape(iec_size(
                     static_cast<unsigned long long>(std::max(0L, json_count(d, "size_bytes"))))) +
                 (json_flag(d, "removable") ? ", removable" : "") + "</li>";
    }
    // `html` marks a value that is already markup. The disk list is escaped piece by piece as it
    // is built, and escaping it again would show its tags as text.
    struct Row {
        const char* id;
        const char* name;
        std::string value;
        bool html;
    } rows[] = {
        {"hostname", "host name", json_text(m, "hostname", json_text(doc, "host").c_str()), false},
        {"cpu", "processor", or_unknown(json_text(m, "cpu_model")), false},
        {"cpus", "processor count", cpu_counts(m), false},
        {"memory", "memory", memory_text(m), false},
        {"kernel", "kernel", or_unknown(json_text(m, "kernel")), false},
        {"vendor", "vendor", or_unknown(json_text(dmi, "vendor")), false},
        {"product", "product", or_unknown(json_text(dmi, "product")), false},
        {"serial", "serial number", or_unknown(json_text(dmi, "serial")), false},
        {"disks", "disks", disks.empty() ? "(none found)" : "<ul>" + disks + "</ul>", true},
        {"suite", "suite version", json_text(doc, "suite_version"), false},
    };
    std::string out;
    for (const auto& r : rows)
        out += std::string("<tr id=\"machine-") + r.id + "\"><th>" + r.name + "</th><td>" +
               (r.html ? r.value : html_escape(r.value)) + "</td></tr>\n";
    return out;
}

// Plain text, not escaped; the caller does that for the format it writes.
std::string machine_line(const ordered_json& doc) {
    const auto& m = json_object(doc, "machine");
    return or_unknown(json_text(m, "cpu_model"), "processor not readable") + ", " + cpu_counts(m) +
           ", " + memory_text(m);
}

// Joins lines with the same text, in the order each text first appears. `children` and
// `iterations` get one entry per occurrence, repeats included, so their entries match by position.
// `last` is the time of the last one in the list, which relies on the lines being in log order.
std::vector<CollapsedLine> collapse_error_lines(const ordered_json& test) {
    std::vector<CollapsedLine> out;
    std::map<std::string, size_t> at;
    for (const auto& e : json_list(test, "error_lines")) {
        std::string text = json_text(e, "text");
        long elapsed = json_count(e, "elapsed");
        // The map holds positions, not pointers, because the vector may move its elements as it
        // grows. The size is taken before the push, so it is the position of the new entry.
        auto [it, fresh] = at.try_emplace(text, out.size());
        if (fresh) out.push_back({text, 0, elapsed, elapsed, {}, {}});
        auto& c = out[it->second];
        c.count++;
        c.last = elapsed;
        c.children.push_back(json_int(e, "child"));
        c.iterations.push_back(json_int(e, "iteration"));
    }
    return out;
}

// Names only the counts above zero and returns an empty text when there are none. For 2, 1 and 1
// it gives "2 passes of under a second, 1 failed pass and 1 pass cut by a stop".
std::string left_out_text(long untimed, long failed, long stopped) {
    std::vector<std::string> parts;
    auto passes = [](long n, const char* one, const char* many) {
        return std::to_string(n) + (n == 1 ? one : many);
    };
    if (untimed > 0) parts.push_back(passes(untimed, " pass", " passes") + " of under a second");
    if (failed > 0) parts.push_back(passes(failed, " failed pass", " failed passes"));
    if (stopped > 0) parts.push_back(passes(stopped, " pass", " passes") + " cut by a stop");
    std::string out;
    for (size_t i = 0; i < parts.size(); i++)
        out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return out;
}

// Takes a copy, so the caller's list keeps its order. The sort must come first, as std::unique
// drops only repeats that stand side by side.
std::string ranges_of(std::vector<int> numbers) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return number_ranges(numbers);
}

// A negative time becomes "0.000", and so does NaN, because std::max returns its first argument
// when the comparison fails. 12.3456 gives "12.346".
std::string junit_seconds(double seconds) {
    char out[48];
    std::snprintf(out, sizeof out, "%.3f", std::max(0.0, seconds));
    return out;
}

}  // namespace certify
