// certify: runs the suite's test programs on this machine, watches them, stops them cleanly and
// reports.
//
// The life of a run:
//   1. plan: the options and the tests named (or the default set) become a Plan; a bad option, an
//      unknown test, a run time that is not one of the 16 labels, an unusable or untrusted
//      directory (one another user could plant files in), a test directory another run holds, or
//      a report path that cannot be written end here with status 2 (cli.h, paths.h);
//   2. set-up: certify's own record of the run is opened outside the test directory (record.h);
//      the test directory gets its "config" (mode 0600: it may hold the peer's password); a disk
//      test that will not fit into the free space is warned about;
//   3. start: every program runs with the directory as its only argument, each in a process group
//      of its own, so a Ctrl-C at the terminal reaches only the harness (supervisor.h);
//   4. watch: about once a second the harness reads what the logs gained and the status files,
//      shows them (screen.h), and notices a program that stops making progress; the first Ctrl-C
//      (or SIGTERM) creates the stop file, the second hangs every program up (SIGHUP), a third
//      kills them; a hang-up of the harness itself (its terminal closed) hangs the programs up;
//   5. end: when every process has ended, the rest of each log is read, each test is judged, and
//      the summary and the reports are written, each whole or not at all. Exit status 0 when every
//      test ran its time (or was stopped by the person) without errors, 1 otherwise.
// `certify prepare usb|cd|dvd` writes and verifies a medium once instead (prepare.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "common.h"
#include "prepare.h"
#include "record.h"
#include "report.h"
#include "supervisor.h"

using namespace certify;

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
int report(const RunResult& result, const Options& opt, RunRecord& record) {
    std::string summary = summary_table(result);
    std::string table = "\n" + summary;
    std::fwrite(table.data(), 1, table.size(), stdout);
    record.line(summary);
    int status = result.exit_status;
    struct Out {
        const std::string& path;
        std::string (*make)(const RunResult&);
    } outs[] = {{opt.json, to_json}, {opt.junit, to_junit}, {opt.html, to_html}};
    for (const auto& o : outs) {
        if (o.path.empty()) continue;
        if (!write_file(o.path, o.make(result), 0644)) {
            std::string text = report_failed(o.path, errno);
            std::fprintf(stderr, "%s\n", text.c_str());
            record.line(text);
            status = 2;
        } else {
            std::printf("report: %s\n", o.path.c_str());
            record.line("report: " + o.path);
        }
    }
    std::printf("logs: %s\nrecord: %s\n", result.plan.dir.c_str(), record.path().c_str());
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

}  // namespace

int main(int argc, char** argv) {
    // An ignored SIGCHLD inherited from certify's own parent would make every wait for a program
    // fail, and certify would never see them end.
    signal(SIGCHLD, SIG_DFL);
    Options opt;
    if (auto status = parse_options(argc, argv, opt)) return *status;
    std::string programs_dir = programs_folder(opt);
    if (opt.prepare) return prepare(opt, programs_dir);

    Plan plan = plan_from_options(opt);
    std::vector<std::string> notes = choose_tests(opt, programs_dir, plan);
    int lock = make_test_directory(plan, opt.dir);  // held until certify ends
    check_report_paths(opt);
    RunRecord record;
    if (auto why = record.open(RunRecord::default_folder()); !why.empty()) setup_error(why);
    write_config(plan);
    record_plan(record, plan, argc, argv);
    for (const auto& n : notes) {
        std::printf("%s\n", n.c_str());
        record.line(n);
    }
    if (auto warning = disk_space_warning(plan); !warning.empty()) {
        std::fprintf(stderr, "certify: %s\n", warning.c_str());
        record.line("certify: " + warning);
    }
    std::printf("record: %s\n", record.path().c_str());
    std::fflush(stdout);

    Supervisor supervisor(plan, programs_dir, opt.stall, record);
    int status = report(supervisor.run(), opt, record);
    close(lock);
    return status;
}
