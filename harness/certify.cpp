// certify: runs the suite's test programs on this machine, watches them, stops them cleanly and
// reports.
//
// The life of a run:
//   1. plan: the options and the tests named (or the default set) become a Plan; a bad option, an
//      unknown test, a run time that is not one of the 16 labels, a device that cannot be chosen
//      or must not be written, a missing X display or x11perf, or an unusable directory end here
//      with status 2 (cli.h); `--plan` shows the plan and ends here with status 0;
//   2. set-up: a device to be written is shown and confirmed; the test directory gets its
//      "config" (mode 0600: it may hold the peer's password); the devices written are identified
//      once more;
//   3. start: every program runs with the directory as its only argument, each in a process group
//      of its own, so a Ctrl-C at the terminal reaches only the harness (supervisor.h); a program
//      with a device runs in a mount namespace of its own that shows the device at the program's
//      fixed path (devices.h);
//   4. watch: about once a second the harness reads what the logs gained and the status files,
//      shows them (screen.h), and notices a program that stops making progress; the first Ctrl-C
//      (or SIGTERM) creates the stop file, the second hangs every program up (SIGHUP), a third
//      kills them; a hang-up of the harness itself (its terminal closed) hangs the programs up;
//   5. end: when every program and every process they left has ended, the rest of each log is
//      read, each test is judged, and the summary and the reports are written. Exit status 0
//      when every test ran its time (or was stopped by the person) without errors, 1 otherwise.
// `certify prepare usb|cd|dvd` writes and verifies a medium once instead (prepare.h), and
// `certify devices` lists what discovery finds.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli.h"
#include "common.h"
#include "devices.h"
#include "prepare.h"
#include "report.h"
#include "supervisor.h"

using namespace certify;
namespace fs = std::filesystem;

namespace {

// The summary table, the reports asked for and where the logs are; the exit status of the run.
int report(const RunResult& result, const Options& opt) {
    std::string table = "\n" + summary_table(result);
    std::fwrite(table.data(), 1, table.size(), stdout);
    int status = result.exit_status;
    struct Out {
        const std::string& path;
        std::string (*make)(const RunResult&);
    } outs[] = {{opt.json, to_json}, {opt.junit, to_junit}, {opt.html, to_html}};
    for (const auto& o : outs) {
        if (o.path.empty()) continue;
        if (!write_file(o.path, o.make(result), 0644)) {
            std::fprintf(stderr, "certify: cannot write %s: %s\n", o.path.c_str(),
                         std::strerror(errno));
            status = 2;
        } else {
            std::printf("report: %s\n", o.path.c_str());
        }
    }
    std::printf("logs: %s\n", result.plan.dir.c_str());
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (auto status = parse_options(argc, argv, opt)) return *status;
    std::string programs_dir = opt.programs.empty() ? self_dir() : opt.programs;
    if (opt.devices) {
        Machine m = discover();
        std::string text = opt.devices_json ? devices_json(m) : devices_table(m);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (opt.prepare) return prepare(opt, programs_dir);

    Plan plan = plan_from_options(opt);
    std::vector<std::string> notes = choose_tests(opt, programs_dir, plan);
    Machine machine = discover();
    for (auto& n : plan_tools(opt, machine, plan)) notes.push_back(std::move(n));
    for (auto& n : plan_devices(opt, machine, plan)) notes.push_back(std::move(n));
    check_report_paths(opt);
    if (opt.plan_only) {
        std::string where = opt.dir.empty() ? "a new folder under /var/tmp"
                                            : fs::absolute(opt.dir).lexically_normal().string();
        std::string text = plan_text(plan, "test directory: " + where,
                                     "config it would write there", config_text(plan), notes);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    confirm_writes(plan.devices, opt.yes);
    make_test_directory(plan, opt.dir);
    write_config(plan);
    for (const auto& n : notes) std::printf("%s\n", n.c_str());
    for (const auto& use : plan.devices)  // the written ones were shown when confirmed
        if (!use.writes) std::printf("%s\n", device_line(use).c_str());
    std::fflush(stdout);
    recheck_devices(plan.devices);

    Supervisor supervisor(plan, programs_dir, opt.stall);
    return report(supervisor.run(), opt);
}
