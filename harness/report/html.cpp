#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

namespace certify {

namespace {

std::string iso_time(long t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&tt, &tm);
    char out[40];
    strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
    return out;
}

std::string fmt(const char* f, double v) {
    char out[64];
    std::snprintf(out, sizeof out, f, v);
    return out;
}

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

long run_span(const RunResult& run) {
    long span = run.plan.seconds;
    for (const auto& t : run.tests) span = std::max(span, t.last_elapsed);
    return std::max(span, 1L);
}

}  // namespace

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
        for (const auto& st : t.figure_stats()) {
            std::snprintf(line, sizeof line,
                          "          %-22s min %9.2f  median %9.2f  max %9.2f  (%d)\n",
                          st.label.c_str(), st.min, st.median, st.max, st.count);
            os << line;
        }
        for (const auto& bb : t.bad_blocks) {
            std::snprintf(line, sizeof line, "          bad block %d%s: ", bb.block,
                          bb.child ? (" (child " + std::to_string(bb.child) + ")").c_str() : "");
            os << line << plain_text(bb.diagnosis) << "\n";
        }
    }
    return os.str();
}

namespace {

using nlohmann::ordered_json;

ordered_json plan_json(const Plan& plan) {
    ordered_json j;
    j["tests"] = plan.tests;
    j["time"] = plan.time_label;
    j["seconds"] = plan.seconds;
    j["mode"] = plan.mode;
    j["errormax"] = plan.errormax;
    j["dir"] = plan.dir;
    j["peer"] = plan.peer;
    j["user"] = plan.user;
    j["password_file"] = plan.password_file;
    j["binpath"] = plan.binpath;
    j["cdpattern"] = plan.cdpattern;
    j["cddevice"] = plan.cddevice;
    j["usbdevice"] = plan.usbdevice;
    return j;
}

// An iteration with the figures logged during it.
ordered_json iteration_json(const TestRecord& t, const IterationRecord& it) {
    ordered_json ji;
    ji["number"] = it.number;
    ji["started"] = it.started;
    ji["ended"] = it.ended >= 0 ? ordered_json(it.ended) : ordered_json(nullptr);
    ji["figures"] = ordered_json::array();
    for (const auto& s : t.figures) {
        if (s.iteration != it.number) continue;
        ordered_json jf;
        jf["label"] = s.figure.label();
        jf["value"] = s.figure.value;
        jf["unit"] = s.figure.unit;
        jf["child"] = s.child;
        jf["elapsed"] = s.elapsed;
        if (s.figure.blocks >= 0) {
            jf["blocks"] = s.figure.blocks;
            jf["seconds"] = s.figure.seconds;
        }
        ji["figures"].push_back(jf);
    }
    return ji;
}

ordered_json bad_block_json(const BadBlock& bb) {
    ordered_json jb;
    jb["block"] = bb.block;
    jb["child"] = bb.child;
    jb["elapsed"] = bb.elapsed;
    jb["expected_file"] = bb.expected_file;
    jb["kind"] = bb.kind;
    jb["diagnosis"] = bb.diagnosis;
    jb["bytes_shown"] = bb.bytes.size();
    jb["complete"] = bb.complete;
    jb["runs"] = record_runs(bb);
    jb["records"] = ordered_json::array();
    for (const auto& r : bb.records)
        jb["records"].push_back(
            {{"position", r.position}, {"file", r.file}, {"block", r.block}, {"offset", r.offset}});
    jb["changes"] = ordered_json::array();
    for (const auto& c : bb.changes)
        jb["changes"].push_back(
            {{"position", c.position}, {"expected", c.expected}, {"found", c.found}});
    return jb;
}

ordered_json test_json(const TestRecord& t) {
    ordered_json jt;
    jt["name"] = t.name;
    jt["verdict"] = t.verdict;
    jt["how_stopped"] = t.how_stopped;
    jt["errors"] = t.errors_counted;
    jt["errors_logged"] = t.errors_logged;
    jt["exit_code"] = t.exit_code;
    jt["signal"] = t.term_signal;
    jt["wall_seconds"] = std::round(t.wall_seconds * 10) / 10;
    if (t.status) {
        jt["status"] = {{"running", t.status->running},
                        {"iteration", t.status->iteration},
                        {"errors", t.status->errors},
                        {"pid", t.status->pid},
                        {"elapsed", t.status->elapsed}};
    }
    jt["iterations"] = ordered_json::array();
    for (const auto& it : t.iterations) jt["iterations"].push_back(iteration_json(t, it));
    jt["figures"] = ordered_json::array();
    for (const auto& st : t.figure_stats())
        jt["figures"].push_back({{"label", st.label},
                                 {"count", st.count},
                                 {"min", st.min},
                                 {"median", st.median},
                                 {"max", st.max}});
    jt["error_lines"] = ordered_json::array();
    for (const auto& e : t.errors)
        jt["error_lines"].push_back({{"elapsed", e.elapsed},
                                     {"child", e.child},
                                     {"iteration", e.iteration},
                                     {"text", e.text}});
    jt["bad_blocks_seen"] = t.bad_blocks_seen;
    jt["bad_blocks"] = ordered_json::array();
    for (const auto& bb : t.bad_blocks) jt["bad_blocks"].push_back(bad_block_json(bb));
    return jt;
}

}  // namespace

std::string to_json(const RunResult& run) {
    ordered_json doc;
    doc["tool"] = "certify";
    doc["host"] = run.plan.hostname;
    doc["started"] = iso_time(run.started_at);
    doc["ended"] = iso_time(run.ended_at);
    doc["seconds"] = run.ended_at - run.started_at;
    doc["exit_status"] = run.exit_status;
    doc["interrupts"] = run.interrupts;
    doc["plan"] = plan_json(run.plan);
    doc["tests"] = ordered_json::array();
    for (const auto& t : run.tests) doc["tests"].push_back(test_json(t));
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string to_junit(const RunResult& run) {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    int failures = 0;
    for (const auto& t : run.tests) failures += t.verdict == "FAIL";
    auto suites = doc.append_child("testsuites");
    suites.append_attribute("name") = "certify";
    suites.append_attribute("tests") = static_cast<int>(run.tests.size());
    suites.append_attribute("failures") = failures;
    suites.append_attribute("errors") = 0;
    suites.append_attribute("time") = static_cast<double>(run.ended_at - run.started_at);
    auto suite = suites.append_child("testsuite");
    std::string host = plain_text(run.plan.hostname);
    suite.append_attribute("name") = ("certify." + host).c_str();
    suite.append_attribute("tests") = static_cast<int>(run.tests.size());
    suite.append_attribute("failures") = failures;
    suite.append_attribute("errors") = 0;
    suite.append_attribute("skipped") = 0;
    suite.append_attribute("time") = static_cast<double>(run.ended_at - run.started_at);
    suite.append_attribute("timestamp") = iso_time(run.started_at).c_str();
    suite.append_attribute("hostname") = host.c_str();
    auto props = suite.append_child("properties");
    auto prop = [&](const char* name, const std::string& value) {
        auto p = props.append_child("property");
        p.append_attribute("name") = name;
        p.append_attribute("value") = plain_text(value).c_str();
    };
    prop("time", run.plan.time_label);
    prop("mode", run.plan.mode);
    prop("errormax", std::to_string(run.plan.errormax));
    prop("dir", run.plan.dir);
    for (const auto& t : run.tests) {
        auto tc = suite.append_child("testcase");
        tc.append_attribute("name") = t.name.c_str();
        tc.append_attribute("classname") = ("certify." + host).c_str();
        tc.append_attribute("time") = std::round(t.wall_seconds * 10) / 10;
        std::string out = "iterations: " + std::to_string(t.current_iteration()) +
                          "\nerrors: " + std::to_string(t.errors_counted) +
                          "\nhow it stopped: " + t.how_stopped + "\nverdict: " + t.verdict + "\n";
        for (const auto& st : t.figure_stats())
            out += st.label + ": min " + fmt("%.2f", st.min) + ", median " +
                   fmt("%.2f", st.median) + ", max " + fmt("%.2f", st.max) + "\n";
        if (t.verdict == "FAIL") {
            auto f = tc.append_child("failure");
            std::string message = t.how_stopped;
            if (t.errors_counted > 0)
                message += ", " + std::to_string(t.errors_counted) + " errors";
            f.append_attribute("message") = plain_text(message).c_str();
            f.append_attribute("type") =
                t.errors_counted > 0 || !t.bad_blocks.empty() ? "errors" : "stopped";
            std::string body;
            for (const auto& e : t.errors) {
                body += std::to_string(e.elapsed) + " s";
                if (e.child) body += " child " + std::to_string(e.child);
                body += ": " + e.text + "\n";
            }
            for (const auto& bb : t.bad_blocks)
                body += "bad block " + std::to_string(bb.block) + ": " + bb.diagnosis + "\n";
            f.text().set(plain_text(body, true).c_str());
        }
        tc.append_child("system-out").text().set(plain_text(out, true).c_str());
    }
    std::ostringstream os;
    doc.save(os, "  ", pugi::format_default, pugi::encoding_utf8);
    return os.str();
}

namespace {

const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                          "#ff7f0e", "#8c564b", "#e377c2", "#17becf"};

// A chart of one test's figures per iteration: one series per figure kind, a point per process
// and iteration, a line through the per-iteration medians.
std::string figure_chart(const TestRecord& t) {
    if (t.figures.empty()) return "<p class=\"none\">No figures were logged.</p>\n";
    const double W = 640, H = 240, L = 60, R = 150, T = 15, B = 35;
    int max_iter = 1;
    double max_v = 0;
    for (const auto& s : t.figures) {
        max_iter = std::max(max_iter, s.iteration);
        max_v = std::max(max_v, s.figure.value);
    }
    if (max_v <= 0) max_v = 1;
    max_v *= 1.1;
    auto x = [&](double it) {
        return L + (max_iter == 1 ? (W - L - R) / 2 : (it - 1) * (W - L - R) / (max_iter - 1));
    };
    auto y = [&](double v) { return T + (H - T - B) * (1 - v / max_v); };
    std::ostringstream os;
    os << "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W
       << "\" height=\"" << H << "\" viewBox=\"0 0 " << W << " " << H
       << "\" role=\"img\" aria-label=\"figures of " << html_escape(t.name)
       << " per iteration\">\n";
    os << "<rect x=\"" << L << "\" y=\"" << T << "\" width=\"" << W - L - R << "\" height=\""
       << H - T - B << "\" fill=\"#fafafa\" stroke=\"#999\"/>\n";
    for (int k = 0; k <= 4; k++) {
        double v = max_v * k / 4;
        os << "<line x1=\"" << L << "\" x2=\"" << W - R << "\" y1=\"" << y(v) << "\" y2=\"" << y(v)
           << "\" stroke=\"#ddd\"/><text x=\"" << L - 5 << "\" y=\"" << y(v) + 4
           << "\" text-anchor=\"end\">" << fmt("%.1f", v) << "</text>\n";
    }
    int step = std::max(1, max_iter / 10);
    for (int it = 1; it <= max_iter; it += step)
        os << "<text x=\"" << x(it) << "\" y=\"" << H - B + 15 << "\" text-anchor=\"middle\">" << it
           << "</text>\n";
    os << "<text x=\"" << (L + W - R) / 2 << "\" y=\"" << H - 5
       << "\" text-anchor=\"middle\">iteration</text>\n";
    std::map<std::string, std::map<int, std::vector<double>>> series;
    std::vector<std::string> order;
    for (const auto& s : t.figures) {
        auto label = s.figure.label();
        if (!series.count(label)) order.push_back(label);
        series[label][s.iteration].push_back(s.figure.value);
    }
    for (size_t i = 0; i < order.size(); i++) {
        const char* colour = kColours[i % 8];
        std::string points;
        for (auto& [it, values] : series[order[i]]) {
            std::sort(values.begin(), values.end());
            double med = values[values.size() / 2];
            points += fmt("%.1f", x(it)) + "," + fmt("%.1f", y(med)) + " ";
            for (double v : values)
                os << "<circle cx=\"" << x(it) << "\" cy=\"" << y(v) << "\" r=\"3\" fill=\""
                   << colour << "\"><title>" << html_escape(order[i]) << " iteration " << it << ": "
                   << fmt("%.2f", v) << "</title></circle>\n";
        }
        os << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\" points=\""
           << points << "\"/>\n";
        os << "<rect x=\"" << W - R + 10 << "\" y=\"" << T + 18 * i
           << "\" width=\"12\" height=\"12\" fill=\"" << colour << "\"/><text x=\"" << W - R + 27
           << "\" y=\"" << T + 18 * i + 11 << "\">" << html_escape(order[i]) << "</text>\n";
    }
    os << "</svg>\n";
    return os.str();
}

// One row per test across the run's time: iterations as bands, errors as red marks.
std::string timeline(const RunResult& run) {
    const double W = 800, L = 80, R = 20, row = 28, T = 10;
    long span = run_span(run);
    double H = T + row * run.tests.size() + 30;
    auto x = [&](double s) {
        return L + (W - L - R) * std::clamp(s, 0.0, static_cast<double>(span)) / span;
    };
    std::ostringstream os;
    os << "<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W
       << "\" height=\"" << H << "\" viewBox=\"0 0 " << W << " " << H
       << "\" role=\"img\" aria-label=\"timeline of errors\">\n";
    for (size_t i = 0; i < run.tests.size(); i++) {
        const auto& t = run.tests[i];
        double y0 = T + row * i;
        os << "<text x=\"" << L - 8 << "\" y=\"" << y0 + row / 2 + 4 << "\" text-anchor=\"end\">"
           << html_escape(t.name) << "</text>\n";
        os << "<rect x=\"" << L << "\" y=\"" << y0 + 4 << "\" width=\"" << W - L - R
           << "\" height=\"" << row - 8 << "\" fill=\"#f4f4f4\"/>\n";
        for (const auto& it : t.iterations) {
            long end = it.ended >= 0 ? it.ended : t.last_elapsed;
            os << "<rect x=\"" << x(it.started) << "\" y=\"" << y0 + 6 << "\" width=\""
               << std::max(1.0, x(end) - x(it.started)) << "\" height=\"" << row - 12
               << "\" fill=\"" << (it.number % 2 ? "#b9d3ee" : "#d5e5f5") << "\"><title>iteration "
               << it.number << ": " << it.started << "-" << end << " s</title></rect>\n";
        }
        for (const auto& e : t.errors)
            os << "<rect class=\"err\" x=\"" << x(e.elapsed) - 1 << "\" y=\"" << y0 + 2
               << "\" width=\"3\" height=\"" << row - 4 << "\" fill=\"#d62728\"><title>"
               << e.elapsed << " s: " << html_escape(e.text) << "</title></rect>\n";
    }
    double ya = T + row * run.tests.size() + 15;
    for (int k = 0; k <= 4; k++) {
        double s = span * k / 4.0;
        os << "<text x=\"" << x(s) << "\" y=\"" << ya << "\" text-anchor=\"middle\">"
           << fmt("%.0f", s) << " s</text>\n";
    }
    os << "</svg>\n";
    return os.str();
}

}  // namespace

std::string to_html(const RunResult& run) {
    std::ostringstream os;
    os << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
          "'unsafe-inline'\">\n"
          "<title>certify: "
       << html_escape(run.plan.hostname) << " " << html_escape(iso_time(run.started_at))
       << "</title>\n"
       << "<style>\nbody{font-family:sans-serif;margin:1.5em;color:#222}\ntable{border-collapse:"
          "collapse;margin:.5em 0}\n"
          "td,th{border:1px solid #bbb;padding:.25em .6em;text-align:left}\nth{background:#eee}\n"
          ".PASS{background:#c8f0c8}.FAIL{background:#f6c4c4}.STOPPED{background:#f3e7b0}\n"
          "svg "
          "text{font-size:11px;font-family:sans-serif}\npre{background:#f6f6f6;padding:.5em;font-"
          "size:11px;"
          "max-height:20em;overflow:auto}\n.none{color:#777}\n</style>\n</head>\n<body>\n";
    os << "<h1>certify on " << html_escape(run.plan.hostname) << "</h1>\n";
    os << "<p>Started " << html_escape(iso_time(run.started_at)) << ", ended "
       << html_escape(iso_time(run.ended_at)) << "; run time " << html_escape(run.plan.time_label)
       << ", " << html_escape(run.plan.mode) << " mode"
       << (run.plan.errormax ? ", error maximum " + std::to_string(run.plan.errormax)
                             : std::string())
       << "; test directory " << html_escape(run.plan.dir) << ". Exit status " << run.exit_status
       << ".</p>\n";
    os << "<h2>Summary</h2>\n<table>\n<tr><th>test</th><th>iterations</th><th>errors</th><th>how "
          "it stopped</th>"
          "<th>figures (min / median / max)</th><th>verdict</th></tr>\n";
    for (const auto& t : run.tests) {
        os << "<tr><td>" << html_escape(t.name) << "</td><td>" << t.current_iteration()
           << "</td><td>" << t.errors_counted << "</td><td>" << html_escape(t.how_stopped)
           << "</td><td>";
        for (const auto& st : t.figure_stats())
            os << html_escape(st.label) << ": " << fmt("%.2f", st.min) << " / "
               << fmt("%.2f", st.median) << " / " << fmt("%.2f", st.max) << "<br>";
        os << "</td><td class=\"" << html_escape(t.verdict) << "\">" << html_escape(t.verdict)
           << "</td></tr>\n";
    }
    os << "</table>\n<h2>Timeline of errors</h2>\n" << timeline(run);
    for (const auto& t : run.tests) {
        os << "<h2 id=\"test-" << html_escape(t.name) << "\">" << html_escape(t.name) << "</h2>\n";
        os << "<h3>Figures per iteration</h3>\n" << figure_chart(t);
        if (!t.errors.empty()) {
            os << "<h3>Error "
                  "lines</h3>\n<table>\n<tr><th>elapsed</th><th>process</th><th>iteration</"
                  "th><th>line</th></tr>\n";
            size_t shown = 0;
            for (const auto& e : t.errors) {
                if (++shown > 500) break;
                os << "<tr><td>" << e.elapsed << " s</td><td>"
                   << (e.child ? "child " + std::to_string(e.child) : "test") << "</td><td>"
                   << e.iteration << "</td><td>" << html_escape(e.text) << "</td></tr>\n";
            }
            os << "</table>\n";
            if (t.errors.size() > 500)
                os << "<p>(" << t.errors.size() - 500 << " more in the JSON report)</p>\n";
        }
        if (!t.bad_blocks.empty()) {
            os << "<h3>Bad blocks</h3>\n";
            size_t shown = 0;
            for (const auto& bb : t.bad_blocks) {
                if (++shown > 50) break;
                os << "<p><b>Block " << bb.block << "</b>"
                   << (bb.child ? " (child " + std::to_string(bb.child) + ")" : "") << " at "
                   << bb.elapsed << " s: " << html_escape(bb.diagnosis) << "</p>\n<ul>";
                for (const auto& run_text : record_runs(bb))
                    os << "<li>" << html_escape(run_text) << "</li>";
                os << "</ul>\n<pre>" << html_escape(bb.bytes.substr(0, 2048)) << "</pre>\n";
            }
        }
    }
    os << "</body>\n</html>\n";
    return os.str();
}

}  // namespace certify
