// certify: runs the suite's test programs on this machine, watches them, stops them cleanly and
// reports.
//
// The life of a run:
//   1. plan: the options and the tests named (or the default set) become a Plan; a bad option, an
//      unknown test, a run time that is not one of the 16 labels or an unusable directory end
//      here with status 2 (cli.h);
//   2. set-up: the test directory gets its "config" (mode 0600: it may hold the peer's password);
//   3. start: every program runs with the directory as its only argument, each in a process group
//      of its own, so a Ctrl-C at the terminal reaches only the harness (supervisor.h);
//   4. watch: about once a second the harness reads what the logs gained and the status files,
//      shows them (screen.h), and notices a program that stops making progress; the first Ctrl-C
//      (or SIGTERM) creates the stop file, the second hangs every program up (SIGHUP), a third
//      kills them; a hang-up of the harness itself (its terminal closed) hangs the programs up;
//   5. end: when every program and every process they left has ended, the rest of each log is
//      read, each test is judged, and the summary and the reports are written. Exit status 0
//      when every test ran its time (or was stopped by the person) without errors, 1 otherwise.
// `certify prepare usb|cd|dvd` writes and verifies a medium once instead.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli.h"
#include "common.h"
#include "report.h"
#include "screen.h"
#include "supervisor.h"

namespace fs = std::filesystem;
using namespace certify;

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

// ---- certify prepare usb|cd|dvd --------------------------------------------------------------

int prepare(const Options& opt, const std::string& programs_dir) {
    struct Medium {
        const char* name;
        const char* program;
        const char* test;
    } media[] = {
        {"usb", "penwriter", "penstick"}, {"cd", "cdrw", "cdrom"}, {"dvd", "dvdrw", "cdrom"}};
    const Medium* m = nullptr;
    for (const auto& x : media)
        if (opt.medium == x.name) m = &x;
    if (m == nullptr) setup_error("prepare: the medium is usb, cd or dvd");
    std::string path = programs_dir + "/" + m->program;
    if (access(path.c_str(), X_OK) != 0)
        setup_error(std::string(m->program) + " is not built (looked in " + programs_dir + ")");
    std::string dir = opt.dir.empty() ? "." : opt.dir;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) setup_error("prepare: " + dir + " is not a directory");
    std::string config = dir + "/res/velk.config";
    if (fs::exists(config, ec)) {
        std::printf("certify: using %s\n", config.c_str());
    } else {
        Plan plan;
        plan.time_label = opt.time_label;
        plan.mode = opt.mode;
        plan.usbdevice = opt.usbdevice;
        plan.cddevice = opt.cddevice;
        if (auto err = check_plan_values(plan); !err.empty()) setup_error(err);
        fs::create_directories(dir + "/res", ec);
        if (!write_file(config, config_text(plan, {m->test}), 0600))
            setup_error("cannot write " + config);
        std::printf("certify: wrote %s\n", config.c_str());
    }
    std::fflush(stdout);

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) setup_error("pipe: " + std::string(std::strerror(errno)));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(dir.c_str()) != 0) _exit(127);
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        const char* argv[] = {path.c_str(), nullptr};
        execv(path.c_str(), const_cast<char* const*>(argv));
        _exit(127);
    }
    if (pid < 0) setup_error("cannot start " + path);
    setpgid(pid, pid);
    close(pipefd[1]);
    bool live = isatty(STDOUT_FILENO);
    std::string pending, dump;
    bool in_dump = false;
    int dump_block = -1;
    int last_shown = -1;
    bool complete = false, with_errors = false, progress_drawn = false;
    std::vector<std::string> diagnoses;
    auto handle = [&](const std::string& line) {
        int pct = 0, end = -1;
        if (in_dump) {
            auto at = line.find("end of bad block ");
            if (at == std::string::npos) {
                dump += line + "\n";
                return;
            }
            dump += line.substr(0, at);
            in_dump = false;
            auto bb = decode_bad_block(dump, dump_block, 0);
            diagnoses.push_back("bad block " + std::to_string(dump_block) + ": " + bb.diagnosis);
            std::printf("%s%s\n", progress_drawn ? "\n" : "", plain_text(diagnoses.back()).c_str());
            progress_drawn = false;
            return;
        }
        if (std::sscanf(line.c_str(), "%d percent complete%n", &pct, &end) == 1 &&
            end == static_cast<int>(line.size())) {
            if (live) {
                std::printf("\r%3d%% %s", pct, bar(pct / 100.0, 40).c_str());
                progress_drawn = true;
            } else if (pct / 10 != last_shown) {
                std::printf("%3d percent complete\n", pct);
            }
            last_shown = pct / 10;
            std::fflush(stdout);
            return;
        }
        if (std::sscanf(line.c_str(), "here is bad block %d:%n", &dump_block, &end) == 1 &&
            end == static_cast<int>(line.size())) {
            in_dump = true;
            dump.clear();
        }
        if (line == "Format complete") complete = true;
        if (line == "Format complete with errors") with_errors = true;
        std::printf("%s%s\n", progress_drawn ? "\n" : "", plain_text(line).c_str());
        progress_drawn = false;
        std::fflush(stdout);
    };
    int interrupts = 0;
    bool open_pipe = true;
    while (open_pipe) {
        pollfd pfd[2] = {{pipefd[0], POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0 && errno != EINTR) break;
        if (pfd[1].revents & POLLIN) {
            signalfd_siginfo si;
            while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                interrupts++;
                if (interrupts == 1) {
                    std::printf(
                        "\ncertify: %s cannot stop half way without spoiling the medium; Ctrl-C "
                        "again ends it\n",
                        m->program);
                } else {
                    std::printf("\ncertify: ending %s (SIGHUP)\n", m->program);
                    kill(-pid, SIGHUP);
                }
                std::fflush(stdout);
            }
        }
        if (pfd[0].revents & (POLLIN | POLLHUP)) {
            char buf[8192];
            ssize_t n = read(pipefd[0], buf, sizeof buf);
            if (n <= 0) {
                open_pipe = false;
                break;
            }
            pending.append(buf, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl = pending.find('\n'); nl != std::string::npos;
                 nl = pending.find('\n', start)) {
                handle(pending.substr(start, nl - start));
                start = nl + 1;
            }
            pending.erase(0, start);
        }
    }
    if (!pending.empty()) handle(pending);
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (progress_drawn) std::printf("\n");
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && complete && !with_errors;
    if (WIFSIGNALED(status))
        std::printf("certify: %s died on signal %d\n", m->program, WTERMSIG(status));
    std::printf("certify: %s %s\n", m->program, ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (auto status = parse_options(argc, argv, opt)) return *status;
    std::string programs_dir = opt.programs.empty() ? self_dir() : opt.programs;
    if (opt.prepare) return prepare(opt, programs_dir);

    Plan plan = plan_from_options(opt);
    std::vector<std::string> notes = choose_tests(opt, programs_dir, plan);
    check_report_paths(opt);
    make_test_directory(plan, opt.dir);
    write_config(plan);
    for (const auto& n : notes) std::printf("%s\n", n.c_str());

    Supervisor supervisor(plan, programs_dir, opt.stall);
    return report(supervisor.run(), opt);
}
