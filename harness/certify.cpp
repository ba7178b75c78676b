// certify: runs the suite's test programs on this machine, watches them, stops them cleanly and
// reports.
//
// The life of a run:
//   1. plan: the options and the tests named (or the default set) become a Plan; a bad option, an
//      unknown test, a run time that is not one of the 16 labels or an unusable directory end
//      here with status 2 (cli.h);
//   2. set-up: the test directory gets its "config" (mode 0600: it may hold the peer's password);
//   3. start: every program runs with the directory as its only argument, each in a process group
//      of its own, so a Ctrl-C at the terminal reaches only the harness;
//   4. watch: about once a second the harness reads what the logs gained and the status files,
//      shows them (screen.h), and notices a program that stops making progress; the first Ctrl-C
//      (or SIGTERM) creates the stop file, the second hangs every program up (SIGHUP), a third
//      kills them; a hang-up of the harness itself (its terminal closed) hangs the programs up;
//   5. end: when every program and every process they left has ended, the rest of each log is
//      read, each test is judged, and the summary and the reports are written. Exit status 0
//      when every test ran its time (or was stopped by the person) without errors, 1 otherwise.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "common.h"
#include "report.h"
#include "run.h"
#include "screen.h"

namespace fs = std::filesystem;
using namespace certify;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// How long an iteration of each program may go without a log line or a status change before the
// harness calls it hung (the write pass, the sync and the verify pass of the disk test log
// nothing in between; a full disc read logs nothing until its summary).
int quiet_allowance(const std::string& test) {
    if (test == "cpu" || test == "memory") return 90;
    if (test == "graphics") return 120;
    if (test == "disk" || test == "floppy") return 300;
    if (test == "network") return 600;
    return 3600;  // cdrom, penstick
}

// ---- One program of the run -------------------------------------------------------------------

struct Program {
    TestRecord rec;
    std::string path;
    std::string log_path, status_path, out_path;
    LogReader reader;
    int log_fd = -1;
    pid_t pid = 0;
    bool running = false;
    Clock::time_point started;
    Clock::time_point last_progress;
    std::string last_status_text;
    long log_offset = 0;
    Clock::time_point hangup_at{};
    bool hangup_sent = false;
    bool kill_sent = false;
    Shown shown;  // for the plain lines at each change
};

class Harness {
  public:
    Harness(Plan plan, const Options& opt, std::vector<Program> programs)
        : plan_(std::move(plan)),
          opt_(opt),
          programs_(std::move(programs)),
          screen_(Screen::stdout_is_live()) {}

    int run();

  private:
    void start_all();
    void read_log(Program& p);
    void read_status(Program& p);
    void check_stall(Program& p);
    void reap();
    void on_interrupt();
    std::vector<std::string> live_lines() const;
    bool anything_left();

    Plan plan_;
    Options opt_;
    std::vector<Program> programs_;
    Screen screen_;
    int sfd_ = -1;
    int interrupts_ = 0;
    bool stop_created_ = false;
    long started_at_ = 0;
    Clock::time_point start_;
};

void Harness::start_all() {
    for (auto& p : programs_) {
        pid_t pid = fork();
        if (pid < 0) setup_error("cannot start " + p.path + ": " + std::strerror(errno));
        if (pid == 0) {
            // The program gets a process group of its own: the terminal's Ctrl-C is the
            // harness's to handle. Signals back to their defaults, nothing blocked.
            setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            int in = open("/dev/null", O_RDONLY);
            int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
            if (in >= 0) dup2(in, 0);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            const char* argv[] = {p.path.c_str(), plan_.dir.c_str(), nullptr};
            execv(p.path.c_str(), const_cast<char* const*>(argv));
            _exit(127);
        }
        setpgid(pid, pid);  // also here, so the group exists before any signal is sent to it
        p.pid = pid;
        p.rec.pid = pid;
        p.running = true;
        p.started = p.last_progress = Clock::now();
        screen_.notice(p.rec.name + ": started (pid " + std::to_string(pid) + ")");
    }
}

void Harness::read_log(Program& p) {
    if (p.log_fd < 0) {
        p.log_fd = open(p.log_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (p.log_fd < 0) return;
    }
    char buf[65536];
    bool grew = false;
    for (;;) {
        ssize_t n = pread(p.log_fd, buf, sizeof buf, p.log_offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p.log_offset += n;
        grew = true;
        for (const auto& line : p.reader.feed(std::string_view(buf, static_cast<size_t>(n))))
            p.rec.feed(line);
    }
    if (grew) p.last_progress = Clock::now();
}

void Harness::read_status(Program& p) {
    auto text = read_small_file(p.status_path);
    if (!text || *text == p.last_status_text) return;
    p.last_status_text = *text;
    if (auto st = parse_status_text(*text)) {
        p.rec.status = st;
        p.last_progress = Clock::now();
    }
}

// A program alive but silent far longer than its iterations allow is hung: it is reported as
// such, hung up, and killed with what it left behind if the hang-up does not end it.
void Harness::check_stall(Program& p) {
    if (!p.running) return;
    if (p.rec.hung && !p.kill_sent && seconds_since(p.hangup_at) > 30) {
        screen_.notice(p.rec.name + ": still running 30 s after the hang-up; killing it");
        kill(-p.pid, SIGKILL);
        p.kill_sent = true;
        p.rec.killed_by_harness = true;
        return;
    }
    if (p.rec.hung) return;
    double longest = 0;
    for (const auto& it : p.rec.iterations)
        if (it.ended >= 0) longest = std::max(longest, static_cast<double>(it.ended - it.started));
    double expected = std::max<double>(quiet_allowance(p.rec.name), longest);
    double limit = opt_.stall > 0 ? opt_.stall : std::max(3 * expected, expected + 120);
    double quiet = seconds_since(p.last_progress);
    if (quiet <= limit) return;
    p.rec.hung = true;
    p.rec.hung_seconds = static_cast<long>(quiet);
    screen_.notice(p.rec.name + ": HUNG: no log line and no status change for " +
                   std::to_string(p.rec.hung_seconds) + " s; hanging it up");
    kill(p.pid, SIGHUP);
    p.hangup_at = Clock::now();
    p.hangup_sent = true;
}

void Harness::reap() {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        for (auto& p : programs_) {
            if (p.pid != pid || !p.running) continue;
            p.running = false;
            p.rec.wall_seconds = seconds_since(p.started);
            if (WIFSIGNALED(status)) {
                p.rec.term_signal = WTERMSIG(status);
                screen_.notice(
                    p.rec.name + ": DIED on signal " + std::to_string(p.rec.term_signal) + " (" +
                    (sigdescr_np(p.rec.term_signal) ? sigdescr_np(p.rec.term_signal) : "?") + ")");
            } else {
                p.rec.exit_code = WEXITSTATUS(status);
                if (p.rec.exit_code != 0)
                    screen_.notice(p.rec.name + ": exited with status " +
                                   std::to_string(p.rec.exit_code) +
                                   (p.rec.exit_code == 127 ? " (could not be started)" : "") +
                                   ", see " + p.out_path);
            }
            // Children the program left behind (it died before it could hang them up) end too.
            if (kill(-p.pid, 0) == 0) {
                screen_.notice(p.rec.name +
                               ": its child processes are still running; hanging them up");
                kill(-p.pid, SIGHUP);
                p.hangup_at = Clock::now();
                p.hangup_sent = true;
            }
        }
    }
}

void Harness::on_interrupt() {
    interrupts_++;
    if (interrupts_ == 1) {
        std::string stop = plan_.dir + "/stop";
        int fd = open(stop.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) close(fd);
        stop_created_ = fd >= 0;
        for (auto& p : programs_) p.rec.stop_file_by_harness = stop_created_;
        screen_.notice(
            fd >= 0
                ? "certify: stop requested: created " + stop +
                      "; the tests end after their current iteration (Ctrl-C again hangs them up)"
                : "certify: cannot create " + stop + ": " + std::strerror(errno) +
                      " (Ctrl-C again hangs the tests up)");
    } else if (interrupts_ == 2) {
        screen_.notice("certify: hanging up every program (SIGHUP); Ctrl-C once more kills them");
        for (auto& p : programs_) {
            if (!p.running) continue;
            kill(p.pid, SIGHUP);
            p.rec.hung_up_by_harness = true;
            p.hangup_sent = true;
            p.hangup_at = Clock::now();
        }
    } else {
        screen_.notice("certify: killing every program (SIGKILL)");
        for (auto& p : programs_) {
            if (kill(-p.pid, 0) != 0) continue;
            kill(-p.pid, SIGKILL);
            p.rec.killed_by_harness = true;
            p.kill_sent = true;
        }
    }
}

std::vector<std::string> Harness::live_lines() const {
    std::vector<std::string> out;
    for (const auto& p : programs_) {
        long elapsed = static_cast<long>(p.running ? seconds_since(p.started) : p.rec.wall_seconds);
        out.push_back(live_line(p.rec, p.running, elapsed, plan_.seconds));
    }
    return out;
}

bool Harness::anything_left() {
    for (const auto& p : programs_)
        if (p.running) return true;
    // Processes the programs left behind are the harness's to wait for too: it is their
    // subreaper. 0: some still run; a pid: one just ended, look again; -1: none is left.
    int status;
    return waitpid(-1, &status, WNOHANG) >= 0;
}

int Harness::run() {
    started_at_ = time(nullptr);
    start_ = Clock::now();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sfd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);

    screen_.notice("certify: " + std::to_string(programs_.size()) + " test" +
                   (programs_.size() == 1 ? "" : "s") + " for " + plan_.time_label + " (" +
                   plan_.mode + ") in " + plan_.dir);
    start_all();
    auto next_tick = Clock::now();
    while (anything_left()) {
        int wait_ms = static_cast<int>(std::max<long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now())
                   .count()));
        pollfd pfd{sfd_, POLLIN, 0};
        if (poll(&pfd, 1, wait_ms) > 0) {
            signalfd_siginfo si;
            while (read(sfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGINT || si.ssi_signo == SIGTERM) on_interrupt();
                // The terminal went away: the programs, in groups of their own, would not hear
                // of it; they are hung up as by a second Ctrl-C.
                if (si.ssi_signo == SIGHUP && interrupts_ < 2) {
                    interrupts_ = 1;
                    on_interrupt();
                }
            }
            reap();
        }
        if (Clock::now() < next_tick) continue;
        next_tick = Clock::now() + std::chrono::seconds(1);
        reap();
        for (auto& p : programs_) {
            read_log(p);
            read_status(p);
            check_stall(p);
            plain_changes(p.rec, p.shown, screen_, plan_.seconds);
            if (!p.running && p.hangup_sent && !p.kill_sent && kill(-p.pid, 0) == 0 &&
                seconds_since(p.hangup_at) > 30) {
                kill(-p.pid, SIGKILL);
                p.kill_sent = true;
            }
        }
        screen_.draw(live_lines());
    }

    // Every process has ended: the logs are complete now.
    RunResult result;
    result.plan = plan_;
    result.started_at = started_at_;
    result.ended_at = time(nullptr);
    result.interrupts = interrupts_;
    for (auto& p : programs_) {
        read_log(p);
        read_status(p);
        for (const auto& line : p.reader.finish()) p.rec.feed(line);
        p.rec.finish();
        plain_changes(p.rec, p.shown, screen_, plan_.seconds);
        if (p.log_fd >= 0) close(p.log_fd);
        p.log_fd = -1;
        p.rec.judge();
        if (!screen_.live())
            screen_.notice(p.rec.name + ": stopped: " + p.rec.how_stopped + ", " +
                           std::to_string(p.rec.errors_counted) + " errors, " + p.rec.verdict);
        result.tests.push_back(p.rec);
    }
    screen_.draw(live_lines());
    result.exit_status = run_exit_status(result.tests);
    std::string table = "\n" + summary_table(result);
    std::fwrite(table.data(), 1, table.size(), stdout);
    int status = result.exit_status;
    struct Out {
        const std::string& path;
        std::string (*make)(const RunResult&);
    } outs[] = {{opt_.json, to_json}, {opt_.junit, to_junit}, {opt_.html, to_html}};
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
    std::printf("logs: %s\n", plan_.dir.c_str());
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

    std::vector<Program> programs;
    for (const auto& t : plan.tests) {
        Program p;
        p.rec.name = t;
        p.reader = LogReader(t);
        p.path = programs_dir + "/" + t;
        p.log_path = plan.dir + "/" + t + ".log";
        p.status_path = plan.dir + "/" + t + ".status";
        p.out_path = plan.dir + "/" + t + ".out";
        programs.push_back(std::move(p));
    }
    Harness harness(plan, opt, std::move(programs));
    return harness.run();
}
