// certify's command line and what it checks before anything runs: the options become a Plan, the
// tests named (or the default set) are checked against what is built, the report paths, the
// password file and the test directory are checked, and the directory gets its "config".
//
// The caller parses first (parse_options), then builds and checks the plan in the order of the
// functions below. Every check that fails ends certify through setup_error (status 2), so a
// function that returns has found its part of the plan sound.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "run.h"

namespace certify {

// What the person asked for. `prepare` and `medium` are set by `certify prepare usb|cd|dvd`,
// `fleet` and `fleet_reports` by `certify fleet`.
struct Options {
    std::string time_label = "1 hr";
    std::string mode = "hard";
    int errormax = 0;
    std::string dir;
    std::string peer, user, password_file, binpath;
    int cdpattern = 0;
    std::string usbdevice = "auto", cddevice = "auto";
    std::string json, junit, html;
    std::string programs;
    int stall = 0;
    std::vector<std::string> tests;
    bool prepare = false;
    std::string medium;
    // `certify fleet REPORT.json...`: the machines' JSON reports, written as --html and --junit.
    bool fleet = false;
    std::vector<std::string> fleet_reports;
};

// Reads the command line into `opt` with the option table. Returns the exit status when certify
// ends here (--help: 0; a usage error, after its message: 2), nothing when `opt` is to be run.
std::optional<int> parse_options(int argc, char** argv, Options& opt);

// The folder certify itself was started from (where the programs are built by default).
std::string self_dir();

// Where certify looks for the programs when --programs is not given: the installed folder beside
// certify's own (<prefix>/lib/velk/bin for <prefix>/bin/certify) when there is one, else
// certify's own folder (a build tree).
std::string default_programs_dir();

// The run-time label a --time value names: one of the labels itself, or its short spelling
// ("1m", "15m", "1h", "120h", "indefinite"); "" for anything else.
std::string runtime_label_for(const std::string& spelling);

// The short spelling of a label: "1 min" -> "1m", "8 hr" -> "8h", "Indefinite" -> "indefinite".
std::string short_runtime_spelling(const std::string& label);

// The plan's settings from the options: the run time must name one of the labels, the password
// comes from its file, and every value must fit the configuration file (check_plan_values).
Plan plan_from_options(const Options& opt);

// Fills plan.tests: the tests named, each known, named once and built in `programs_dir`; or with
// none named the default set (disk, cpu, memory; graphics when an X display answers, network with
// a peer), leaving out what is not built. Returns the notes about what was left out.
std::vector<std::string> choose_tests(const Options& opt, const std::string& programs_dir,
                                      Plan& plan);

// Checks that each report asked for (--json, --junit, --html) can be written.
void check_report_paths(const Options& opt);

// Sets plan.dir: a new folder under /var/tmp, or `dir` (made when missing) when it holds nothing
// an earlier run of these tests left.
void make_test_directory(Plan& plan, const std::string& dir);

// Writes the plan's "config" into its test directory, readable by root only.
void write_config(const Plan& plan);

// Whether the X display named by DISPLAY accepts a connection.
bool x_display_answers();

// The password of the first line of `path`, without its line end.
std::string read_password_file(const std::string& path);

// Checks the values that go into the configuration file; returns an error text or "".
// A value may hold no newline (it would start a line of its own) and must fit its field.
std::string check_plan_values(const Plan& plan);

// The configuration file for the plan: every key the programs read, and one test line per test
// of the plan (plus `extra_tests`, for the single-pass programs' lines).
std::string config_text(const Plan& plan, const std::vector<std::string>& extra_tests = {});

}  // namespace certify
