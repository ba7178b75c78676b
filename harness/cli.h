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

// What the person asked for. `prepare` and `medium` are set by `certify prepare usb|cd|dvd`.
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
};

// Reads the command line into `opt` with the option table. Returns the exit status when certify
// ends here (--help: 0; a usage error, after its message: 2), nothing when `opt` is to be run.
std::optional<int> parse_options(int argc, char** argv, Options& opt);

// The folder certify itself was started from (where the programs are built by default).
std::string self_dir();

// The folder the programs are started from: --programs, resolved and checked to be a folder no
// other user can put a program into (paths.h), or certify's own folder.
std::string programs_folder(const Options& opt);

// The plan's settings from the options: the run time must be one of the labels, the password
// comes from its file (read_password_file), --binpath must be a folder no other user can put an
// x11perf into (it is written resolved), and every value must fit the configuration file
// (check_plan_values).
Plan plan_from_options(const Options& opt);

// Fills plan.tests: the tests named, each known, named once and built in `programs_dir`; or with
// none named the default set (disk, cpu, memory; graphics when an X display answers, network with
// a peer), leaving out what is not built. Returns the notes about what was left out.
std::vector<std::string> choose_tests(const Options& opt, const std::string& programs_dir,
                                      Plan& plan);

// Checks that each report asked for (--json, --junit, --html) can be written (paths.h:
// report_path_refusal) and that no two of them name one file.
void check_report_paths(const Options& opt);

// Sets plan.dir: a new folder under /var/tmp, or `dir` (made when missing), resolved. The folder
// must be one of this user's that no other user can plant a file or link in (paths.h), no other
// certify run may be using it, and it may hold nothing an earlier run of these tests left. Returns
// the descriptor of its lock (certify.lock), which the caller keeps open for the whole run.
int make_test_directory(Plan& plan, const std::string& dir);

// Writes the plan's "config" into its test directory, readable by its owner only: into a new file
// of its own, renamed into place (common.h: write_file).
void write_config(const Plan& plan);

// A warning when the disk test's pattern files may not fit into the free space of the test
// directory's file system (2,048,000,000 bytes a pass, four times that in hard mode); "" when they
// fit or the plan has no disk test. The run goes on after the warning: the test then fails for
// want of space and says so.
std::string disk_space_warning(const Plan& plan);

// Whether the X display named by DISPLAY accepts a connection.
bool x_display_answers();

// The password of the first line of `path`, without its line end. The file must be a regular
// file of at most 1024 bytes, read without following a link or waiting (a FIFO is refused).
std::string read_password_file(const std::string& path);

// Checks the values that go into the configuration file; returns an error text or "".
// A value may hold no newline (it would start a line of its own) and must fit its field.
std::string check_plan_values(const Plan& plan);

// The configuration file for the plan: every key the programs read, and one test line per test
// of the plan (plus `extra_tests`, for the single-pass programs' lines).
std::string config_text(const Plan& plan, const std::vector<std::string>& extra_tests = {});

}  // namespace certify
