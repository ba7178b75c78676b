// certify's command line and what it checks before anything runs: the options become a Plan, the
// tests named (or the default set) are checked against what is built and what the machine has
// (the devices each test reads or writes, the X display and x11perf), the report paths, the
// password file and the test directory are checked, and the directory gets its "config".
//
// The caller parses first (parse_options), then builds and checks the plan in the order of the
// functions below. Every check that fails ends certify through setup_error (status 2), so a
// function that returns has found its part of the plan sound. Nothing is written to a device
// before confirm_writes and, just before the program starts, recheck_devices.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "run.h"

namespace certify {

// What the person asked for. `prepare` and `medium` are set by `certify prepare usb|cd|dvd`,
// `fleet` and `fleet_reports` by `certify fleet`, `devices` by `certify devices`. A device option
// is a path or "auto" (the one device of its kind that discovery finds); the `*_given` flags tell
// an option given from its default.
struct Options {
    std::string time_label = "1 hr";
    std::string mode = "hard";
    int errormax = 0;
    int latency_limit = 30;
    // Bytes one read or write of a data test moves: "1M", "64k", "1k" (one block per call), or
    // bytes; and whether disk, penstick and penwriter bypass the system's cache.
    std::string io_size = "1M";
    bool io_size_given = false;
    bool direct = false;
    std::string dir;
    std::string peer, user, password_file, binpath;
    int cdpattern = 0;
    std::string usbdevice = "auto", cddevice = "auto";
    std::string cdrom = "auto", floppy = "auto";
    bool usbdevice_given = false, cddevice_given = false;
    bool yes = false;    // write without asking
    bool force = false;  // write a disk that is not removable (or not USB) too
    bool plan_only = false;
    bool strict = false;  // a stopped or hung test makes the run's exit status 1
    std::string json, junit, html;
    std::string programs;
    int stall = 0;
    std::vector<std::string> tests;
    bool prepare = false;
    std::string medium;
    // `certify fleet REPORT.json...`: the machines' JSON reports, written as --html and --junit.
    // Each REPORT is PATH or HOST=PATH (HOST: the machine's inventory name); --run names the
    // run, --unreachable HOST@WHEN marks a machine that did not answer, --strict fails STOPPED.
    bool fleet = false;
    std::vector<std::string> fleet_reports;
    std::string fleet_run;
    std::vector<std::string> fleet_unreachable;
    bool fleet_strict = false;
    // `certify compare OLD.json NEW.json`: two runs, a regression beyond the threshold (percent)
    // exits 1; written as --json and --html too.
    bool compare = false;
    std::vector<std::string> compare_reports;
    double compare_threshold = 10;
    bool devices = false, devices_json = false;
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

// The bytes an --io-size value names ("1k", "64K", "1M", "1m" in units of 1024, or a number of
// bytes): a whole number of 1024-byte blocks from 1k to 64M; nothing for anything else.
std::optional<int> io_size_bytes(const std::string& spelling);
// The same, ending certify (status 2) with what the option takes when the value is none.
int checked_io_size(const std::string& spelling);

// The short spelling of a label: "1 min" -> "1m", "8 hr" -> "8h", "Indefinite" -> "indefinite".
std::string short_runtime_spelling(const std::string& label);

// The folder the programs are started from: --programs, resolved and checked to be a folder no
// other user can put a program into (paths.h), or default_programs_dir().
std::string programs_folder(const Options& opt);

// The plan's settings from the options: the run time must name one of the labels (or its short
// spelling), the password comes from its file (read_password_file), --binpath must be a folder no
// other user can put an x11perf into (it is written resolved), and every value must fit the
// configuration file (check_plan_values).
Plan plan_from_options(const Options& opt);

// Fills plan.tests: the tests named, each known, named once and built in `programs_dir`; or with
// none named the default set (disk, cpu, memory; graphics when an X display answers, network with
// a peer), leaving out what is not built. Returns the notes about what was left out.
std::vector<std::string> choose_tests(const Options& opt, const std::string& programs_dir,
                                      Plan& plan);

// The device of each test that reads or writes one (cdrom, floppy, penstick): the one its option
// names, or with "auto" the one discovery found (none: the program looks at its own fixed path,
// and a note says so; more than one: a set-up error that lists them). A block device is bound
// over the program's fixed paths and the config names that path; an image file is named as it is.
// A device to be written must not be in use and must be of its kind (removable USB, floppy,
// optical) unless `force`. Returns the notes.
std::vector<std::string> plan_devices(const Options& opt, const Discovered& m, Plan& plan);

// graphics needs an X display that answers and x11perf: --binpath, or the folder of x11perf on
// PATH. Named, it is refused without them; in the default set it is left out, with a note.
std::vector<std::string> plan_tools(const Options& opt, const Discovered& m, Plan& plan);

// Checks a device a program is to write: not in use, and of the kind named (a removable USB disk,
// "usb"; a floppy drive, "floppy"; an optical drive, "optical") unless `force`.
void check_write_target(const DeviceUse& use, const char* kind, bool force);

// Shows every device the plan writes and asks on the terminal; with `yes` it only shows them.
// Without a terminal and without `yes`, the plan is refused.
void confirm_writes(const std::vector<DeviceUse>& uses, bool yes);

// Identifies every device the plan writes again: one that now names another medium (another
// device number, size, serial, disk sequence number, inode) is refused.
void recheck_devices(const std::vector<DeviceUse>& uses);

// `--plan`: the plan, the config (the password only as set or unset) under `config_title`, and
// every device it would read and write with its identity. `where` names the folder.
std::string plan_text(const Plan& plan, const std::string& where, const std::string& config_title,
                      const std::string& config, const std::vector<std::string>& notes);

// The line certify shows when it hands a device to a test.
std::string device_line(const DeviceUse& use);

// Checks that each report asked for (--json, --junit, --html) can be written (paths.h:
// report_path_refusal) and that no two of them name one file.
void check_report_paths(const Options& opt);

// Sets plan.dir: a new folder under /var/tmp, or `dir` (made when missing), resolved. The folder
// must be one of this user's that no other user can plant a file or link in (paths.h), no other
// certify run may be using it, and it may hold nothing an earlier run of these tests left. Returns
// the descriptor of its lock (certify.lock), which the caller keeps open for the whole run.
int make_test_directory(Plan& plan, const std::string& dir);

// `--plan`: every check make_test_directory makes, without making, locking or writing anything:
// the folder named (or /var/tmp for a new one) must be one the run would take, an existing one
// must not be held by another run nor hold an earlier run's files. Sets plan.dir to the folder
// the run would use; returns the existing folder whose file system it would write into.
std::string check_test_directory(Plan& plan, const std::string& dir);

// Writes the plan's "config" into its test directory, readable by its owner only: into a new file
// of its own, renamed into place (common.h: write_file).
void write_config(const Plan& plan);

// A warning when the disk test's pattern files may not fit into the free space of the test
// directory's file system (2,048,000,000 bytes a pass, four times that in hard mode); "" when they
// fit or the plan has no disk test. The run goes on after the warning: the test then fails for
// want of space and says so.
// `folder` is where the free space is measured ("" for plan.dir), for a plan whose directory is
// still to be made.
std::string disk_space_warning(const Plan& plan, const std::string& folder = "");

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
