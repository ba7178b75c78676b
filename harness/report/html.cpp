// The run's HTML page, one self-contained file: the verdict banner with the why lines, the
// machine, the summary, the timeline, and per test its charts, its error lines (each text once,
// with its count) and its bad blocks (each once, with the iterations that saw it and the decode).
#include <sstream>

#include "parts.h"
#include "report/evidence.h"
#include "report.h"

namespace certify {

namespace {

// Only 1 takes the singular: 1 gives "1 test", 0 gives "0 tests".
std::string count_text(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Entries that are not integers are passed over, because get<int> on a string, for example, would
// throw and lose the whole page.
std::vector<int> int_list(const ordered_json& j, const char* key) {
    std::vector<int> out;
    for (const auto& v : json_list(j, key))
        if (v.is_number_integer()) out.push_back(v.get<int>());
    return out;
}

// Gives finished markup, with the labels already escaped, so the caller must not escape it again.
// A figure with a count of 0 says so in words, since a minimum, median and maximum of zero would
// look like measurements.
std::string figures_cell(const ordered_json& t) {
    std::string out;
    for (const auto& st : json_list(t, "figures")) {
        out += html_escape(shown_label(json_text(st, "label"))) + ": ";
        if (json_number(st, "count") > 0)
            out += fmt("%.2f", json_number(st, "min")) + " / " +
                   fmt("%.2f", json_number(st, "median")) + " / " +
                   fmt("%.2f", json_number(st, "max"));
        else
            out += "nothing measured";
        out += "<br>";
    }
    return out;
}

// One row per test, each linking to that test's section further down the page.
void summary(std::ostringstream& os, const ordered_json& doc) {
    os << "<h2>Summary</h2>\n<table id=\"summary\">\n<tr><th>test</th><th>iterations</th>"
          "<th>errors</th><th>how it stopped</th><th>figures (min / median / max)</th>"
          "<th>verdict</th></tr>\n";
    for (const auto& t : json_list(doc, "tests")) {
        const auto& its = json_list(t, "iterations");
        // The count shown is the number carried by the last iteration, not the length of the list.
        // A list holding a single entry numbered 12 shows 12. An empty list shows 0.
        long last = its.empty() ? 0 : json_count(its.back(), "number");
        // The escaped name is both the link target and the text. html_of_document builds the id of
        // the test's heading in the same way, and the two must stay alike or the links lead
        // nowhere.
        std::string name = html_escape(json_text(t, "name"));
        std::string verdict = html_escape(json_text(t, "verdict"));
        os << "<tr><td><a href=\"#test-" << name << "\">" << name << "</a></td><td>" << last
           << "</td><td>" << json_count(t, "errors") << "</td><td>"
           << html_escape(json_text(t, "how_stopped")) << "</td><td>" << figures_cell(t)
           << "</td><td class=\"" << verdict << "\">" << verdict << "</td></tr>\n";
    }
    os << "</table>\n";
}

// Rows come from collapse_error_lines, so the limit below counts collapsed rows, not the times a
// line was printed. A test without error lines gets no heading.
void error_lines(std::ostringstream& os, const ordered_json& t) {
    auto lines = collapse_error_lines(t);
    if (lines.empty()) return;
    constexpr size_t kShown = 500;
    os << "<h3>Error lines</h3>\n<table class=\"errors\">\n<tr><th>line</th><th>times</th>"
          "<th>first at</th><th>last at</th><th>process</th><th>iteration</th></tr>\n";
    for (size_t i = 0; i < lines.size() && i < kShown; i++) {
        const auto& c = lines[i];
        std::string processes;
        // Sorted in a copy because c is const, and sorted first because unique removes only
        // neighbours that are equal. Children 2, 0, 2 become 0, 2 and are shown as "test, child
        // 2": number 0 stands for the test process itself.
        std::vector<int> children = c.children;
        std::sort(children.begin(), children.end());
        children.erase(std::unique(children.begin(), children.end()), children.end());
        for (int child : children)
            processes += (processes.empty() ? "" : ", ") +
                         (child ? "child " + std::to_string(child) : std::string("test"));
        os << "<tr><td>" << html_escape(c.text) << "</td><td>" << c.count << "</td><td>" << c.first
           << " s</td><td>" << c.last << " s</td><td>" << html_escape(processes) << "</td><td>"
           << ranges_of(c.iterations) << "</td></tr>\n";
    }
    os << "</table>\n";
    // With 620 rows the table holds 500 and this says that 120 more are left.
    if (lines.size() > kShown)
        os << "<p>(" << lines.size() - kShown << " more lines in the JSON report)</p>\n";
}

// The decode of each bad block once: the first reading's records and dump, and each other way
// the block read.
void bad_blocks(std::ostringstream& os, const ordered_json& t) {
    // Works from two lists of the test: bad_block_summary gives one group per block with its
    // readings, and bad_blocks gives the records with runs and dump. Each group is drawn first,
    // then the record that belongs to it is looked up.
    const auto& groups = json_list(t, "bad_block_summary");
    if (groups.empty()) return;
    constexpr size_t kShown = 50;
    os << "<h3>Bad blocks</h3>\n";
    size_t shown = 0;
    for (const auto& g : groups) {
        // The counter goes up before the test, so the 50th group is still drawn and the 51st ends
        // the loop; the note after the loop counts from the same limit.
        if (++shown > kShown) break;
        long block = json_count(g, "block");
        long child = json_count(g, "child");
        auto its = int_list(g, "iterations");
        os << "<div class=\"bad-block\"><p><b>Block " << block << "</b>"
           << (child ? " (child " + std::to_string(child) + ")" : "") << ", seen in "
           << (its.size() == 1 ? "iteration " : "iterations ") << ranges_of(its) << "</p>\n<ul>\n";
        // Each reading is listed with its own iterations, so a block that read differently from
        // one iteration to another shows which iteration gave which diagnosis.
        for (const auto& r : json_list(g, "readings")) {
            auto rits = int_list(r, "iterations");
            os << "<li>" << html_escape(json_text(r, "diagnosis")) << " <span class=\"none\">("
               << (rits.size() == 1 ? "iteration " : "iterations ") << ranges_of(rits)
               << ")</span></li>\n";
        }
        os << "</ul>\n";
        // The first reading's diagnosis picks the record whose dump is shown.
        std::string diagnosis;
        const auto& readings = json_list(g, "readings");
        if (!readings.empty()) diagnosis = json_text(readings.front(), "diagnosis");
        for (const auto& bb : json_list(t, "bad_blocks")) {
            // Block number and child are both needed, as two children can report the same block
            // number; the diagnosis then tells apart the different ways that one block read.
            if (json_count(bb, "block") != block || json_count(bb, "child") != child ||
                json_text(bb, "diagnosis") != diagnosis)
                continue;
            os << "<ul class=\"runs\">";
            for (const auto& run : json_list(bb, "runs"))
                if (run.is_string()) os << "<li>" << html_escape(run.get<std::string>()) << "</li>";
            os << "</ul>\n<pre>" << html_escape(json_text(bb, "dump")) << "</pre>\n";
            // Several records can match when the block read the same way more than once; stopping
            // at the first keeps the dump from being repeated. When none matches, the group shows
            // its readings alone.
            break;
        }
        os << "</div>\n";
    }
    if (groups.size() > kShown)
        os << "<p>(" << groups.size() - kShown << " more bad blocks in the JSON report)</p>\n";
}

// The last lines of the log and the output of a test that died or hung (the JSON holds them for
// such a test only): what it was doing when it ended.
void tails(std::ostringstream& os, const ordered_json& t) {
    // The key serves both to find the list in the test and as the class of its pre element, so
    // renaming one also changes the styling hook.
    struct Tail {
        const char* key;
        const char* title;
    } tails[] = {{"log_tail", "The end of its log"},
                 {"output_tail", "The end of its standard output and error"}};
    if (!t.is_object()) return;
    for (const auto& tail : tails) {
        auto it = t.find(tail.key);
        // A missing list and an empty one mean different things: without the key there is no
        // heading at all, while an empty list gets its heading and "(nothing)", showing that the
        // tail was taken and held no lines.
        if (it == t.end() || !it->is_array()) continue;
        os << "<h3>" << tail.title << "</h3>\n";
        if (it->empty()) {
            os << "<p class=\"none\">(nothing)</p>\n";
            continue;
        }
        os << "<pre class=\"" << tail.key << "\">";
        for (const auto& l : *it)
            if (l.is_string()) os << html_escape(l.get<std::string>()) << "\n";
        os << "</pre>\n";
    }
}

// The one-line account under the verdict, as plain text and not markup. Five tests with two failed
// start as "5 tests on HOST, 2 failed"; with no failure it reads "none failed".
std::string banner_line(const ordered_json& doc) {
    const auto& tests = json_list(doc, "tests");
    long failed = 0;
    // The comparison adds 1 or 0, and only the exact verdict FAIL counts.
    for (const auto& t : tests) failed += json_text(t, "verdict") == "FAIL";
    const auto& plan = json_object(doc, "plan");
    std::string line = count_text(static_cast<long>(tests.size()), "test", "tests") + " on " +
                       json_text(doc, "host") + ", " +
                       (failed ? std::to_string(failed) + " failed" : std::string("none failed")) +
                       "; run time " + json_text(plan, "time") + ", " + json_text(plan, "mode") +
                       " mode; started " + json_text(doc, "started") + ", ended " +
                       json_text(doc, "ended");
    if (json_text(doc, "verdict") == "STOPPED") line += "; stopped by the person before its time";
    return line;
}

}  // namespace

// The run is first turned into a document, so the page is drawn from JSON alone and
// html_of_document can serve any caller that already holds such a document.
std::string to_html(const RunResult& run) {
    return html_of_document(page_document(run));
}

// Builds the page from top to bottom in one stream: head, banner, notices, machine, summary,
// timeline, a section per test, and the evidence. Values are taken from the document through the
// json_ helpers, and the text placed directly into the markup here goes through html_escape first.
std::string html_of_document(const ordered_json& doc) {
    std::ostringstream os;
    std::string host = json_text(doc, "host");
    const auto& plan = json_object(doc, "plan");
    os << page_head("certify: " + host + " " + json_text(doc, "started"));
    // Entries that are not strings are left out, since get<std::string> would throw on them.
    std::vector<std::string> why;
    for (const auto& w : json_list(doc, "why"))
        if (w.is_string()) why.push_back(w.get<std::string>());
    os << banner(json_text(doc, "verdict"), banner_line(doc), why);
    const auto& notices = json_list(doc, "notices");
    // The section is written only when there is a notice, so a page without any has no empty
    // heading.
    if (!notices.empty()) {
        os << "<section id=\"notices\"><h2>Notices before the run</h2>\n<ul>\n";
        for (const auto& n : notices)
            if (n.is_string()) os << "<li>" << html_escape(n.get<std::string>()) << "</li>\n";
        os << "</ul></section>\n";
    }
    os << "<h1>certify on " << html_escape(host) << "</h1>\n";
    // Both calls supply rows for the same table, so what they return has to be table rows, not a
    // table of its own.
    os << "<h2>Machine</h2>\n<table class=\"identity\" id=\"machine\">\n"
       << machine_rows(doc) << identity_rows(doc) << "</table>\n";
    long errormax = json_count(plan, "errormax");
    long io_size = json_count(plan, "io_size");
    // A plan with no io_size, or one of 0, leaves the whole phrase out, the direct I/O part
    // included, as that only qualifies the size. An error maximum of 0 is left out below in the
    // same way.
    std::string io = io_size > 0 ? ", " + iec_size(static_cast<unsigned long long>(io_size)) +
                                       " a read or write" +
                                       (json_flag(plan, "direct") ? ", direct I/O" : "")
                                 : std::string();
    os << "<p>Run time " << html_escape(json_text(plan, "time")) << ", "
       << html_escape(json_text(plan, "mode")) << " mode"
       << (errormax ? ", error maximum " + std::to_string(errormax) : std::string()) << io
       << "; test directory " << html_escape(json_text(plan, "dir")) << "; started "
       << html_escape(json_text(doc, "started")) << ", ended "
       << html_escape(json_text(doc, "ended")) << ". Exit status " << json_count(doc, "exit_status")
       << ".</p>\n";
    summary(os, doc);
    os << timeline(doc);
    for (const auto& t : json_list(doc, "tests")) {
        // This id is what the links in the summary table point to.
        std::string name = html_escape(json_text(t, "name"));
        os << "<h2 id=\"test-" << name << "\">" << name << ": "
           << html_escape(json_text(t, "verdict")) << "</h2>\n";
        if (!json_text(t, "why").empty())
            os << "<p class=\"why\">" << html_escape(json_text(t, "why")) << "</p>\n";
        os << "<h3>Figures per iteration</h3>\n" << figure_charts(t);
        // The order within a section goes from the charts to how the test ended, then its error
        // lines and its bad blocks. Each of the last three writes nothing when the test has no
        // such data.
        tails(os, t);
        error_lines(os, t);
        bad_blocks(os, t);
    }
    os << evidence_html(doc);
    // Closes the page; the opening tags are not written here, so they have to come from page_head.
    os << "</body>\n</html>\n";
    return os.str();
}

}  // namespace certify
