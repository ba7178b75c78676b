// certify: runs the suite's test programs on this machine, watches them, stops them cleanly and
// reports.
//
// The life of a run:
//   1. plan: the options and the tests named (or the default set) become a Plan; a bad option, an
//      unknown test, a run time that is not one of the 16 labels, a device that cannot be chosen
//      or must not be written, a missing X display or x11perf, an unusable or untrusted
//      directory (one another user could plant files in), a test directory another run holds, or
//      a report path that cannot be written end here with status 2 (cli.h, paths.h); `--plan`
//      makes the set-up's checks too (without making anything), shows the plan and ends here
//      with status 0 where the run would go on;
//   2. set-up: a device to be written is shown and confirmed; certify's own record of the run is
//      opened outside the test directory (record.h); the test directory gets its "config" (mode
//      0600: it may hold the peer's password); a disk test that will not fit into the free space
//      is warned about; the devices written are identified once more;
//   3. start: every program runs with the directory as its only argument, each in a process group
//      of its own, so a Ctrl-C at the terminal reaches only the harness (supervisor.h); a program
//      with a device runs in a mount namespace of its own that shows the device at the program's
//      fixed path (devices.h);
//   4. watch: about once a second the harness reads what the logs gained and the status files,
//      shows them (screen.h), and notices a program that stops making progress; the first Ctrl-C
//      (or SIGTERM) creates the stop file, the second hangs every program up (SIGHUP), a third
//      kills them; a hang-up of the harness itself (its terminal closed) hangs the programs up;
//   5. end: when every process has ended, the rest of each log is read, each test is judged, and
//      the summary and the reports are written, each whole or not at all. Exit status 0 when every
//      test ran its time (or was stopped by the person) without errors, 1 otherwise; with
//      --strict a test stopped before its time or hung is 1 too.
// `certify prepare usb|cd|dvd` writes and verifies a medium once instead (prepare.h),
// `certify fleet REPORT.json...` writes one page and one JUnit file of many machines' runs,
// `certify compare OLD.json NEW.json` sets two runs side by side, and `certify devices` lists
// what discovery finds.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli.h"
#include "common.h"
#include "devices.h"
#include "machine.h"
#include "prepare.h"
#include "record.h"
#include "report.h"
#include "report/fleet_command.h"
#include "screen.h"
#include "supervisor.h"

using namespace certify;
namespace fs = std::filesystem;

namespace {

// A report that could not be written is absent: an earlier run's file of that name would pass
// for this run's.
std::string report_failed(const std::string& path, int err) {
    std::string text = "certify: cannot write " + path + ": " + std::strerror(err);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0)
        text += "; removed the earlier report of that name";
    return text;
}

// The summary table, the reports asked for and where the logs are; the exit status of the run.
int report(RunResult&& result, const Options& opt, RunRecord& record,
           std::vector<std::string> notices) {
    result.machine = read_machine();
    result.notices = std::move(notices);
    result.reports = {opt.json, opt.junit, opt.html};
    if (opt.strict) result.exit_status = strict_exit_status(result.tests, result.exit_status);
    std::string table =
        "\n" + summary_table(result, Screen::stdout_is_live() ? terminal_columns() : 0);
    std::fwrite(table.data(), 1, table.size(), stdout);
    record.line(summary_table(result));
    int status = result.exit_status;
    // The pages come from one document, made once; the JSON is written piece by piece.
    nlohmann::ordered_json page;
    if (!opt.junit.empty() || !opt.html.empty()) page = page_document(result);
    ReportPaths written;
    struct Out {
        const std::string& path;
        std::string& written;
        std::function<bool(const PieceWriter&)> produce;
    } outs[] = {
        {opt.json, written.json, [&](const PieceWriter& w) { return write_json(result, w); }},
        {opt.junit, written.junit,
         [&](const PieceWriter& w) { return w(junit_of_document(page)); }},
        {opt.html, written.html, [&](const PieceWriter& w) { return w(html_of_document(page)); }},
    };
    for (const auto& o : outs) {
        if (o.path.empty()) continue;
        if (!write_file_pieces(o.path, 0644, o.produce)) {
            std::string text = report_failed(o.path, errno);
            std::fprintf(stderr, "%s\n", text.c_str());
            record.line(text);
            status = 2;
        } else {
            std::printf("report: %s\n", o.path.c_str());
            record.line("report: " + o.path);
            o.written = o.path;
        }
    }
    std::printf("logs: %s\nrecord: %s\n", result.plan.dir.c_str(), record.path().c_str());
    // One line that says it all, last: the verdict, the tests, how long, where the reports are. A
    // report that could not be written is not named there.
    std::string closing = closing_line(result, written);
    std::printf("%s\n", plain_text(closing).c_str());
    record.line(closing);
    record.line("exit status " + std::to_string(status));
    if (record.lost() > 0)
        std::fprintf(stderr, "certify: %d lines of the record %s were lost: %s\n", record.lost(),
                     record.path().c_str(), std::strerror(record.lost_errno()));
    record.close();
    std::fflush(stdout);
    return status;
}

// The plan as the record keeps it; the password is never on the command line, only its file.
void record_plan(RunRecord& record, const Plan& plan, int argc, char** argv) {
    std::string command = "command:";
    for (int i = 0; i < argc; i++) command += std::string(" ") + argv[i];
    record.line(command);
    std::string tests;
    for (const auto& t : plan.tests) tests += " " + t;
    record.line("plan:" + tests + " for " + plan.time_label + " (" + plan.mode + "), errormax " +
                std::to_string(plan.errormax) + ", in " + plan.dir + " on " + plan.hostname);
}

// The plan of a run from the options: the tests, their tools and devices. With --plan it is shown
// and certify ends here.
Plan plan_run(const Options& opt, const std::string& programs_dir,
              std::vector<std::string>& notes) {
    Plan plan = plan_from_options(opt);
    notes = choose_tests(opt, programs_dir, plan);
    Discovered found = discover();
    for (auto& n : plan_tools(opt, found, plan)) notes.push_back(std::move(n));
    for (auto& n : plan_devices(opt, found, plan)) notes.push_back(std::move(n));
    if (opt.plan_only) {
        // Every check the run makes before it starts, in its order, each ending certify with
        // status 2 where the run would; nothing is made, locked or written.
        std::string measured = check_test_directory(plan, opt.dir);
        check_report_paths(opt);
        if (auto why = RunRecord::folder_refusal(RunRecord::default_folder()); !why.empty())
            setup_error(why);
        if (auto warning = disk_space_warning(plan, measured); !warning.empty())
            notes.push_back("certify: " + warning);
        std::string where = opt.dir.empty() ? "a new folder under /var/tmp" : plan.dir;
        std::string text = plan_text(plan, "test directory: " + where,
                                     "config it would write there", config_text(plan), notes);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::exit(0);
    }
    return plan;
}

// Everything before the programs start: the devices to be written confirmed, the test directory
// made and locked (the lock's descriptor is returned, held until certify ends), the record opened,
// the config written, the notes and warnings shown, the devices identified once more.
int set_up(Plan& plan, const Options& opt, std::vector<std::string>& notes, RunRecord& record,
           int argc, char** argv) {
    confirm_writes(plan.devices, opt.yes);
    int lock = make_test_directory(plan, opt.dir);
    check_report_paths(opt);
    if (auto why = record.open(RunRecord::default_folder()); !why.empty()) setup_error(why);
    write_config(plan);
    record_plan(record, plan, argc, argv);
    for (const auto& n : notes) {
        std::printf("%s\n", n.c_str());
        record.line(n);
    }
    for (const auto& use : plan.devices) {  // the written ones were shown when confirmed
        record.line(device_line(use));
        if (!use.writes) std::printf("%s\n", device_line(use).c_str());
    }
    if (auto warning = disk_space_warning(plan); !warning.empty()) {
        std::fprintf(stderr, "certify: %s\n", warning.c_str());
        record.line("certify: " + warning);
        notes.push_back("certify: " + warning);  // for the reports
    }
    std::printf("record: %s\n", record.path().c_str());
    std::fflush(stdout);
    recheck_devices(plan.devices);
    return lock;
}

// `certify devices`: what discovery finds, as a table or one JSON document.
int list_devices(const Options& opt) {
    Discovered found = discover();
    std::string text = opt.devices_json ? devices_json(found) : devices_table(found);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // An ignored SIGCHLD inherited from certify's own parent would make every wait for a program
    // fail, and certify would never see them end.
    signal(SIGCHLD, SIG_DFL);
    Options opt;
    if (auto status = parse_options(argc, argv, opt)) return *status;
    std::string programs_dir = programs_folder(opt);
    if (opt.devices) return list_devices(opt);
    if (opt.prepare) return prepare(opt, programs_dir);
    if (opt.fleet) return fleet_command(opt);
    if (opt.compare) return compare_command(opt);

    std::vector<std::string> notes;
    Plan plan = plan_run(opt, programs_dir, notes);
    RunRecord record;
    int lock = set_up(plan, opt, notes, record, argc, argv);
    Supervisor supervisor(plan, programs_dir, opt.stall, record);
    int status = report(supervisor.run(), opt, record, notes);
    close(lock);
    return status;
}
