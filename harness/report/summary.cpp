// The summary table certify prints at the end of a run: a row per test, its figures' statistics,
// its bad blocks once each, and after the table the why line of every test that failed.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "parts.h"
#include "report.h"
#include "report/evidence.h"
#include "screen.h"

namespace certify {

// Lays a finished run out as plain text for a terminal of a given width, or unbroken for a width
// of 0. The column widths are settled first, then each test gives its row, its figures and its bad
// blocks, and the why lines and the evidence follow the last row. Long text goes through one
// wrapping helper that counts bytes as columns, which suits what plain_text returns: it puts one
// '?' for each byte it replaces, so the length stays the same. The closing line is built apart
// from the table, from the same tests' verdicts.
std::string plain_text(std::string_view s, bool keep_newlines) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\t' || (c == '\n' && keep_newlines) || (c >= 0x20 && c < 0x7f))
            out += ch;
        else
            out += '?';
    }
    return out;
}

namespace {

// `text` in lines of at most `width` columns (0: one line), broken between words (a word longer
// than a line is broken where it must be); every line but the first starts with `indent` spaces.
std::vector<std::string> wrapped(const std::string& text, size_t width, size_t indent = 0) {
    // A text that fits goes back untouched, with its inner runs of blanks. One that has to be
    // broken loses them, because its words are joined again with a single blank.
    if (width == 0 || text.size() <= width) return {text};
    std::vector<std::string> out;
    // The text's own leading blanks stay on its first line.
    size_t at = std::min(text.find_first_not_of(' '), text.size());
    std::string line;
    std::string lead = text.substr(0, at);
    // The leading blanks take their share of the first line: at width 80 a text that starts with
    // 10 blanks has room for 70. The floor of 8 keeps the room above zero, without which the
    // cutting below would never use up a long word.
    size_t room = width > at + 8 ? width - at : 8;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(at, end - at);
        // Steps over the blank too. Two blanks in a row then give an empty word, which the inner
        // loop passes by, and after the last word this lands beyond the end and stops the outer
        // loop.
        at = end + 1;
        while (!word.empty()) {
            size_t need = line.empty() ? word.size() : line.size() + 1 + word.size();
            if (need <= room) {
                line += (line.empty() ? "" : " ") + word;
                word.clear();
            } else if (line.empty()) {  // a word longer than a whole line
                line = word.substr(0, room);
                word.erase(0, room);
            } else {
                // The word is kept and tried again on the emptied line, where it either fits or is
                // cut. Lines after the first lose the indent from their room: at width 80 and
                // indent 12 that is 68.
                out.push_back(line);
                line.clear();
                room = width > indent + 8 ? width - indent : 8;
            }
            // Reached only after a cut, when the line is exactly full and the rest of the word
            // still waits. With room for 70 and again 68 after it, a word of 150 letters becomes
            // pieces of 70, 68 and 12.
            if (!word.empty() && line.size() >= room) {
                out.push_back(line);
                line.clear();
                room = width > indent + 8 ? width - indent : 8;
            }
        }
    }
    if (!line.empty()) out.push_back(line);
    // The blanks in front were kept out of the line while it was filled, so they come back here,
    // and the room worked out above already allows for them.
    if (!out.empty()) out[0] = lead + out[0];
    for (size_t i = 1; i < out.size(); i++) out[i] = std::string(indent, ' ') + out[i];
    return out;
}

void lines_to(std::ostringstream& os, const std::string& text, size_t width, size_t indent) {
    for (const auto& l : wrapped(text, width, indent)) os << l << "\n";
}

void figure_lines(std::ostringstream& os, const TestRecord& t, size_t width) {
    char line[512];
    for (const auto& st : t.figure_stats()) {
        std::string label = shown_label(st.label);
        if (st.count > 0)
            std::snprintf(line, sizeof line,
                          "          %-22s min %.2f  median %.2f  max %.2f  (%d)", label.c_str(),
                          st.min, st.median, st.max, st.count);
        else
            std::snprintf(line, sizeof line, "          %-22s nothing measured", label.c_str());
        std::string text = line;
        // The count of left-out passes is a total that includes the failed and the stopped ones,
        // so both are taken off to get the untimed: 5 left out with 2 failed and 1 stopped leaves
        // 2.
        std::string left_out = left_out_text(st.left_out - st.left_out_failed - st.left_out_stopped,
                                             st.left_out_failed, st.left_out_stopped);
        // The note follows the count after a comma, or stands in brackets after "nothing
        // measured".
        if (!left_out.empty())
            text +=
                (st.count > 0 ? ", " : " (") + left_out + " left out" + (st.count > 0 ? "" : ")");
        lines_to(os, text, width, 12);
    }
}

void bad_block_lines(std::ostringstream& os, const TestRecord& t, size_t width) {
    for (const auto& g : t.bad_block_groups()) {
        std::string head = "          bad block " + std::to_string(g.block);
        // Child 0 stands for no child and is not named.
        if (g.child) head += " (child " + std::to_string(g.child) + ")";
        head += g.iterations.size() == 1 ? ", iteration " : ", iterations ";
        head += number_ranges(g.iterations) + ": ";
        // The first reading gives the group's own line, so a group must have at least one. Further
        // readings of the same block follow from index 1, indented below it.
        lines_to(os, head + plain_text(g.readings.front().first->diagnosis), width, 12);
        for (size_t i = 1; i < g.readings.size(); i++) {
            const auto& r = g.readings[i];
            lines_to(os,
                     std::string("            read otherwise in iteration") +
                         (r.iterations.size() == 1 ? " " : "s ") + number_ranges(r.iterations) +
                         ": " + plain_text(r.first->diagnosis),
                     width, 14);
        }
    }
    // More bad blocks can be counted than are kept as records: 12 seen with 8 kept prints "(4 more
    // dumps not decoded)". The size is cast to int so that the comparison and the difference are
    // signed.
    if (t.bad_blocks_seen > static_cast<int>(t.bad_blocks.size()))
        os << "          (" << t.bad_blocks_seen - static_cast<int>(t.bad_blocks.size())
           << " more dumps not decoded)\n";
}

// The table's columns: the test, its iterations, its errors, how it stopped (wrapped into the
// room the terminal leaves it) and the verdict, which is never broken.
struct Columns {
    int iterations = 10, errors = 7;
    size_t how = 28;
};

Columns columns_for(const RunResult& run, size_t width) {
    Columns c;
    if (width == 0) {  // not a terminal: every cell whole on its line
        // The raw length serves here because plain_text changes no length, so every cell later
        // fits its column in one piece.
        for (const auto& t : run.tests) c.how = std::max(c.how, t.how_stopped.size());
        return c;
    }
    if (width < 64) c.iterations = 5, c.errors = 6;
    // The columns beside "how it stopped", in the order of the row's format: name 9, iterations,
    // errors, the gaps between them and 8 for the verdict. Usually that is 39, so a width of 80
    // leaves 80 - 39 - 1 = 40. Changing the row's format means changing this sum.
    size_t fixed = 9 + 1 + c.iterations + 1 + c.errors + 2 + 1 + 8;
    // Below the floor of 12 the column shrinks no further, and a row may then be wider than the
    // terminal.
    c.how = width > fixed + 12 ? width - fixed - 1 : 12;
    return c;
}

}  // namespace

std::string summary_table(const RunResult& run, size_t width) {
    std::ostringstream os;
    Columns c = columns_for(run, width);
    int how = static_cast<int>(c.how);
    char line[1024];
    // "iterations" is 10 letters long, so the narrow column of 5 takes "iter" instead.
    std::snprintf(line, sizeof line, "%-9s %*s %*s  %-*s %s\n", "test", c.iterations,
                  c.iterations < 10 ? "iter" : "iterations", c.errors, "errors", how,
                  "how it stopped", "verdict");
    os << line;
    for (const auto& t : run.tests) {
        auto cells = wrapped(plain_text(t.how_stopped), c.how);
        std::snprintf(line, sizeof line, "%-9s %*d %*d  %-*s %s\n", t.name.c_str(), c.iterations,
                      t.current_iteration(), c.errors, t.errors_counted, how, cells.front().c_str(),
                      t.verdict.c_str());
        os << line;
        // As wide as everything before the "how it stopped" column, 30 blanks at the usual widths,
        // so the cell's further lines start right under its first.
        std::string blank(9 + 1 + c.iterations + 1 + c.errors + 2, ' ');
        for (size_t i = 1; i < cells.size(); i++) os << blank << cells[i] << "\n";
        figure_lines(os, t, width);
        bad_block_lines(os, t, width);
    }
    bool first = true;
    for (const auto& t : run.tests) {
        auto w = why_line(t, run.plan);
        // An empty why line means the test has nothing to explain. The blank line before the group
        // is printed once, and not at all when no test has a why line.
        if (w.empty()) continue;
        if (first) os << "\n";
        first = false;
        lines_to(os, plain_text(w), width, 4);
    }
    // The kernel's and the hardware's word, each line wrapped to the width like the rest.
    std::istringstream evidence(evidence_summary(run));
    // Split at newlines first, because the wrapping breaks at blanks and would count a newline as
    // part of a word.
    for (std::string l; std::getline(evidence, l);) {
        if (l.empty())
            os << "\n";
        else
            lines_to(os, l, width, 4);
    }
    return os.str();
}

std::string closing_line(const RunResult& run, const ReportPaths& written) {
    int failed = 0, passed = 0, stopped = 0;
    for (const auto& t : run.tests) {
        // Each comparison adds 1 or 0. A test with some other verdict is in the total but in none
        // of the three counts.
        failed += t.verdict == "FAIL";
        passed += t.verdict == "PASS";
        stopped += t.verdict == "STOPPED";
    }
    size_t n = run.tests.size();
    std::string counts = std::to_string(n) + (n == 1 ? " test" : " tests");
    std::vector<std::string> parts;
    if (failed) parts.push_back(std::to_string(failed) + " failed");
    if (stopped) parts.push_back(std::to_string(stopped) + " stopped");
    if (passed) parts.push_back(std::to_string(passed) + " passed");
    // Gives "5 tests: 1 failed, 4 passed"; when no count is above zero there is no colon either.
    for (size_t i = 0; i < parts.size(); i++) counts += (i == 0 ? ": " : ", ") + parts[i];
    std::string reports;
    for (const auto* path : {&written.json, &written.junit, &written.html})
        if (!path->empty()) reports += (reports.empty() ? "" : ", ") + *path;
    // A clock set back during the run can put the end before the start, and the time is then shown
    // as zero.
    return "certify: " + run_verdict(run.tests) + ", " + counts + ", in " +
           clock_text(std::max(0L, run.ended_at - run.started_at)) + "; " +
           (reports.empty() ? "no reports asked for (--json, --junit, --html)"
                            : "reports: " + reports) +
           "; logs: " + run.plan.dir;
}

}  // namespace certify
