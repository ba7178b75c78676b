// `certify fleet` and `certify compare`: the JSON reports of many machines (or two runs of one)
// read back and set side by side. Each report is a document from another machine: it is read
// through a filter that keeps what a fleet page shows (the run, the machine, each test's verdict,
// why line, figure statistics and bad-block summary, the first error lines and bad blocks, the
// last iteration) and drops the rest as it goes, so reading holds about one report's text and a
// small part of it at a time; what is kept is read only through the safe accessors of parts.h.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace certify {

// The report versions read: 1, and 2 (which adds fields).
constexpr int kOldestReportVersion = 1;
constexpr int kNewestReportVersion = 2;

// What the filter keeps of each test's long lists.
constexpr size_t kFleetErrorLines = 1000;
constexpr size_t kFleetBadBlocks = 16;

// One machine's run as `certify fleet` read it. `host` is the machine's inventory name when the
// caller gave one (HOST=PATH), `run` the run's name; a machine that did not answer has
// `unreachable` set and `last_seen` the time it was last heard from ("never").
struct FleetReport {
    std::string path;
    std::string host;
    std::string run;
    std::string problem;  // "" when `doc` is a report of this format
    nlohmann::ordered_json doc;
    std::string html;  // the machine's own HTML report beside the JSON, "" when there is none
    bool unreachable = false;
    std::string last_seen;
};

// Reads the text of the report at `path` (used to find the HTML beside it and in the why line
// of a document that cannot be read).
FleetReport read_fleet_report(const std::string& path, std::string_view text);

// The report's verdict: PASS, FAIL, STOPPED, HUNG; UNREACHABLE for a machine that did not answer
// and had no report; FAIL for a document that cannot be read; UNKNOWN for any other text.
std::string machine_verdict(const FleetReport& r);

// The row's name: the inventory host, else the document's host, else "unknown".
std::string machine_name(const FleetReport& r);

// Each figure of a fleet set beside the others: per test and figure label, the median of the
// machines' medians and each machine's ratio to it. A machine below kSlowRatio of the median
// (above kFastRatio where lower is better) is an outlier.
constexpr double kSlowRatio = 0.7;
constexpr double kFastRatio = 1.3;
struct FigureRatio {
    size_t machine;  // index into the reports
    double median;
    double ratio;
    bool outlier;
};
struct FleetFigure {
    std::string test, label, unit;
    bool lower_is_better = false;
    double fleet_median = 0;
    std::vector<FigureRatio> machines;
};
std::vector<FleetFigure> fleet_figures(const std::vector<FleetReport>& reports);

// True for figures in units of time, or marked "lower_is_better" by their report.
bool lower_is_better(const nlohmann::ordered_json& statistics);

// Each report's name where several share a host: the testsuite's "certify.HOST", then ".RUN",
// then ".STARTED" (digits only), then ".N" added until every name is one of its own.
std::vector<std::string> suite_names(const std::vector<FleetReport>& reports);

// JUnit XML with one testsuite per report (a report that could not be read, or a machine that
// did not answer, is a testsuite with one testcase in error); the fleet's HTML page (`page_dir`
// is the folder it is written to, for the links to each machine's own report); the fleet as one
// JSON document (format "velk-certify-fleet").
std::string fleet_junit(const std::vector<FleetReport>& reports);
std::string fleet_html(const std::vector<FleetReport>& reports, const std::string& page_dir);
std::string fleet_json(const std::vector<FleetReport>& reports);

// "host: FAIL" (or "host: cannot read PATH: why", "host: did not answer ...") for the terminal.
std::string fleet_line(const FleetReport& report);

// 0 when every machine passed or was stopped by its person (with `strict`: passed), 1 otherwise.
int fleet_exit_status(const std::vector<FleetReport>& reports, bool strict = false);

// `certify compare OLD NEW`: two runs (of one machine) figure by figure and test by test. A
// figure worse by more than `threshold` (0.1: 10 %), a test that passed and now does not, and a
// bad block the old run did not see are regressions.
struct Comparison {
    struct Figure {
        std::string test, label, unit;
        bool lower_is_better = false;
        double old_median = 0, new_median = 0, ratio = 0;
        bool regression = false;
    };
    struct Verdict {
        std::string test, old_verdict, new_verdict;
        bool regression = false;
    };
    struct BadBlock {
        std::string test;
        long block;
    };
    std::string old_name, new_name;
    double threshold = 0.1;
    std::vector<Figure> figures;
    std::vector<Verdict> verdicts;  // the tests whose verdict changed, or that one run lacks
    std::vector<BadBlock> new_bad_blocks;
    // What the runs did differently that changes their figures (how the data tests moved their
    // data): "the data tests moved 1.0 KiB a read or write in the old run, 1.0 MiB in the new".
    std::vector<std::string> notes;
    int regressions() const;
};
Comparison compare_reports(const FleetReport& old_run, const FleetReport& new_run,
                           double threshold);
std::string comparison_text(const Comparison& c);
std::string comparison_json(const Comparison& c);
std::string comparison_html(const Comparison& c);

}  // namespace certify
