// certify's option table. It is the one part of the command line that needs CLI11, so it is
// built into certify alone; the checks and the config writer (cli.cpp) stay in the library the
// unit tests feed.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "cli.h"

namespace certify {

namespace {

void add_run_options(CLI::App& app, Options& opt) {
    app.add_option(
        "--time", opt.time_label,
        "run time: one of 1 min, 5 min, 15 min, 30 min, 1 hr, 2 hr, ... 120 hr, Indefinite");
    app.add_option("--mode", opt.mode, "gentle or hard")->check(CLI::IsMember({"gentle", "hard"}));
    app.add_option("--errormax", opt.errormax, "stop a test at this many errors (0: no maximum)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--dir", opt.dir,
                   "test directory: yours, writable by nobody else (created if missing; default: a "
                   "new folder under /var/tmp)");
    app.add_option("--peer", opt.peer, "FTP peer host for the network test");
    app.add_option("--user", opt.user, "FTP user on the peer");
    app.add_option("--password-file", opt.password_file,
                   "file holding the FTP password (one line)");
    app.add_option("--binpath", opt.binpath, "folder holding x11perf");
    app.add_option("--cdpattern", opt.cdpattern, "1: the disc in the drive is a pattern disc")
        ->check(CLI::Range(0, 1));
    app.add_option("--usbdevice", opt.usbdevice, "USB stick to test: a device path or auto");
    app.add_option("--cddevice", opt.cddevice, "CD/DVD writer for cdrecord, or auto");
    app.add_option("--json", opt.json, "write the run as one JSON document");
    app.add_option("--junit", opt.junit, "write JUnit XML, one testcase per test");
    app.add_option("--html", opt.html, "write a self-contained HTML report");
    app.add_option("--programs", opt.programs,
                   "folder holding the test programs (default: certify's own)");
    app.add_option(
           "--stall", opt.stall,
           "call a test hung after this many quiet or stopped seconds (default: quiet from its "
           "iterations, stopped 10)")
        ->check(CLI::PositiveNumber);
    app.add_option("TEST", opt.tests,
                   "tests to run: disk cpu memory network graphics cdrom floppy penstick");
}

CLI::App* add_prepare(CLI::App& app, Options& opt) {
    auto* prep = app.add_subcommand(
        "prepare", "write and verify a medium once: usb (penwriter), cd (cdrw), dvd (dvdrw)");
    prep->add_option("medium", opt.medium, "usb, cd or dvd")
        ->required()
        ->check(CLI::IsMember({"usb", "cd", "dvd"}));
    prep->add_option("--dir", opt.dir, "folder for res/velk.config (default: the current one)");
    prep->add_option("--usbdevice", opt.usbdevice, "USB stick: a device path or auto");
    prep->add_option("--cddevice", opt.cddevice, "CD/DVD writer for cdrecord, or auto");
    prep->add_option("--programs", opt.programs, "folder holding the programs");
    return prep;
}

}  // namespace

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
    app.option_defaults()->always_capture_default();
    add_run_options(app, opt);
    auto* prep = add_prepare(app, opt);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "certify: %s\nRun with --help for more information.\n", e.what());
        return 2;
    }
    opt.prepare = static_cast<bool>(*prep);
    return std::nullopt;
}

}  // namespace certify
