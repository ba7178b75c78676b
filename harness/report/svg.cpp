// The inline SVG pictures of the HTML report: a chart per unit of a test's figures, and the
// run's timeline. Both are drawn from the run's JSON document, axes with their units and round
// ticks, each with a legend.
#include <algorithm>
#include <map>
#include <sstream>

#include "parts.h"
#include "report.h"

namespace certify {

namespace {

// Turns a run's JSON document into SVG text. For the charts, a test's figures are first sorted
// into one group per unit, with a series per label and its values by iteration, and each group
// with measured values is then drawn on its own axes. For the timeline, a first pass over the
// tests finds the time span and which marks occur; that fixes the scale, which the rows, the ticks
// and the legend then share. Elements are written in the order they should cover one another, as
// SVG paints later ones on top.
const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                          "#ff7f0e", "#8c564b", "#e377c2", "#17becf"};

struct Sample {
    int iteration;
    double value;
};

// The map keeps iterations in ascending order, which lets the median line be drawn from left to
// right in one pass. Each iteration holds every value measured in it under this label.
struct Series {
    std::string label;
    std::map<int, std::vector<double>> by_iteration;
};

// A unit whose samples were all left out still has an entry, with no series and at least one of
// the counts above zero.
struct UnitChart {
    std::string unit;
    std::vector<Series> series;
    long untimed = 0, failed = 0, stopped = 0;  // samples left out, by why
};

std::vector<UnitChart> charts_of(const ordered_json& test) {
    std::vector<UnitChart> charts;
    for (const auto& it : json_list(test, "iterations")) {
        int number = json_int(it, "number");
        for (const auto& f : json_list(it, "figures")) {
            std::string unit = shown_unit(json_text(f, "unit"));
            std::string label = shown_label(json_text(f, "label"));
            // Charts are matched by the unit as shown, so two stored units that read the same
            // share a chart. The linear search keeps them in the order they first came.
            auto c = std::find_if(charts.begin(), charts.end(),
                                  [&](const UnitChart& u) { return u.unit == unit; });
            // The iterator is taken again from insert, since growing the vector may move its
            // elements. The chart is made before the measured check, so that left-out samples have
            // somewhere to be counted.
            if (c == charts.end()) c = charts.insert(charts.end(), UnitChart{unit, {}});
            // A missing or mistyped "measured" also reads as false, so such a figure is counted as
            // left out and not drawn.
            if (!json_flag(f, "measured")) {
                // Any reason but "failed" and "stopped", a missing one included, counts as
                // untimed.
                std::string why = json_text(f, "left_out");
                (why == "failed" ? c->failed : why == "stopped" ? c->stopped : c->untimed)++;
                continue;
            }
            auto s = std::find_if(c->series.begin(), c->series.end(),
                                  [&](const Series& x) { return x.label == label; });
            if (s == c->series.end()) s = c->series.insert(c->series.end(), Series{label, {}});
            s->by_iteration[number].push_back(json_number(f, "value"));
        }
    }
    return charts;
}

std::string chart_svg(const std::string& test, const UnitChart& c) {
    // The margins leave a plot of 415 by 193: 75 on the left for tick labels and the unit, 170 on
    // the right for the legend, 42 below for the iteration numbers and their title.
    const double W = 660, H = 250, L = 75, R = 170, T = 15, B = 42;
    int max_iter = 1;
    double max_v = 0;
    for (const auto& s : c.series)
        for (const auto& [it, values] : s.by_iteration) {
            max_iter = std::max(max_iter, it);
            for (double v : values) max_v = std::max(max_v, v);
        }
    Axis y_axis = round_axis(max_v, 5);
    // Iteration 1 sits on the left edge and the last on the right: of 5 iterations the second is
    // at 75 + 415 / 4 = 178.75. A single iteration goes in the middle, at 282.5, which also avoids
    // dividing by zero.
    auto x = [&](double it) {
        return L + (max_iter == 1 ? (W - L - R) / 2 : (it - 1) * (W - L - R) / (max_iter - 1));
    };
    // SVG counts y downwards, so the value is turned over: 0 lies at 208, the bottom of the plot,
    // and the top tick at 15.
    auto y = [&](double v) { return T + (H - T - B) * (1 - v / y_axis.top); };
    std::ostringstream os;
    os << "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W
       << "\" height=\"" << H << "\" viewBox=\"0 0 " << W << " " << H
       << "\" role=\"img\" aria-label=\"" << html_escape(test) << ": " << html_escape(c.unit)
       << " per iteration\">\n";
    os << "<rect x=\"" << L << "\" y=\"" << T << "\" width=\"" << W - L - R << "\" height=\""
       << H - T - B << "\" fill=\"#fafafa\" stroke=\"#999\"/>\n";
    for (double v : y_axis.ticks)
        os << "<line x1=\"" << L << "\" x2=\"" << W - R << "\" y1=\"" << y(v) << "\" y2=\"" << y(v)
           << "\" stroke=\"#ddd\"/><text class=\"tick\" x=\"" << L - 5 << "\" y=\"" << y(v) + 4
           << "\" text-anchor=\"end\">" << tick_label(y_axis, v) << "</text>\n";
    os << "<text class=\"unit\" transform=\"translate(14 " << (T + H - B) / 2
       << ") rotate(-90)\" text-anchor=\"middle\">" << html_escape(c.unit) << "</text>\n";
    // Iterations: every one up to ten, else at a round step.
    int step = max_iter <= 10 ? 1 : static_cast<int>(round_axis(max_iter, 8).step);
    // After 1 the labels jump to the step itself and not to 1 + step, so they fall on its
    // multiples: a step of 5 gives 1, 5, 10, 15.
    for (int it = 1; it <= max_iter; it = (it == 1 && step > 1) ? step : it + step)
        os << "<text class=\"tick\" x=\"" << x(it) << "\" y=\"" << H - B + 15
           << "\" text-anchor=\"middle\">" << it << "</text>\n";
    os << "<text class=\"unit\" x=\"" << (L + W - R) / 2 << "\" y=\"" << H - 8
       << "\" text-anchor=\"middle\">iteration (number)</text>\n";
    // A long run's thousands of points would bury the medians' lines: past a limit, lines only.
    size_t samples = 0;
    for (const auto& s : c.series)
        for (const auto& [it, values] : s.by_iteration) samples += values.size();
    // The limit holds for the whole chart, over all its series, so either every series shows its
    // points or none does.
    bool with_points = samples <= 2000;
    for (size_t i = 0; i < c.series.size(); i++) {
        // The 8 is the length of kColours and must change with it. A ninth series gets the first
        // colour again.
        const char* colour = kColours[i % 8];
        const auto& s = c.series[i];
        std::string points;
        // Taken by value on purpose: the sort below needs a list it may reorder, and the chart is
        // const.
        for (auto [it, values] : s.by_iteration) {
            std::sort(values.begin(), values.end());
            // For an even count this is the upper of the two middle values, not their mean: of 1,
            // 2, 8, 9 it takes 8. The list has at least one value, because an iteration's entry is
            // made by adding one.
            double med = values[values.size() / 2];
            points += fmt("%.1f", x(it)) + "," + fmt("%.1f", y(med)) + " ";
            // Past the limit an empty list stands in for the values, so no circle is written while
            // the medians are still collected.
            for (double v : with_points ? values : std::vector<double>{})
                os << "<circle cx=\"" << x(it) << "\" cy=\"" << y(v) << "\" r=\"3\" fill=\""
                   << colour << "\"><title>" << html_escape(s.label) << ", iteration " << it << ": "
                   << fmt("%.2f", v) << "</title></circle>\n";
        }
        // Written after the series' circles, so the line lies over its own points. With a single
        // iteration it has one point and shows no line.
        os << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\" points=\""
           << points << "\"/>\n";
        // One legend entry every 18 units down, in the right margin: the third starts at 15 + 36 =
        // 51.
        os << "<rect x=\"" << W - R + 10 << "\" y=\"" << T + 18 * i
           << "\" width=\"12\" height=\"12\" fill=\"" << colour << "\"/><text class=\"legend\" x=\""
           << W - R + 27 << "\" y=\"" << T + 18 * i + 11 << "\">" << html_escape(s.label)
           << "</text>\n";
    }
    os << "</svg>\n";
    return os.str();
}

}  // namespace

std::string figure_charts(const ordered_json& test) {
    auto charts = charts_of(test);
    if (charts.empty()) return "<p class=\"none\">No figures were logged.</p>\n";
    std::string name = json_text(test, "name");
    std::string out;
    for (const auto& c : charts) {
        std::string left_out = left_out_text(c.untimed, c.failed, c.stopped);
        if (!left_out.empty()) left_out += " left out";
        out += "<h4>" + html_escape(c.unit) + " per iteration</h4>\n";
        // A chart comes into being with its first figure, so one without series has left-out
        // samples and the note has something to name.
        if (c.series.empty()) {
            out += "<p class=\"none\">Nothing measured: " + html_escape(left_out) + ".</p>\n";
            continue;
        }
        out += chart_svg(name, c);
        if (!left_out.empty()) out += "<p class=\"none\">" + html_escape(left_out) + ".</p>\n";
    }
    return out;
}

namespace {

// Where the timeline draws: its width, margins, rows and the scale of its time axis.
struct TimelineFrame {
    double W = 820, L = 80, R = 20, row = 28, T = 10;
    // The default only holds until timeline() sets the scale, which must happen before x() is used
    // for drawing.
    double full = 1;  // the seconds the axis spans
    // Maps seconds to the 720 units between the margins: with 600 seconds in full, second 150 lies
    // at 80 + 180 = 260. Times outside the axis are held at its edges, so a wrong time in a
    // document can't put a mark outside the picture.
    double x(double s) const { return L + (W - L - R) * std::clamp(s, 0.0, full) / full; }
};

// How a test ended, as the timeline marks it.
struct EndMark {
    const char* kind;  // "died", "hung", "failed" (an exit status, no stop line) or "ended"
};

// The order decides where several hold: a signal wins over a text that starts with "hung:", and
// that over an exit code. A missing signal or exit code reads as 0 and so counts as neither. The
// kind also becomes a CSS class and picks the shape and the legend entry.
EndMark end_mark(const ordered_json& t) {
    std::string how = json_text(t, "how_stopped");
    if (json_count(t, "signal") != 0) return {"died"};
    if (how.starts_with("hung:")) return {"hung"};
    if (json_count(t, "exit_code") > 0 || how.starts_with("ended without")) return {"failed"};
    return {"ended"};
}

// Draws around the centre (x, y), so the rows and the legend can use the same shapes. The cross is
// 10 wide and high; the bars are 18 high, and 5 wide or 2 for a plain end.
std::string mark_shape(const std::string& kind, double x, double y) {
    auto n = [](double v) { return fmt("%.1f", v); };
    if (kind == "died")
        return "<path d=\"M" + n(x - 5) + " " + n(y - 5) + "L" + n(x + 5) + " " + n(y + 5) + "M" +
               n(x - 5) + " " + n(y + 5) + "L" + n(x + 5) + " " + n(y - 5) +
               "\" stroke=\"#000\" stroke-width=\"3\"/>";
    const char* colour = kind == "hung" ? "#ff7f0e" : kind == "failed" ? "#d62728" : "#555";
    double w = kind == "ended" ? 2 : 5;
    return "<rect x=\"" + n(x - w / 2) + "\" y=\"" + n(y - 9) + "\" width=\"" + n(w) +
           "\" height=\"18\" fill=\"" + colour + "\"/>";
}

// One test's row: its iterations, its error lines (one mark per pixel column, so a flood of
// lines stays a readable picture) and its bad blocks.
void timeline_row(std::ostream& os, const ordered_json& t, double y0, const TimelineFrame& f) {
    const double row = f.row;
    os << "<text x=\"" << f.L - 8 << "\" y=\"" << y0 + row / 2 + 4 << "\" text-anchor=\"end\">"
       << html_escape(json_text(t, "name")) << "</text>\n";
    os << "<rect x=\"" << f.L << "\" y=\"" << y0 + 4 << "\" width=\"" << f.W - f.L - f.R
       << "\" height=\"" << row - 8 << "\" fill=\"#f4f4f4\"/>\n";
    // The program lived until it ended, not until its last log line: an iteration that never
    // completed runs to its end.
    double end_of_life = std::max(json_number(t, "last_elapsed"), json_number(t, "wall_seconds"));
    // At least 1 wide, so a test that ended at once can still be seen. The iteration bands are
    // painted over this line, which leaves it visible in the gaps between them.
    os << "<rect class=\"life\" x=\"" << f.L << "\" y=\"" << y0 + row / 2 - 1 << "\" width=\""
       << std::max(1.0, f.x(end_of_life) - f.L) << "\" height=\"2\" fill=\"#777\"/>\n";
    for (const auto& it : json_list(t, "iterations")) {
        double start = json_number(it, "started_elapsed");
        // The fallback is the end of the test's life, which is what stretches an unfinished
        // iteration's band up to the end mark.
        double end = json_number(it, "ended_elapsed", end_of_life);
        long number = json_count(it, "number");
        os << "<rect class=\"iteration\" x=\"" << f.x(start) << "\" y=\"" << y0 + 6 << "\" width=\""
           << std::max(1.0, f.x(end) - f.x(start)) << "\" height=\"" << row - 12 << "\" fill=\""
           << (number % 2 ? "#b9d3ee" : "#d5e5f5") << "\"><title>iteration " << number << ": "
           << start << " to " << end << " s</title></rect>\n";
    }
    // Keyed by pixel column, each entry holding how many lines fell there and the text of the
    // first.
    std::map<int, std::pair<int, std::string>> marks;
    for (const auto& e : json_list(t, "error_lines")) {
        std::string text = json_text(e, "text");
        // Lines that start with "reason: " get no mark. timeline() makes the same test before it
        // offers the legend entry, and the two must agree.
        if (text.starts_with("reason: ")) continue;
        // The cut to a whole number is what groups the lines: on an axis of 600 seconds, 100.0 and
        // 100.5 lie at 200.0 and 200.6 and share column 200.
        auto& m = marks[static_cast<int>(f.x(json_number(e, "elapsed")))];
        // The count of a new entry starts at 0, so only the first line in a column stores its
        // text. Of 500 lines in one column the tooltip shows the first "(and 499 more)".
        if (m.first++ == 0) m.second = fmt("%.0f", json_number(e, "elapsed")) + " s: " + text;
    }
    for (const auto& [px, m] : marks)
        os << "<rect class=\"err\" x=\"" << px - 1 << "\" y=\"" << y0 + 2
           << "\" width=\"3\" height=\"" << row - 4 << "\" fill=\"#d62728\"><title>"
           << html_escape(m.second)
           << (m.first > 1 ? " (and " + std::to_string(m.first - 1) + " more)" : "")
           << "</title></rect>\n";
    // How it ended, at its end: a cross for a death, a bar for a hang, a tick otherwise.
    EndMark mark = end_mark(t);
    double xe = f.x(end_of_life);
    // The group carries the title, so the tooltip belongs to the whole shape.
    os << "<g class=\"end " << mark.kind << "\"><title>"
       << html_escape(json_text(t, "name") + " ended at " + fmt("%.0f", end_of_life) +
                      " s: " + json_text(t, "how_stopped"))
       << "</title>" << mark_shape(mark.kind, xe, y0 + row / 2) << "</g>\n";
    // Painted last, over the bands, the error marks and the end mark, so that a bad block isn't
    // hidden by them.
    for (const auto& bb : json_list(t, "bad_blocks"))
        os << "<circle class=\"bad\" cx=\"" << f.x(json_number(bb, "elapsed")) << "\" cy=\""
           << y0 + row / 2 << "\" r=\"4\" fill=\"#5b2a86\"><title>bad block "
           << json_count(bb, "block") << "</title></circle>\n";
}

// The legend below the axis: what each mark means (only the marks the timeline has).
void timeline_legend(std::ostream& os, double yl, const TimelineFrame& f, bool errors, bool blocks,
                     const std::vector<std::string>& ends) {
    double xl = f.L;
    // Holds xl and yl by reference: each call moves the next entry 190 to the right, and the later
    // change of yl moves the second line down. A caller builds its shape from xl before the call,
    // so shape and text line up.
    auto key = [&](const std::string& shape, const char* text) {
        os << shape << "<text class=\"legend\" x=\"" << xl + 18 << "\" y=\"" << yl + 10 << "\">"
           << text << "</text>\n";
        xl += 190;
    };
    key("<rect x=\"" + fmt("%.0f", xl) + "\" y=\"" + fmt("%.0f", yl) +
            "\" width=\"7\" height=\"12\" fill=\"#b9d3ee\"/><rect x=\"" + fmt("%.0f", xl + 7) +
            "\" y=\"" + fmt("%.0f", yl) + "\" width=\"7\" height=\"12\" fill=\"#d5e5f5\"/>",
        "iteration (shades alternate)");
    if (errors)
        key("<rect x=\"" + fmt("%.0f", xl + 5) + "\" y=\"" + fmt("%.0f", yl - 1) +
                "\" width=\"3\" height=\"14\" fill=\"#d62728\"/>",
            "error line");
    if (blocks)
        key("<circle cx=\"" + fmt("%.0f", xl + 6) + "\" cy=\"" + fmt("%.0f", yl + 6) +
                "\" r=\"4\" fill=\"#5b2a86\"/>",
            "bad block");
    // The ends on a second line: each kind the timeline has.
    static const std::pair<const char*, const char*> kinds[] = {
        {"ended", "ended"}, {"failed", "ended by a failure"}, {"hung", "hung"}, {"died", "died"}};
    xl = f.L;
    yl += 18;
    // Walks the fixed list and not the ends, so each kind appears once and in the same order
    // whatever the tests' order. The names must match those end_mark returns, or a kind would go
    // without an entry. Four entries start at 80, 270, 460 and 650, within the width of 820.
    for (const auto& [kind, text] : kinds)
        if (std::find(ends.begin(), ends.end(), kind) != ends.end())
            key(mark_shape(kind, xl + 6, yl + 6), text);
}

}  // namespace

std::string timeline(const ordered_json& doc) {
    const auto& tests = json_list(doc, "tests");
    // The run as it went: a run stopped early is not drawn into the corner of its plan's time.
    double span = json_number(doc, "seconds", 1);
    bool errors = false, blocks = false;
    std::vector<std::string> ends;
    for (const auto& t : tests) {
        // The span grows to cover what the tests report even when the document's own seconds are
        // missing or too small; otherwise later marks would pile up at the right edge.
        span = std::max({span, json_number(t, "last_elapsed"), json_number(t, "wall_seconds")});
        ends.push_back(end_mark(t).kind);
        for (const auto& e : json_list(t, "error_lines")) {
            // Reason lines still stretch the axis, though they are not marked.
            span = std::max(span, json_number(e, "elapsed"));
            errors = errors || !json_text(e, "text").starts_with("reason: ");
        }
        blocks = blocks || !json_list(t, "bad_blocks").empty();
    }
    // A run of no length still gets an axis of at least one second, so the scale doesn't divide by
    // zero.
    span = std::max(span, 1.0);
    TimeAxis ta = time_axis(span);
    TimelineFrame f;
    // The axis ends at its last tick, not at the span, and is turned back into seconds because the
    // document's times are in seconds: a top of 60 in minutes gives 3600.
    f.full = ta.axis.top * ta.per_unit;
    double rows_end = f.T + f.row * tests.size();
    // The 80 hold the tick labels, the axis title and two legend lines. The second legend line
    // starts 65 below the rows and its tallest marks reach down to 80, so another line would need
    // more height.
    double H = rows_end + 80;
    std::ostringstream os;
    std::string shows = errors && blocks ? "iterations, error lines and bad blocks"
                        : errors         ? "iterations and error lines"
                        : blocks         ? "iterations and bad blocks"
                                         : "iterations";
    os << "<h2 id=\"timeline\">Timeline: " << shows << " of each test over the run</h2>\n";
    os << "<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << f.W
       << "\" height=\"" << H << "\" viewBox=\"0 0 " << f.W << " " << H
       << "\" role=\"img\" aria-label=\"timeline: " << shows << "\">\n";
    for (size_t i = 0; i < tests.size(); i++) timeline_row(os, tests[i], f.T + f.row * i, f);
    double ya = rows_end + 15;
    // Ticks are in the axis's unit while x() takes seconds, hence the factor: the tick at 30
    // minutes is placed at 1800 seconds.
    for (double v : ta.axis.ticks)
        os << "<text class=\"tick\" x=\"" << f.x(v * ta.per_unit) << "\" y=\"" << ya
           << "\" text-anchor=\"middle\">" << tick_label(ta.axis, v) << "</text>\n";
    os << "<text class=\"unit\" x=\"" << (f.L + f.W - f.R) / 2 << "\" y=\"" << ya + 16
       << "\" text-anchor=\"middle\">time since the start (" << ta.unit << ")</text>\n";
    timeline_legend(os, ya + 32, f, errors, blocks, ends);
    os << "</svg>\n";
    return os.str();
}

}  // namespace certify
