#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common.h"

namespace certify {

namespace {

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

// Puts `fd` at `target` for the program to keep across exec (a descriptor already there loses
// its close-on-exec flag instead).
void hand_over(int fd, int target) {
    if (fd == target)
        fcntl(fd, F_SETFD, 0);
    else
        dup2(fd, target);
}

}  // namespace

pid_t spawn(const SpawnSpec& spec) {
    std::vector<char*> argv;
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The program gets a process group of its own: the terminal's Ctrl-C is the
        // harness's to handle. Signals back to their defaults, nothing blocked.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (!spec.dir.empty() && chdir(spec.dir.c_str()) != 0) _exit(127);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = spec.out_fd;
        if (out < 0 && !spec.out_path.empty())
            out = open(spec.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       0644);
        if (in >= 0) hand_over(in, 0);
        if (out >= 0) {
            hand_over(out, 1);
            hand_over(out, 2);
        }
        // The devices step: the program's own /dev, with its device at its fixed path.
        if (spec.devices != nullptr && !spec.devices->empty() &&
            !enter_device_namespace(*spec.devices))
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);  // also here, so the group exists before any signal is sent
    return pid;
}

Supervisor::Supervisor(Plan plan, const std::string& programs_dir, int stall)
    : plan_(std::move(plan)), stall_(stall), screen_(Screen::stdout_is_live()) {
    for (const auto& t : plan_.tests) {
        Program p;
        p.rec.name = t;
        p.reader = LogReader(t);
        p.path = programs_dir + "/" + t;
        p.log_path = plan_.dir + "/" + t + ".log";
        p.status_path = plan_.dir + "/" + t + ".status";
        p.out_path = plan_.dir + "/" + t + ".out";
        programs_.push_back(std::move(p));
    }
}

RunResult Supervisor::run() {
    started_at_ = time(nullptr);
    take_signals();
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
            handle_signals();
            reap();
        }
        if (Clock::now() < next_tick) continue;
        next_tick = Clock::now() + std::chrono::seconds(1);
        tick();
    }
    return collect();
}

// The supervisor is the subreaper of what the programs leave behind, takes its signals through a
// descriptor, and is not ended by a reader that went away.
void Supervisor::take_signals() {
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
}

void Supervisor::start_all() {
    for (auto& p : programs_) {
        SpawnSpec spec;
        spec.argv = {p.path, plan_.dir};
        spec.out_path = p.out_path;
        DeviceNamespace devices = namespace_for(plan_.devices, p.rec.name);
        spec.devices = &devices;
        pid_t pid = spawn(spec);
        if (pid < 0) setup_error("cannot start " + p.path + ": " + std::strerror(errno));
        p.pid = pid;
        p.rec.pid = pid;
        p.running = true;
        p.started = p.last_progress = Clock::now();
        screen_.notice(p.rec.name + ": started (pid " + std::to_string(pid) + ")");
    }
}

void Supervisor::handle_signals() {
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
}

// Once a second: what ended, what the logs and status files gained, who is hung, and the view.
void Supervisor::tick() {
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

void Supervisor::read_log(Program& p) {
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

void Supervisor::read_status(Program& p) {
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
void Supervisor::check_stall(Program& p) {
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
    double limit = stall_ > 0 ? stall_ : std::max(3 * expected, expected + 120);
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

void Supervisor::reap() {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        for (auto& p : programs_)
            if (p.pid == pid && p.running) note_exit(p, status);
    }
}

void Supervisor::note_exit(Program& p, int status) {
    p.running = false;
    p.rec.wall_seconds = seconds_since(p.started);
    if (WIFSIGNALED(status)) {
        p.rec.term_signal = WTERMSIG(status);
        screen_.notice(p.rec.name + ": DIED on signal " + std::to_string(p.rec.term_signal) + " (" +
                       (sigdescr_np(p.rec.term_signal) ? sigdescr_np(p.rec.term_signal) : "?") +
                       ")");
    } else {
        p.rec.exit_code = WEXITSTATUS(status);
        if (p.rec.exit_code != 0)
            screen_.notice(p.rec.name + ": exited with status " + std::to_string(p.rec.exit_code) +
                           (p.rec.exit_code == 127 ? " (could not be started)" : "") + ", see " +
                           p.out_path);
    }
    // Children the program left behind (it died before it could hang them up) end too.
    if (kill(-p.pid, 0) == 0) {
        screen_.notice(p.rec.name + ": its child processes are still running; hanging them up");
        kill(-p.pid, SIGHUP);
        p.hangup_at = Clock::now();
        p.hangup_sent = true;
    }
}

void Supervisor::on_interrupt() {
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

std::vector<std::string> Supervisor::live_lines() const {
    std::vector<LiveTest> tests;
    for (const auto& p : programs_) {
        long elapsed = static_cast<long>(p.running ? seconds_since(p.started) : p.rec.wall_seconds);
        tests.push_back({&p.rec, p.running, elapsed});
    }
    return live_block(tests, plan_.seconds, terminal_columns());
}

bool Supervisor::anything_left() {
    for (const auto& p : programs_)
        if (p.running) return true;
    // Processes the programs left behind are the harness's to wait for too: it is their
    // subreaper. 0: some still run; a pid: one just ended, look again; -1: none is left.
    int status;
    return waitpid(-1, &status, WNOHANG) >= 0;
}

// Every process has ended: the logs are complete now.
RunResult Supervisor::collect() {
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
    return result;
}

}  // namespace certify
