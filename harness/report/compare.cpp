// `certify compare OLD NEW`: two runs of one machine side by side. Figures are matched by test
// and label and compared by their medians; tests by name; bad blocks by test and block number.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "fleet.h"
#include "parts.h"
#include "report.h"

namespace certify {

namespace {

// `lower` says that a smaller median is the better one; it later decides which side of the
// threshold counts as a regression.
struct Stat {
    std::string unit;
    bool lower = false;
    double median = 0;
};

using FigureMap = std::map<std::pair<std::string, std::string>, Stat>;

// Collects the figures that can be compared, keyed by test and label. The map sorts its keys, so
// each newly inserted key is also appended to `order`, which keeps the sequence of the document.
// When a key comes twice, the first entry stays and `order` holds it once.
FigureMap figures_of(const ordered_json& doc,
                     std::vector<std::pair<std::string, std::string>>& order) {
    FigureMap out;
    for (const auto& t : json_list(doc, "tests"))
        for (const auto& st : json_list(t, "figures")) {
            // A missing median becomes -1 and is dropped together with zero and negative ones;
            // written as !(median > 0), the test turns NaN away too. compare_reports divides by
            // the old median, so only positive values may enter the map.
            double median = json_number(st, "median", -1);
            if (json_number(st, "count") <= 0 || !(median > 0)) continue;
            auto key = std::make_pair(json_text(t, "name"), json_text(st, "label"));
            if (out.try_emplace(key, Stat{json_text(st, "unit"), lower_is_better(st), median})
                    .second)
                order.push_back(key);
        }
    return out;
}

// Gathers the pairs of test and block from both lists of a test. A block named in the summary and
// again in the detailed list counts once, because the result is a set, which also orders the new
// blocks by test name and then by number. An entry without a block number is passed over, while
// block 0 is kept.
std::set<std::pair<std::string, long>> bad_blocks_of(const ordered_json& doc) {
    std::set<std::pair<std::string, long>> out;
    for (const auto& t : json_list(doc, "tests")) {
        std::string name = json_text(t, "name");
        for (const char* list : {"bad_block_summary", "bad_blocks"})
            for (const auto& b : json_list(t, list))
                if (json_number(b, "block", -1) >= 0)
                    out.insert({name, static_cast<long>(json_number(b, "block"))});
    }
    return out;
}

// Limits a verdict to four known words and turns any other text into UNKNOWN. comparison_json
// stores the result without plain_text and comparison_html uses it as a class name, so both rely
// on this fixed list.
std::string verdict_of(const ordered_json& t) {
    std::string v = json_text(t, "verdict");
    return v == "PASS" || v == "FAIL" || v == "STOPPED" || v == "HUNG" ? v : "UNKNOWN";
}

// STOPPED counts as good because the test ended early without failing, so PASS -> STOPPED is no
// regression. HUNG and UNKNOWN are not good.
bool good(const std::string& v) {
    return v == "PASS" || v == "STOPPED";
}

// Builds "machine run (started)"; an empty run name or start time is left out along with its blank
// and brackets.
std::string run_name(const FleetReport& r) {
    std::string started = json_text(r.doc, "started");
    return machine_name(r) + (r.run.empty() ? "" : " " + r.run) +
           (started.empty() ? "" : " (" + started + ")");
}

// Rounds to a whole percent for display only: 0.1 gives "10%" and 0.004 gives "0%", while the
// comparison itself uses the exact threshold.
std::string percent(double threshold) {
    return fmt("%.0f", threshold * 100) + "%";
}

// Counts the same things as Comparison::regressions(), but apart, so that each kind can be named.
std::string summary_line(const Comparison& c) {
    int figures = 0, verdicts = 0;
    for (const auto& f : c.figures) figures += f.regression;
    for (const auto& v : c.verdicts) verdicts += v.regression;
    int blocks = static_cast<int>(c.new_bad_blocks.size());
    if (figures + verdicts + blocks == 0)
        return "no regression (every figure within " + percent(c.threshold) +
               ", no test newly failing, no new bad block)";
    std::string line = "regression:";
    std::string sep = " ";
    // Adds one counted phrase and skips a count of zero. The separator starts as a blank and
    // becomes a comma after the first phrase, so 2 figures and 1 block at threshold 0.1 give
    // "regression: 2 figures worse by more than 10%, 1 new bad block".
    auto part = [&](int n, const char* one, const char* many) {
        if (n == 0) return;
        line += sep + std::to_string(n) + " " + (n == 1 ? one : many);
        sep = ", ";
    };
    std::string worse = " worse by more than " + percent(c.threshold);
    part(figures, ("figure" + worse).c_str(), ("figures" + worse).c_str());
    part(verdicts, "test no longer passing", "tests no longer passing");
    part(blocks, "new bad block", "new bad blocks");
    return line;
}

std::string figure_line(const Comparison::Figure& f, const Comparison& c) {
    return f.test + " " + f.label + ": " + fmt("%.2f", f.old_median) + " -> " +
           fmt("%.2f", f.new_median) + ", " + fmt("%.2f", f.ratio) + "x" +
           (f.lower_is_better ? " (lower is better)" : "") +
           (f.regression ? ": worse by more than " + percent(c.threshold) : "");
}

// How a run's data tests moved their data, from its plan: "1.0 MiB a read or write" and ", direct
// I/O"; "" for a report that does not say (one from before the I/O size).
std::string io_of(const ordered_json& doc) {
    auto plan = doc.find("plan");
    if (plan == doc.end() || !plan->is_object()) return "";
    double size = json_number(*plan, "io_size", -1);
    if (!(size > 0)) return "";
    auto direct = plan->find("direct");
    return iec_size(static_cast<unsigned long long>(size)) + " a read or write" +
           (direct != plan->end() && direct->is_boolean() && direct->get<bool>() ? ", direct I/O"
                                                                                 : "");
}

}  // namespace

// Must stay in step with summary_line: comparison_html takes the banner's verdict from this number
// and the banner's text from that function. Notes and changes for the better add nothing.
int Comparison::regressions() const {
    int n = static_cast<int>(new_bad_blocks.size());
    for (const auto& f : figures) n += f.regression;
    for (const auto& v : verdicts) n += v.regression;
    return n;
}

// `threshold` is a fraction, 0.1 for 10%. The order of the two runs matters: ratios are new
// divided by old, and a bad block is new when the old run lacks it.
Comparison compare_reports(const FleetReport& old_run, const FleetReport& new_run,
                           double threshold) {
    Comparison c;
    c.threshold = threshold;
    c.old_name = run_name(old_run);
    c.new_name = run_name(new_run);
    // The figures are listed in the old run's order; `unused` is there only because figures_of
    // needs a list to fill.
    std::vector<std::pair<std::string, std::string>> order, unused;
    FigureMap before = figures_of(old_run.doc, order);
    FigureMap after = figures_of(new_run.doc, unused);
    for (const auto& key : order) {
        auto it = after.find(key);
        // A figure measured in one run only has no ratio, so it is left out.
        if (it == after.end()) continue;
        // Every key in `order` was inserted into `before`, so operator[] finds it and creates
        // nothing. The unit and the better direction are taken from the old run.
        const Stat& o = before[key];
        Comparison::Figure f{key.first,
                             key.second,
                             o.unit,
                             o.lower,
                             o.median,
                             it->second.median,
                             it->second.median / o.median,
                             false};
        // With threshold 0.1, a median going from 200 to 170 has ratio 0.85, below 0.9, and is a
        // regression when higher is better. When lower is better, 2.0 to 2.3 has ratio 1.15, above
        // 1.1, and is one too. A ratio exactly on the limit is not.
        f.regression = f.lower_is_better ? f.ratio > 1 + threshold : f.ratio < 1 - threshold;
        c.figures.push_back(std::move(f));
    }
    // try_emplace keeps the first test of a name, as `seen` does for the new run below, so both
    // sides choose alike among duplicates.
    std::map<std::string, std::string> old_verdicts;
    for (const auto& t : json_list(old_run.doc, "tests"))
        old_verdicts.try_emplace(json_text(t, "name"), verdict_of(t));
    std::set<std::string> seen;
    for (const auto& t : json_list(new_run.doc, "tests")) {
        std::string name = json_text(t, "name");
        if (!seen.insert(name).second) continue;
        auto it = old_verdicts.find(name);
        std::string was = it == old_verdicts.end() ? "not run" : it->second;
        std::string now = verdict_of(t);
        if (was == now) continue;
        // Only a step from good, or from not run, to something not good is a regression. FAIL ->
        // HUNG is listed as a change but not counted, since the test was already failing; "not
        // run" -> FAIL is counted.
        c.verdicts.push_back({name, was, now, !good(now) && (good(was) || was == "not run")});
    }
    // Tests the new run left out come last, in name order, and are never regressions.
    for (const auto& [name, v] : old_verdicts)
        if (!seen.count(name)) c.verdicts.push_back({name, v, "not run", false});
    std::string old_io = io_of(old_run.doc), new_io = io_of(new_run.doc);
    // A different I/O size or direct I/O setting makes the figures hard to compare, so a note is
    // added. It needs both plans to state their size, and it changes no regression flag.
    if (!old_io.empty() && !new_io.empty() && old_io != new_io)
        c.notes.push_back("the data tests moved " + old_io + " in the old run, " + new_io +
                          " in the new: their figures measure different things");
    auto old_blocks = bad_blocks_of(old_run.doc);
    for (const auto& b : bad_blocks_of(new_run.doc))
        if (!old_blocks.count(b)) c.new_bad_blocks.push_back({b.first, b.second});
    return c;
}

std::string comparison_text(const Comparison& c) {
    std::string out = "certify compare: " + c.old_name + " -> " + c.new_name + "\n";
    for (const auto& f : c.figures) out += figure_line(f, c) + "\n";
    for (const auto& v : c.verdicts)
        out += v.test + ": " + v.old_verdict + " -> " + v.new_verdict + "\n";
    for (const auto& b : c.new_bad_blocks)
        out += b.test + ": new bad block " + std::to_string(b.block) + "\n";
    for (const auto& n : c.notes) out += "note: " + n + "\n";
    // Cleaning the finished text in one call covers every name taken from the reports; newlines
    // are kept because they end the lines built above.
    return plain_text(out + summary_line(c) + "\n", true);
}

std::string comparison_json(const Comparison& c) {
    // The names from the reports go through plain_text, which leaves only ASCII, because dump()
    // throws on a string that is not valid UTF-8.
    ordered_json doc;
    doc["format"] = "velk-certify-compare";
    doc["schema_version"] = 1;
    doc["old"] = plain_text(c.old_name);
    doc["new"] = plain_text(c.new_name);
    doc["threshold"] = c.threshold;
    doc["regressions"] = c.regressions();
    // ordered_json keeps its members in a vector, so adding a key can move the earlier ones. Each
    // of these references is therefore filled completely before the next key is added to `doc`.
    auto& notes = doc["notes"] = ordered_json::array();
    for (const auto& n : c.notes) notes.push_back(plain_text(n));
    auto& figures = doc["figures"] = ordered_json::array();
    for (const auto& f : c.figures)
        figures.push_back({{"test", plain_text(f.test)},
                           {"label", plain_text(f.label)},
                           {"unit", plain_text(f.unit)},
                           {"lower_is_better", f.lower_is_better},
                           {"old_median", f.old_median},
                           {"new_median", f.new_median},
                           {"ratio", f.ratio},
                           {"regression", f.regression}});
    auto& verdicts = doc["verdict_changes"] = ordered_json::array();
    for (const auto& v : c.verdicts)
        verdicts.push_back({{"test", plain_text(v.test)},
                            {"old", v.old_verdict},
                            {"new", v.new_verdict},
                            {"regression", v.regression}});
    auto& blocks = doc["new_bad_blocks"] = ordered_json::array();
    for (const auto& b : c.new_bad_blocks)
        blocks.push_back({{"test", plain_text(b.test)}, {"block", b.block}});
    return doc.dump(1) + "\n";
}

std::string comparison_html(const Comparison& c) {
    // Any regression at all makes the page's verdict FAIL; there is no state between the two.
    std::string verdict = c.regressions() ? "FAIL" : "PASS";
    std::ostringstream os;
    os << page_head("certify compare: " + c.old_name + " -> " + c.new_name);
    os << "<style>.worse{background:#f6c4c4;font-weight:bold}</style>\n";
    os << banner(verdict, summary_line(c), {});
    os << "<h1>certify: " << html_escape(c.old_name) << " against " << html_escape(c.new_name)
       << "</h1>\n";
    for (const auto& n : c.notes) os << "<p class=\"note\">Note: " << html_escape(n) << "</p>\n";
    os << "<h2>Figures (medians)</h2>\n";
    if (c.figures.empty()) {
        os << "<p class=\"none\">No figure was measured in both runs.</p>\n";
    } else {
        os << "<table id=\"figures\">\n<tr><th>test</th><th>figure</th><th>old</th><th>new</th>"
              "<th>new &divide; old</th></tr>\n";
        for (const auto& f : c.figures)
            os << "<tr" << (f.regression ? " class=\"worse\"" : "") << "><td>"
               << html_escape(f.test) << "</td><td>" << html_escape(f.label)
               << (f.lower_is_better ? " (lower is better)" : "") << "</td><td>"
               << fmt("%.2f", f.old_median) << "</td><td>" << fmt("%.2f", f.new_median)
               << "</td><td>" << fmt("%.2f", f.ratio) << "&times;"
               << (f.regression ? " worse by more than " + percent(c.threshold) : "")
               << "</td></tr>\n";
        os << "</table>\n";
    }
    os << "<h2>Verdicts that changed</h2>\n";
    if (c.verdicts.empty()) os << "<p class=\"none\">None.</p>\n";
    for (const auto& v : c.verdicts)
        os << "<p" << (v.regression ? " class=\"worse\"" : "") << ">" << html_escape(v.test)
           << ": <span class=\"" << html_escape(v.old_verdict) << "\">"
           << html_escape(v.old_verdict) << "</span> &rarr; <span class=\""
           << html_escape(v.new_verdict) << "\">" << html_escape(v.new_verdict) << "</span></p>\n";
    os << "<h2>New bad blocks</h2>\n";
    if (c.new_bad_blocks.empty()) os << "<p class=\"none\">None.</p>\n";
    for (const auto& b : c.new_bad_blocks)
        os << "<p class=\"worse\">" << html_escape(b.test) << ": bad block " << b.block << "</p>\n";
    os << "</body>\n</html>\n";
    return os.str();
}

}  // namespace certify
