// The summary table certify prints at the end of a run: a row per test, its figures' statistics,
// its bad blocks once each, and after the table the why line of every test that failed.
#include <cstdio>
#include <sstream>

#include "parts.h"
#include "report/evidence.h"
#include "report.h"

namespace certify {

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

void figure_lines(std::ostringstream& os, const TestRecord& t) {
    char line[512];
    for (const auto& st : t.figure_stats()) {
        if (st.count > 0)
            std::snprintf(line, sizeof line,
                          "          %-22s min %9.2f  median %9.2f  max %9.2f  (%d)",
                          st.label.c_str(), st.min, st.median, st.max, st.count);
        else
            std::snprintf(line, sizeof line, "          %-22s nothing measured", st.label.c_str());
        os << line;
        if (st.left_out > 0)
            os << (st.count > 0 ? ", " : " (") << st.left_out
               << (st.left_out == 1 ? " pass" : " passes") << " of under a second left out"
               << (st.count > 0 ? "" : ")");
        os << "\n";
    }
}

void bad_block_lines(std::ostringstream& os, const TestRecord& t) {
    for (const auto& g : t.bad_block_groups()) {
        std::string head = "          bad block " + std::to_string(g.block);
        if (g.child) head += " (child " + std::to_string(g.child) + ")";
        head += g.iterations.size() == 1 ? ", iteration " : ", iterations ";
        head += number_ranges(g.iterations) + ": ";
        os << head << plain_text(g.readings.front().first->diagnosis) << "\n";
        for (size_t i = 1; i < g.readings.size(); i++) {
            const auto& r = g.readings[i];
            os << "            read otherwise in iteration"
               << (r.iterations.size() == 1 ? " " : "s ") << number_ranges(r.iterations) << ": "
               << plain_text(r.first->diagnosis) << "\n";
        }
    }
    if (t.bad_blocks_seen > static_cast<int>(t.bad_blocks.size()))
        os << "          (" << t.bad_blocks_seen - static_cast<int>(t.bad_blocks.size())
           << " more dumps not decoded)\n";
}

}  // namespace

std::string summary_table(const RunResult& run) {
    std::ostringstream os;
    char line[512];
    std::snprintf(line, sizeof line, "%-9s %10s %7s  %-28s %-8s\n", "test", "iterations", "errors",
                  "how it stopped", "verdict");
    os << line;
    for (const auto& t : run.tests) {
        std::string how =
            t.how_stopped.size() > 28 ? t.how_stopped.substr(0, 27) + "~" : t.how_stopped;
        std::snprintf(line, sizeof line, "%-9s %10d %7d  %-28s %-8s\n", t.name.c_str(),
                      t.current_iteration(), t.errors_counted, how.c_str(), t.verdict.c_str());
        os << line;
        if (t.how_stopped.size() > 28) os << "          " << plain_text(t.how_stopped) << "\n";
        figure_lines(os, t);
        bad_block_lines(os, t);
    }
    std::string why;
    for (const auto& t : run.tests)
        if (auto w = why_line(t, run.plan); !w.empty()) why += plain_text(w) + "\n";
    if (!why.empty()) os << "\n" << why;
    os << evidence_summary(run);
    return os.str();
}

}  // namespace certify
