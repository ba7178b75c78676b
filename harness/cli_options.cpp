// certify's option table. It is the one part of the command line that needs CLI11, so it is
// built into certify alone; the checks and the config writer (cli.cpp) stay in the library the
// unit tests feed.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "cli.h"
#include "version.h"

namespace certify {

namespace {

// The devices and the safety options, the same for a run and for `prepare`.
void add_device_options(CLI::App& app, Options& opt) {
    // The callback runs only when the option is on the command line, so usbdevice_given is set
    // even for a typed "auto", which the default text alone could not show. It holds `opt` by
    // reference, so `opt` must outlive the parse.
    app.add_option("--usbdevice", opt.usbdevice,
                   "USB stick: a device or image path, or auto (the one USB disk found)")
        ->each([&opt](const std::string&) { opt.usbdevice_given = true; });
    app.add_option("--cddevice", opt.cddevice, "CD/DVD writer for cdrecord, or auto")
        ->each([&opt](const std::string&) { opt.cddevice_given = true; });
    app.add_option("--cdrom", opt.cdrom, "optical drive: a device path, or auto (the one found)");
    app.add_option("--floppy", opt.floppy, "floppy drive: a device path, or auto (the one found)");
    app.add_flag("--yes", opt.yes, "write the devices shown without asking");
    app.add_flag("--force", opt.force,
                 "write a disk that is not a removable USB disk, floppy or optical drive");
    app.add_flag("--plan", opt.plan_only,
                 "show the plan, its config and every device read and written; start nothing");
}

// How the data tests move their blocks: the same pattern and counts in every case.
void add_io_options(CLI::App& app, Options& opt) {
    // No check is attached here, so a word such as "abc" parses and is kept as text. Whoever uses
    // it must turn it into bytes with checked_io_size or io_size_bytes.
    app.add_option("--io-size", opt.io_size,
                   "bytes one read or write of a data test moves, in whole KiB: 1k (one block per "
                   "call), 64k, 1M, up to 64M, or bytes; the blocks, pattern and counts stay the "
                   "same")
        ->each([&opt](const std::string&) { opt.io_size_given = true; });
    app.add_flag("--direct", opt.direct,
                 "disk, penstick and penwriter read and write past the system's cache (direct "
                 "I/O, sizes rounded up to 4 KiB), measuring the device itself");
}

// Each option writes straight into its member of `opt`, and one that is not given writes nothing.
// The initial values in Options are therefore the real defaults, and changing one there changes
// the command line's behaviour.
void add_run_options(CLI::App& app, Options& opt) {
    app.add_option("--time", opt.time_label,
                   "run time: 1, 5, 15 or 30 min; 1, 2, 4, 8, 16, 24, 36, 48, 72, 96 or 120 hr; "
                   "Indefinite; or short: 1m ... 30m, 1h ... 120h, indefinite");
    // The match is exact, so "Hard" is a usage error and later code sees one of these two
    // spellings.
    app.add_option("--mode", opt.mode, "gentle or hard")->check(CLI::IsMember({"gentle", "hard"}));
    app.add_option("--errormax", opt.errormax, "stop a test at this many errors (0: no maximum)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--latency-limit", opt.latency_limit,
                   "seconds one read or write of a data test may take before it is an error (0: "
                   "no limit)")
        ->check(CLI::NonNegativeNumber);
    add_io_options(app, opt);
    app.add_option("--dir", opt.dir,
                   "test directory: yours, writable by nobody else (created if missing; default: a "
                   "new folder under /var/tmp)");
    app.add_option("--peer", opt.peer, "FTP peer host for the network test");
    app.add_option("--user", opt.user, "FTP user on the peer");
    app.add_option("--password-file", opt.password_file,
                   "file holding the FTP password (one line)");
    app.add_option("--binpath", opt.binpath,
                   "folder holding x11perf (default: the folder of x11perf on PATH)");
    app.add_option("--cdpattern", opt.cdpattern, "1: the disc in the drive is a pattern disc")
        ->check(CLI::Range(0, 1));
    add_device_options(app, opt);
    app.add_flag("--strict", opt.strict,
                 "exit 1 when a test was stopped before its time or hung (for CI), not only when "
                 "one failed");
    app.add_option("--json", opt.json, "write the run as one JSON document");
    app.add_option("--junit", opt.junit, "write JUnit XML, one testcase per test");
    app.add_option("--html", opt.html, "write a self-contained HTML report");
    app.add_option("--programs", opt.programs,
                   "folder holding the test programs (default: the installed "
                   "../lib/velk/bin beside certify, else certify's own folder)");
    // Zero cannot be typed here, because the check wants a number above it. A `stall` of 0
    // therefore means the option was not given.
    app.add_option(
           "--stall", opt.stall,
           "call a test hung after this many quiet or stopped seconds (default: quiet from its "
           "iterations, stopped 10)")
        ->check(CLI::PositiveNumber);
    // The help text takes its names from known_tests(), so a new test shows up here by itself. The
    // names typed are not checked at this point: an unknown one parses, and choose_tests has to
    // refuse it.
    std::string tests = "tests to run:";
    for (const auto& t : known_tests()) tests += " " + t;
    app.add_option("TEST", opt.tests, tests);
}

// Words after "prepare" are matched against this subcommand and not handed back to the main
// command, so the options it shares with a run have to be added again. They fill the same members
// of `opt`, and those of the command not used stay untouched, so the two sets do not overwrite
// each other.
CLI::App* add_prepare(CLI::App& app, Options& opt) {
    auto* prep = app.add_subcommand(
        "prepare", "write and verify a medium once: usb (penwriter), cd (cdrw), dvd (dvdrw)");
    prep->add_option("medium", opt.medium, "usb, cd or dvd")
        ->required()
        ->check(CLI::IsMember({"usb", "cd", "dvd"}));
    prep->add_option("--dir", opt.dir, "folder for res/velk.config (default: the current one)");
    add_device_options(*prep, opt);
    add_io_options(*prep, opt);
    prep->add_option("--programs", opt.programs, "folder holding the programs");
    return prep;
}

// The report paths land in the same `html`, `junit` and `json` members a run uses. Code that reads
// them must look at `opt.fleet` to know which kind of document is wanted.
CLI::App* add_fleet(CLI::App& app, Options& opt) {
    auto* fleet = app.add_subcommand(
        "fleet", "one page and one JUnit file of many machines' runs, from their JSON reports");
    fleet->add_option("REPORT", opt.fleet_reports, "the JSON report of each machine's run")
        ->required();
    fleet->add_option("--html", opt.html,
                      "write the fleet page: a row per machine, linked to its own HTML report");
    fleet->add_option("--junit", opt.junit, "write JUnit XML, one testsuite per machine");
    fleet->add_option("--json", opt.json,
                      "write the fleet as one JSON document: each machine's verdict and figures "
                      "against the fleet's medians");
    fleet->add_option("--run", opt.fleet_run, "the run's name, shown beside each machine");
    // An option bound to a vector would otherwise keep taking the words after it: in
    // "--unreachable pc7@monday a.json" the report a.json would become a second machine. With this
    // setting each --unreachable takes one value, and it is repeated for more machines.
    fleet
        ->add_option("--unreachable", opt.fleet_unreachable,
                     "HOST@WHEN: the machine HOST did not answer, last heard from at WHEN")
        ->allow_extra_args(false);
    fleet->add_flag("--strict", opt.fleet_strict,
                    "exit 1 when a machine was stopped by its person, too");
    return fleet;
}

CLI::App* add_compare(CLI::App& app, Options& opt) {
    auto* compare = app.add_subcommand(
        "compare", "two runs of one machine side by side: figures, verdicts, new bad blocks");
    // Exactly two paths are taken, and one or three end in a usage error. They stay in the order
    // typed, so the first element is the old run and the second the new.
    compare->add_option("REPORT", opt.compare_reports, "the old run's JSON report, then the new")
        ->required()
        ->expected(2);
    // Both ends are allowed. The bound member is a double, so a fraction such as 2.5 is accepted
    // too.
    compare
        ->add_option("--threshold", opt.compare_threshold,
                     "percent a figure may get worse before it is a regression")
        ->check(CLI::Range(0.0, 100.0));
    compare->add_option("--json", opt.json, "write the comparison as one JSON document");
    compare->add_option("--html", opt.html, "write the comparison as a self-contained page");
    return compare;
}

CLI::App* add_devices(CLI::App& app, Options& opt) {
    auto* devices = app.add_subcommand(
        "devices", "list the optical and floppy drives, USB disks, X display and x11perf found");
    // Unlike --json elsewhere, this is a flag without a path, so it has a member of its own and
    // leaves `opt.json` empty.
    devices->add_flag("--json", opt.devices_json, "print them as one JSON document");
    return devices;
}

}  // namespace

// Declares the options and subcommands, lets CLI11 fill `opt`, then notes which subcommand was
// used. After a returned status `opt` may be partly filled and must not be run. Values that need
// the machine or the file system to judge are left to the checks in cli.h.
std::optional<int> parse_options(int argc, char** argv, Options& opt) {
    CLI::App app{
        "certify: runs the hardware tests of the suite on this machine, watches them and reports.\n"
        "With no TEST named it runs disk, cpu and memory, plus graphics when an X display answers\n"
        "and network when a peer is given. Ctrl-C once asks the tests to stop after their current\n"
        "iteration; twice hangs them up.\n"
        "When the disk test's passes (2,048,000,000 bytes, hard mode four times that) will not "
        "fit\n"
        "into the free space of the test directory, certify warns and runs: the test then fails\n"
        "for want of space. Its record of each run goes to $XDG_STATE_HOME/certify, else\n"
        "/var/log/certify for root and ~/.local/state/certify for others.",
        "certify"};
    // This has to come before the options are added, since CLI11 gives these settings to each
    // option as it is created, and a subcommand copies them from its parent when it is made. It
    // makes --help show the initial values of Options.
    app.option_defaults()->always_capture_default();
    app.set_version_flag("--version", std::string("certify ") + suite_version(),
                         "print the suite's version and exit");
    add_run_options(app, opt);
    // The returned pointers belong to `app` and die with it, so they are read before this function
    // returns.
    auto* prep = add_prepare(app, opt);
    auto* fleet = add_fleet(app, opt);
    auto* compare = add_compare(app, opt);
    auto* devices = add_devices(app, opt);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help or --version, printed by CLI11
        // Success derives from ParseError, so this handler must stay first. Behind the other one,
        // --help would be reported as an error with status 2. Here exit() prints the text and
        // returns 0.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11's own codes for usage errors start at 100. They are replaced by 2, the status
        // setup_error also uses, so a script sees one number for every refused command line.
        std::fprintf(stderr, "certify: %s\nRun with --help for more information.\n", e.what());
        return 2;
    }
    // An App converts to true when it was met during the parse. With no subcommand named all four
    // flags stay false, which is how the caller recognises an ordinary run.
    opt.prepare = static_cast<bool>(*prep);
    opt.fleet = static_cast<bool>(*fleet);
    opt.compare = static_cast<bool>(*compare);
    opt.devices = static_cast<bool>(*devices);
    return std::nullopt;
}

}  // namespace certify
