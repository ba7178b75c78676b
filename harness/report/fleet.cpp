// `certify fleet`: many machines' runs as one page (a row per run, its figures set beside the
// fleet's), one JUnit file (a testsuite per run) and one JSON document. Each run is named by its
// machine's inventory host when the caller gave one, and told apart from other runs of the same
// host by its run name and start time.
#include "fleet.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "parts.h"
#include "report/evidence.h"
#include "report.h"

namespace certify {

namespace {

namespace fs = std::filesystem;

// A relative link from the page's folder to `target`, each byte outside the safe set escaped.
std::string link_to(const std::string& target, const std::string& page_dir) {
    // weakly_canonical reports failure through ec and returns an empty path, so a path that cannot
    // be resolved does not throw here. An empty page_dir stands for the current directory.
    std::error_code ec;
    fs::path base = fs::weakly_canonical(fs::absolute(page_dir.empty() ? "." : page_dir), ec);
    fs::path to = fs::weakly_canonical(fs::absolute(target), ec);
    // lexically_relative compares path text without looking at the disk, which is why both sides
    // are made absolute and canonical first. A page in /srv/out and a target /srv/runs/a b.html
    // give ../runs/a b.html, written out as ../runs/a%20b.html. Paths with no common root give an
    // empty result, and the target's full path is used instead.
    fs::path rel = to.lexically_relative(base);
    std::string text = rel.empty() ? to.string() : rel.string();
    std::string out;
    // The loop variable has to be unsigned: with a signed char, a byte above 0x7F would be
    // sign-extended and print as more than two hex digits.
    for (unsigned char c : text) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '-' || c == '_' || c == '~';
        if (safe) {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating null.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// An empty problem is the one sign that r.doc holds a report. The unreachable flag does not decide
// it, so callers that care about both test both.
bool readable(const FleetReport& r) {
    return r.problem.empty();
}

// Builds the reasons in order of preference. An unreadable run gets exactly one line and its
// document is not consulted; a readable one gets its own "why" strings, then a note on an
// unrecognised verdict, and only if the list is still empty, the failed tests.
std::vector<std::string> machine_why(const FleetReport& r) {
    std::vector<std::string> out;
    if (!readable(r)) {
        if (r.unreachable)
            out.push_back("did not answer; last heard from " + r.last_seen);
        else
            out.push_back("cannot read " + r.path + ": " + r.problem);
        return out;
    }
    // Entries that are not strings are skipped, because get<std::string>() throws on other types.
    for (const auto& w : json_list(r.doc, "why"))
        if (w.is_string()) out.push_back(w.get<std::string>());
    std::string said = json_text(r.doc, "verdict");
    if (machine_verdict(r) == "UNKNOWN")
        out.push_back("the report's verdict \"" + said + "\" is none certify knows");
    // A document that says FAIL without saying why still names the tests that failed.
    if (out.empty() && machine_verdict(r) == "FAIL")
        for (const auto& t : json_list(r.doc, "tests"))
            if (json_text(t, "verdict") == "FAIL")
                out.push_back(json_text(t, "name") + ": FAIL: " + json_text(t, "how_stopped"));
    return out;
}

// Called for unreadable runs too, by the page and by the JSON, so the lookups have to cope with a
// document that has no machine or dmi object.
std::string serial_of(const FleetReport& r) {
    return json_text(json_object(json_object(r.doc, "machine"), "dmi"), "serial");
}

// Takes a copy because it sorts. The list must not be empty: n = 0 would index before the start,
// and fleet_figures calls it only with two values or more. An even count averages the middle pair,
// so 10, 12, 20, 30 gives (12 + 20) / 2 = 16.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each run's count of figures whose median is measured, by test and label.
struct FigureKey {
    std::string test, label;
    // Serves both the map over the fleet and the set kept per run. Two figures are the same when
    // test and label both match; the unit takes no part.
    bool operator<(const FigureKey& o) const {
        return std::tie(test, label) < std::tie(o.test, o.label);
    }
};

// Maps a test's verdict to a CSS class, and anything unrecognised to UNKNOWN, so free text from a
// report does not reach the class attribute. The pointer may point into v's own buffer, so the
// caller's string has to outlive its use.
const char* test_verdict_class(const std::string& v) {
    return v == "PASS" || v == "FAIL" || v == "STOPPED" || v == "HUNG" ? v.c_str() : "UNKNOWN";
}

// index is the run's position in the reports list, the same number fleet_figures stored in each
// entry's machine field. A run without a shared figure leaves the cell empty.
void row_figures(std::ostringstream& os, size_t index, const std::vector<FleetFigure>& figures) {
    for (const auto& f : figures)
        for (const auto& m : f.machines) {
            if (m.machine != index) continue;
            os << "<span class=\"figure" << (m.outlier ? " outlier" : "") << "\">"
               << html_escape(f.test + " " + f.label) << " " << fmt("%.2f", m.median) << " ("
               << fmt("%.2f", m.ratio) << "&times;)" << (m.outlier ? " outlier" : "")
               << "</span><br>";
        }
}

// suite must be the name at the same index in row_names, since it becomes the row's id. Text taken
// from reports is escaped on the way in; the two fleet_ helpers return markup and are written as
// they are.
void machine_row(std::ostringstream& os, const FleetReport& r, size_t index,
                 const std::string& suite, const std::vector<FleetFigure>& figures,
                 const std::string& page_dir) {
    std::string verdict = html_escape(machine_verdict(r));
    std::string name = html_escape(machine_name(r));
    // One outlying figure is enough to mark the run's name cell; row_figures then marks the
    // particular figure.
    bool outlier = false;
    for (const auto& f : figures)
        for (const auto& m : f.machines) outlier = outlier || (m.machine == index && m.outlier);
    os << "<tr class=\"machine\" id=\"" << html_escape(suite) << "\"><td"
       << (outlier ? " class=\"outlier\"" : "") << ">";
    if (!r.html.empty())
        os << "<a href=\"" << html_escape(link_to(r.html, page_dir)) << "\">" << name << "</a>";
    else
        os << name << "<br><span class=\"none\">(no HTML report beside its JSON)</span>";
    os << "</td><td>";
    if (!r.run.empty()) os << html_escape(r.run) << "<br>";
    if (readable(r))
        os << html_escape(json_text(r.doc, "started")) << "<br>"
           << html_escape(json_text(json_object(r.doc, "plan"), "time")) << ", "
           << html_escape(json_text(json_object(r.doc, "plan"), "mode"));
    os << "</td><td class=\"" << verdict << "\">" << verdict << "</td><td><ul class=\"why\">";
    for (const auto& w : machine_why(r)) os << "<li>" << html_escape(w) << "</li>";
    os << "</ul></td><td>" << html_escape(serial_of(r)) << "</td><td>";
    if (readable(r)) {
        const auto& dmi = json_object(json_object(r.doc, "machine"), "dmi");
        os << html_escape(machine_line(r.doc));
        // Either key is left out when empty, so no bare label is printed.
        for (const char* key : {"vendor", "product"})
            if (!json_text(dmi, key).empty())
                os << "<br>" << key << ": " << html_escape(json_text(dmi, key));
        os << "<br>host name: " << html_escape(json_text(r.doc, "host"))
           << "<br>kernel: " << html_escape(json_text(json_object(r.doc, "machine"), "kernel"))
           << "<br>suite " << html_escape(json_text(r.doc, "suite_version"))
           << fleet_identity_lines(r.doc);
    }
    os << "</td><td>";
    // Not guarded by readable(): a document without a "tests" list simply yields no lines.
    for (const auto& t : json_list(r.doc, "tests")) {
        std::string v = json_text(t, "verdict");
        os << html_escape(json_text(t, "name")) << " <span class=\"" << test_verdict_class(v)
           << "\">" << html_escape(v) << "</span><br>";
    }
    os << "</td><td class=\"evidence\">" << (readable(r) ? fleet_evidence_cell(r.doc) : "");
    os << "</td><td>";
    row_figures(os, index, figures);
    os << "</td></tr>\n";
}

// The page's name of each run: its testsuite's, without "certify.".
std::vector<std::string> row_names(const std::vector<FleetReport>& reports) {
    auto names = suite_names(reports);
    // The cut is in range because suite_names starts every name with this prefix. Removing the
    // same prefix from all of them keeps distinct names distinct.
    for (auto& n : names) n = n.substr(std::string("certify.").size());
    return names;
}

// suites is indexed by each entry's machine field, so it must come from the same reports list, in
// the same order, as figures.
void figures_table(std::ostringstream& os, const std::vector<FleetFigure>& figures,
                   const std::vector<std::string>& suites) {
    os << "<h2>Figures across the fleet</h2>\n";
    if (figures.empty()) {
        os << "<p class=\"none\">No figure was measured on two machines or more.</p>\n";
        return;
    }
    os << "<p>Each machine's median of a figure against the fleet's median of those; below "
       << fmt("%.1f", kSlowRatio) << "&times; (above " << fmt("%.1f", kFastRatio)
       << "&times; where lower is better) is marked.</p>\n"
          "<table id=\"figures\">\n<tr><th>test</th><th>figure</th><th>machines</th>"
          "<th>fleet median</th><th>lowest</th><th>highest</th><th>marked</th></tr>\n";
    for (const auto& f : figures) {
        // Dereferencing both ends is sound because fleet_figures drops any figure with fewer than
        // two machines. Lowest and highest go by ratio, not by merit: where lower is better, the
        // highest ratio is the slowest machine.
        auto [lo, hi] = std::minmax_element(
            f.machines.begin(), f.machines.end(),
            [](const FigureRatio& a, const FigureRatio& b) { return a.ratio < b.ratio; });
        os << "<tr><td>" << html_escape(f.test) << "</td><td>" << html_escape(f.label)
           << (f.lower_is_better ? " (lower is better)" : "") << "</td><td>" << f.machines.size()
           << "</td><td>" << fmt("%.2f", f.fleet_median) << "</td><td>"
           << html_escape(suites[lo->machine]) << " " << fmt("%.2f", lo->ratio)
           << "&times;</td><td>" << html_escape(suites[hi->machine]) << " "
           << fmt("%.2f", hi->ratio) << "&times;</td><td>";
        for (const auto& m : f.machines)
            if (m.outlier)
                os << "<span class=\"outlier\">" << html_escape(suites[m.machine]) << " "
                   << fmt("%.2f", m.ratio) << "&times;</span><br>";
        os << "</td></tr>\n";
    }
    os << "</table>\n";
}

// Each run lands in exactly one of these, so they add up to the number of reports.
struct Counts {
    int passed = 0, failed = 0, stopped = 0, unknown = 0, unreachable = 0, unreadable = 0;
};

// The order of the tests matters. machine_verdict answers FAIL for an unreadable report as well,
// so the readable() check has to come before the FAIL branch or such runs would be counted as
// failed. HUNG counts as failed.
Counts count(const std::vector<FleetReport>& reports) {
    Counts c;
    for (const auto& r : reports) {
        std::string v = machine_verdict(r);
        if (v == "UNREACHABLE")
            c.unreachable++;
        else if (!readable(r))
            c.unreadable++;
        else if (v == "FAIL" || v == "HUNG")
            c.failed++;
        else if (v == "STOPPED")
            c.stopped++;
        else if (v == "PASS")
            c.passed++;
        else
            c.unknown++;
    }
    return c;
}

// One bad run outweighs any number of stopped ones, and a stopped run outweighs passes. Outlying
// figures have no say here. fleet_exit_status tests the same four counts, so a change to one
// belongs in both.
std::string fleet_verdict(const Counts& c) {
    if (c.failed || c.unreadable || c.unreachable || c.unknown) return "FAIL";
    return c.stopped ? "STOPPED" : "PASS";
}

// Passed and failed are printed even at zero, the other counts only when they occur. Four runs
// with two passed, one stopped and one silent give "4 machines: 2 passed, 0 failed, 1 stopped by
// their person, 1 did not answer".
std::string count_line(const Counts& c, size_t n) {
    std::string line = std::to_string(n) + (n == 1 ? " machine: " : " machines: ") +
                       std::to_string(c.passed) + " passed, " + std::to_string(c.failed) +
                       " failed";
    if (c.stopped) line += ", " + std::to_string(c.stopped) + " stopped by their person";
    if (c.unknown) line += ", " + std::to_string(c.unknown) + " of a verdict certify does not know";
    if (c.unreachable) line += ", " + std::to_string(c.unreachable) + " did not answer";
    if (c.unreadable) line += ", " + std::to_string(c.unreadable) + " without a readable report";
    return line;
}

}  // namespace

// The unreachable flag matters only when there is no readable document; a run that has one is
// judged by it. The comparison is exact, so "pass" in lower case comes out as UNKNOWN.
std::string machine_verdict(const FleetReport& r) {
    if (!readable(r)) return r.unreachable ? "UNREACHABLE" : "FAIL";
    std::string v = json_text(r.doc, "verdict");
    if (v == "PASS" || v == "FAIL" || v == "STOPPED" || v == "HUNG") return v;
    return "UNKNOWN";
}

// The caller's host wins over the one the document gives, and "unknown" stands in when both are
// empty. The result is raw text, so callers escape or clean it for their own output.
std::string machine_name(const FleetReport& r) {
    if (!r.host.empty()) return r.host;
    std::string host = readable(r) ? json_text(r.doc, "host") : "";
    return host.empty() ? "unknown" : host;
}

// An explicit boolean settles the direction. Without one it is inferred from the unit: the four
// time units listed count as lower is better, and any other unit as higher is better.
bool lower_is_better(const ordered_json& statistics) {
    auto it = statistics.find("lower_is_better");
    if (it != statistics.end() && it->is_boolean()) return it->get<bool>();
    std::string unit = json_text(statistics, "unit");
    return unit == "s" || unit == "seconds" || unit == "ms" || unit == "us";
}

// Works in two passes: the first gathers each run's median under its test and label, the second
// computes the fleet's median, ratios and marks, which need all the runs. The order vector keeps
// figures in the order first met, since the map would sort them by name.
std::vector<FleetFigure> fleet_figures(const std::vector<FleetReport>& reports) {
    std::map<FigureKey, FleetFigure> by_key;
    std::vector<FigureKey> order;
    for (size_t i = 0; i < reports.size(); i++) {
        if (!readable(reports[i])) continue;
        std::set<FigureKey> seen;  // a figure counted once per run
        for (const auto& t : json_list(reports[i].doc, "tests"))
            for (const auto& st : json_list(t, "figures")) {
                // The default of -1 makes a missing median fail the check below, and writing that
                // check as !(median > 0) rejects NaN too. Only positive medians get through, which
                // keeps the later division by the fleet's median away from zero.
                double median = json_number(st, "median", -1);
                if (json_number(st, "count") <= 0 || !(median > 0)) continue;
                FigureKey key{json_text(t, "name"), json_text(st, "label")};
                if (!seen.insert(key).second) continue;
                // The first run that has the figure sets its unit and direction for the whole
                // fleet; later runs add only their median.
                auto [it, fresh] = by_key.try_emplace(key);
                if (fresh) {
                    order.push_back(key);
                    it->second.test = key.test;
                    it->second.label = key.label;
                    it->second.unit = json_text(st, "unit");
                    it->second.lower_is_better = lower_is_better(st);
                }
                // Ratio and outlier are placeholders until the second pass fills them in.
                it->second.machines.push_back({i, median, 0, false});
            }
    }
    std::vector<FleetFigure> out;
    for (const auto& key : order) {
        // Moving out of the map is fine because each key appears once in order, so no entry is
        // read again.
        FleetFigure f = std::move(by_key[key]);
        if (f.machines.size() < 2) continue;  // nothing to set it beside
        std::vector<double> medians;
        for (const auto& m : f.machines) medians.push_back(m.median);
        // The median includes the machine being judged. With two machines at 80 and 120 it is 100,
        // and the ratios are 0.8 and 1.2.
        f.fleet_median = median_of(medians);
        for (auto& m : f.machines) {
            m.ratio = m.median / f.fleet_median;
            // Both comparisons are strict, so a ratio exactly on the limit is not marked. Only the
            // slow side is marked: a machine much faster than the fleet is left alone.
            m.outlier = f.lower_is_better ? m.ratio > kFastRatio : m.ratio < kSlowRatio;
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Starts from the host alone and lengthens only the names that clash, in up to three rounds: run
// name, start time, then position in the list. A host that appears once therefore keeps its short
// name.
std::vector<std::string> suite_names(const std::vector<FleetReport>& reports) {
    auto stamp = [](const FleetReport& r) {
        std::string digits;
        for (char c : json_text(r.doc, "started"))
            if ((c >= '0' && c <= '9') || c == 'T') digits += c;
        // Keeps the date and time to the second; fractions and anything after them are cut off. A
        // report without a start time gives an empty stamp, and its round adds nothing.
        return digits.substr(0, 15);  // 20270102T105351
    };
    std::vector<std::string> names;
    for (const auto& r : reports) names.push_back("certify." + plain_text(machine_name(r)));
    // Looks at names as they stand at the moment of the call, so each round sees what the earlier
    // ones added.
    auto clashes = [&names](size_t i) {
        return std::count(names.begin(), names.end(), names[i]) > 1;
    };
    std::vector<std::function<std::string(size_t)>> more = {
        [&](size_t i) { return reports[i].run.empty() ? "" : "." + plain_text(reports[i].run); },
        [&](size_t i) {
            std::string s = stamp(reports[i]);
            return s.empty() ? "" : "." + s;
        },
        [&](size_t i) { return "." + std::to_string(i + 1); },
    };
    for (const auto& add : more) {
        // All clashes are collected before any name changes. Were they renamed on the spot, the
        // first of two equal names would become unique and leave the second looking unique as
        // well, without its suffix. Two runs r1 and r2 of host a become certify.a.r1 and
        // certify.a.r2.
        std::vector<size_t> clashing;
        for (size_t i = 0; i < names.size(); i++)
            if (clashes(i)) clashing.push_back(i);
        for (size_t i : clashing) names[i] += add(i);
    }
    return names;
}

std::string fleet_line(const FleetReport& r) {
    if (r.unreachable && !readable(r))
        return machine_name(r) + ": did not answer; last heard from " + r.last_seen;
    // Without a host from the caller, the path is what identifies the report in the message.
    if (!readable(r))
        return (r.host.empty() ? r.path + ": cannot read it: "
                               : r.host + ": cannot read " + r.path + ": ") +
               r.problem;
    std::string v = machine_verdict(r);
    if (v == "UNKNOWN") v += " (the report says \"" + json_text(r.doc, "verdict") + "\")";
    return machine_name(r) + (r.run.empty() ? "" : " (" + r.run + ")") + ": " + v;
}

// Gives 1 under the same conditions that make fleet_verdict say FAIL. Stopped runs alone give 1
// only when strict is set.
int fleet_exit_status(const std::vector<FleetReport>& reports, bool strict) {
    Counts c = count(reports);
    if (c.failed || c.unreadable || c.unreachable || c.unknown) return 1;
    return strict && c.stopped ? 1 : 0;
}

std::string fleet_html(const std::vector<FleetReport>& reports, const std::string& page_dir) {
    Counts c = count(reports);
    // The banner's reasons: first those of runs that neither passed nor were stopped, then every
    // outlying figure. Outliers are listed even under a PASS, because the verdict comes from the
    // counts alone.
    std::vector<std::string> why;
    for (const auto& r : reports) {
        std::string v = machine_verdict(r);
        if (v != "PASS" && v != "STOPPED")
            for (const auto& w : machine_why(r)) why.push_back(machine_name(r) + ": " + w);
    }
    auto figures = fleet_figures(reports);
    auto suites = row_names(reports);
    for (const auto& f : figures)
        for (const auto& m : f.machines)
            if (m.outlier)
                why.push_back(suites[m.machine] + ": " + f.test + " " + f.label + " " +
                              fmt("%.2f", m.median) + ", " + fmt("%.2f", m.ratio) +
                              "x the fleet's median " + fmt("%.2f", f.fleet_median));
    size_t n = reports.size();
    std::ostringstream os;
    os << page_head("certify fleet: " + std::to_string(n) + " machines");
    os << "<style>.UNKNOWN,.UNREACHABLE,.HUNG{background:#e4c4f6}"
          ".outlier{background:#ffd27a;font-weight:bold}</style>\n";
    os << banner(fleet_verdict(c), count_line(c, n), why);
    os << "<h1>certify: the fleet</h1>\n<table id=\"fleet\">\n<tr><th>machine</th><th>run</th>"
          "<th>verdict</th><th>why</th><th>serial number</th><th>identity</th><th>tests</th><th>kernel and health</th>"
          "<th>figures (&times; the fleet's median)</th></tr>\n";
    // reports, suites and the machine fields inside figures all share this index; sorting or
    // filtering one of them alone would attach figures to the wrong rows.
    for (size_t i = 0; i < n; i++) machine_row(os, reports[i], i, suites[i], figures, page_dir);
    os << "</table>\n";
    figures_table(os, figures, suites);
    os << "</body>\n</html>\n";
    return os.str();
}

// Carries the same verdict, counts, names and ratios as the page, since both are built from the
// same helpers. Numbers are written unrounded here, while the page shows two decimals.
std::string fleet_json(const std::vector<FleetReport>& reports) {
    Counts c = count(reports);
    auto figures = fleet_figures(reports);
    auto suites = row_names(reports);
    ordered_json doc;
    doc["format"] = "velk-certify-fleet";
    doc["schema_version"] = 1;
    doc["verdict"] = fleet_verdict(c);
    doc["counts"] = {{"machines", reports.size()}, {"passed", c.passed},
                     {"failed", c.failed},         {"stopped", c.stopped},
                     {"unknown", c.unknown},       {"unreachable", c.unreachable},
                     {"unreadable", c.unreadable}};
    doc["slow_ratio"] = kSlowRatio;
    doc["fast_ratio"] = kFastRatio;
    // ordered_json keeps its members in a vector, so adding a key to doc can move them and leave
    // this reference dangling. It is used only until doc["figures"] is added after the loop; a new
    // top-level key must not be inserted in between.
    auto& machines = doc["machines"] = ordered_json::array();
    for (size_t i = 0; i < reports.size(); i++) {
        const auto& r = reports[i];
        ordered_json m;
        m["name"] = plain_text(suites[i]);
        m["host"] = plain_text(machine_name(r));
        // A run without a name is written as null rather than as an empty string.
        m["run"] = r.run.empty() ? ordered_json() : ordered_json(plain_text(r.run));
        m["started"] = plain_text(json_text(r.doc, "started"));
        m["verdict"] = machine_verdict(r);
        m["serial"] = plain_text(serial_of(r));
        m["report"] = plain_text(r.path);
        m["why"] = ordered_json::array();
        for (const auto& w : machine_why(r)) m["why"].push_back(plain_text(w));
        m["unreachable"] = r.unreachable && !readable(r);
        // Follows the flag alone, so a run with a readable report can have last_seen filled in
        // while "unreachable" is false.
        m["last_seen"] = r.unreachable ? ordered_json(plain_text(r.last_seen)) : ordered_json();
        m["figures"] = ordered_json::array();
        for (const auto& f : figures)
            for (const auto& fm : f.machines)
                if (fm.machine == i)
                    m["figures"].push_back({{"test", plain_text(f.test)},
                                            {"label", plain_text(f.label)},
                                            {"median", fm.median},
                                            {"ratio", fm.ratio},
                                            {"outlier", fm.outlier}});
        machines.push_back(std::move(m));
    }
    auto& all = doc["figures"] = ordered_json::array();
    for (const auto& f : figures) {
        ordered_json j = {
            {"test", plain_text(f.test)},       {"label", plain_text(f.label)},
            {"unit", plain_text(f.unit)},       {"lower_is_better", f.lower_is_better},
            {"machines", f.machines.size()},    {"fleet_median", f.fleet_median},
            {"outliers", ordered_json::array()}};
        // Written the same way as each machine's "name" above, so a reader of the JSON can match
        // the two.
        for (const auto& m : f.machines)
            if (m.outlier) j["outliers"].push_back(plain_text(suites[m.machine]));
        all.push_back(std::move(j));
    }
    // Indents by one space. dump() throws if a string is not valid UTF-8.
    return doc.dump(1) + "\n";
}

}  // namespace certify
