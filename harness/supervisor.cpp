#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "common.h"
#include "evidence/smart.h"

namespace certify {

namespace {

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// How long a program may go without a log line, a status change or I/O progress before the
// harness calls it hung. For most it is a base that grows with the longest iteration seen (the
// write pass, the sync and the verify pass of the disk test log nothing in between; a full disc
// read logs nothing until its summary). A program whose I/O certify cannot see may read a whole
// disc or stick without a sign: for cdrom and penstick the base is then an hour. The network
// test bounds every wait on its peer itself (60 s without progress ends the pass, logged) and
// logs at every step: its allowance is fixed, three times its own.
struct QuietRule {
    const char* test;
    int seconds;
    bool fixed;
    int unseen_seconds;  // the base when the program's I/O cannot be seen
    bool device;         // it waits on its device directly: a wait of a minute there is no answer
};
constexpr QuietRule quiet_rules[] = {
    {"cpu", 90, false, 90, false},        {"memory", 90, false, 90, false},
    {"graphics", 120, false, 120, false}, {"disk", 300, false, 300, false},
    {"floppy", 300, false, 300, true},    {"network", 180, true, 180, false},
    {"cdrom", 300, false, 3600, true},    {"penstick", 300, false, 3600, true},
};
constexpr QuietRule kOtherQuiet = {"", 300, false, 3600, false};

const QuietRule& quiet_rule(const std::string& test) {
    for (const auto& r : quiet_rules)
        if (test == r.test) return r;
    return kOtherQuiet;
}

// How long a process of a program may stand stopped (SIGSTOP, a debugger) before it is hung: a
// test frozen for longer has not tested for its run time.
constexpr int kStoppedAllowance = 10;
// How long a program may wait on its device without any I/O progress.
constexpr int kDeviceAllowance = 60;
// Seconds between the hang-up of a hung program and its kill.
constexpr int kHangupGrace = 30;

}  // namespace

double quiet_limit(const std::string& test, double longest_iteration, int stall, bool io_watched) {
    if (stall > 0) return stall;
    const QuietRule& rule = quiet_rule(test);
    if (rule.fixed) return rule.seconds;
    double expected =
        std::max<double>(io_watched ? rule.seconds : rule.unseen_seconds, longest_iteration);
    return std::max(3 * expected, expected + 120);
}

WatchDecision watch_rule(const WatchFacts& f, int stall) {
    double stopped_limit = stall > 0 ? stall : kStoppedAllowance;
    if (f.stopped >= 0 && f.stopped > stopped_limit)
        return {WatchAction::stopped_too_long, static_cast<long>(f.stopped)};
    double device_limit = stall > 0 ? stall : kDeviceAllowance;
    if (quiet_rule(f.test).device && f.in_d && !f.device_idle && f.io_quiet >= 0 &&
        f.io_quiet >= device_limit)
        return {WatchAction::device_silent, static_cast<long>(f.io_quiet)};
    double allowance = quiet_limit(f.test, f.longest_iteration, stall, f.io_quiet >= 0);
    if (f.quiet > allowance) return {WatchAction::quiet_too_long, static_cast<long>(f.quiet)};
    if (f.since_stop >= 0)
        return f.since_stop > allowance
                   ? WatchDecision{WatchAction::hang_up_overdue, static_cast<long>(f.since_stop)}
                   : WatchDecision{};
    if (f.over_run_time > allowance)
        return {WatchAction::stop_overdue, static_cast<long>(f.over_run_time)};
    return {};
}

Supervisor::Supervisor(Plan plan, const std::string& programs_dir, int stall, RunRecord& record)
    : plan_(std::move(plan)),
      stall_(stall),
      record_(record),
      screen_(Screen::stdout_is_live()),
      evidence_(plan_) {
    for (const auto& t : plan_.tests) {
        Program p;
        p.rec.name = t;
        p.reader = LogReader(t);
        p.path = programs_dir + "/" + t;
        p.log_path = plan_.dir + "/" + t + ".log";
        p.status_path = plan_.dir + "/" + t + ".status";
        for (const auto& use : plan_.devices)
            if (use.test == t && use.device.block) p.device = use.device.rdev;
        programs_.push_back(std::move(p));
    }
}

RunResult Supervisor::run() {
    started_at_ = time(nullptr);
    take_signals();
    say("certify: " + std::to_string(programs_.size()) + " test" +
        (programs_.size() == 1 ? "" : "s") + " for " + plan_.time_label + " (" + plan_.mode +
        ") in " + plan_.dir);
    start_evidence();
    start_all();
    auto next_tick = Clock::now();
    while (anything_left()) {
        wait_once(next_tick);
        if (Clock::now() < next_tick) continue;
        next_tick = Clock::now() + std::chrono::seconds(1);
        tick();
    }
    RunResult result = collect();
    give_back_signals();
    return result;
}

// The supervisor is the subreaper of what the programs leave behind, takes its signals through a
// descriptor, and is not ended by a reader that went away.
void Supervisor::take_signals() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGCHLD, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, &saved_mask_);
    sfd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
}

// After the run nothing is waited for on the person's behalf any more: the signals taken for it
// go back to what they were, and one more Ctrl-C ends certify as it ends any program. Signals
// that came in meanwhile are taken first, so none of them ends certify late.
void Supervisor::give_back_signals() {
    signalfd_siginfo si;
    while (read(sfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    }
    close(sfd_);
    sfd_ = -1;
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
}

void Supervisor::start_all() {
    for (auto& p : programs_) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            setup_error("cannot make a pipe for " + p.rec.name + ": " + std::strerror(errno));
        SpawnOrder order;
        order.argv = {p.path, plan_.dir};
        order.out_fd = out[1];
        DeviceNamespace devices = namespace_for(plan_.devices, p.rec.name);
        order.devices = &devices;
        pid_t pid = spawn(order);
        int err = errno;
        close(out[1]);
        if (pid < 0) setup_error("cannot start " + p.path + ": " + std::strerror(err));
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        p.out_fd = out[0];
        p.pid = pid;
        p.rec.pid = pid;
        evidence_.program_started(p.rec.name, pid);
        p.running = true;
        p.started = p.last_progress = Clock::now();
        record_.line(p.rec.name + ": started " + p.path + " " + plan_.dir + " (pid " +
                     std::to_string(pid) + ")");
        screen_.notice(p.rec.name + ": started (pid " + std::to_string(pid) + ")");
    }
}

// Waits for a signal or a program's output until `until`, and takes what came.
void Supervisor::wait_once(Clock::time_point until) {
    std::vector<pollfd> fds = {{sfd_, POLLIN, 0}};
    std::vector<Program*> owners = {nullptr};
    for (auto& p : programs_) {
        if (p.out_fd < 0) continue;
        fds.push_back({p.out_fd, POLLIN, 0});
        owners.push_back(&p);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    int wait_ms = static_cast<int>(std::clamp<long long>(ms, 0, 1000));
    if (poll(fds.data(), fds.size(), wait_ms) <= 0) return;
    for (size_t i = 1; i < fds.size(); i++)
        if (fds[i].revents != 0) read_output(*owners[i]);
    if (fds[0].revents & POLLIN) {
        handle_signals();
        reap();
    }
}

// What the program (or a process it left) wrote on its standard output or error; its end when
// every writer has gone.
void Supervisor::read_output(Program& p) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(p.out_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) break;
        record_.output(p.rec.name, p.out_pending, std::string_view(buf, static_cast<size_t>(n)));
        p.rec.keep_output(std::string_view(buf, static_cast<size_t>(n)));
    }
    record_.end_output(p.rec.name, p.out_pending);
    close(p.out_fd);
    p.out_fd = -1;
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
        read_log(p, true);
        read_status(p);
        check_stall(p);
        plain_changes(p.rec, p.shown, screen_, plan_.seconds);
        if (!p.running && p.hangup_sent && !p.kill_sent && kill(-p.pid, 0) == 0 &&
            seconds_since(p.hangup_at) > kHangupGrace) {
            kill(-p.pid, SIGKILL);
            p.kill_sent = true;
        }
    }
    take_evidence();
    screen_.draw(live_lines());
}

// The kernel's log is read from here on; the disks' health, the memory error counts and the
// temperatures are taken before the first program starts.
void Supervisor::start_evidence() {
    evidence_.start();
    const RunEvidence& ev = evidence_.result();
    if (!ev.kmsg_read) say("certify: the kernel's log is not read: " + ev.kmsg_problem);
    for (const auto& h : ev.disks)
        record_.line("health of " + h.name + " before the run: " + smart_text(h.before));
}

// What the log gained. The log is the program's own file in a folder of certify's; it is read
// only when it is a regular file (never through a link, never waiting on a FIFO).
void Supervisor::read_log(Program& p, bool settle) {
    if (p.log_fd < 0) {
        p.log_fd = open(p.log_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat opened;
        if (p.log_fd >= 0 && (fstat(p.log_fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
            close(p.log_fd);
            p.log_fd = -1;
        }
        if (p.log_fd < 0) return;
    }
    struct stat st;
    if (fstat(p.log_fd, &st) == 0 && st.st_size < p.log_offset) {
        p.reader.take_back(static_cast<size_t>(p.log_offset - st.st_size));
        p.log_offset = st.st_size;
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
    if (settle)
        for (const auto& line : p.reader.settle()) p.rec.feed(line);
    if (grew) p.last_progress = Clock::now();
    record_findings(p);
}

// Every error line and decoded bad block goes into the record as it is seen.
void Supervisor::record_findings(Program& p) {
    for (; p.recorded_errors < p.rec.errors.size(); p.recorded_errors++) {
        const auto& e = p.rec.errors[p.recorded_errors];
        record_.line(p.rec.name + ": log at " + std::to_string(e.elapsed) + " s" +
                     (e.child ? ", child " + std::to_string(e.child) : "") + ": " + e.text);
    }
    for (; p.recorded_bad_blocks < p.rec.bad_blocks.size(); p.recorded_bad_blocks++) {
        const auto& bb = p.rec.bad_blocks[p.recorded_bad_blocks];
        record_.line(p.rec.name + ": bad block " + std::to_string(bb.block) + ": " + bb.diagnosis);
    }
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

// What the program's processes read and wrote since the last look: a change is progress.
void Supervisor::watch_io(Program& p, const ProcessSample& sample) {
    if (!sample.io_known) {
        p.io_known = false;
        return;
    }
    if (!p.io_known || sample.io != p.io) {
        if (p.io_known) p.last_progress = Clock::now();
        p.io_changed = Clock::now();
    }
    p.io_known = true;
    p.io = sample.io;
    p.rec.io_read_bytes = std::max(p.rec.io_read_bytes, static_cast<long long>(sample.read_bytes));
}

// A program alive but silent far longer than its iterations allow, waiting on a device that does
// not answer, or standing stopped, is hung: it is reported as such (also if it goes on later),
// hung up, and killed with what it left behind if the hang-up does not end it. One still running
// an allowance after its run time is stopped, and hung up if it has not ended an allowance later.
void Supervisor::check_stall(Program& p) {
    if (!p.running) return;
    if (p.rec.hung) {
        if (!p.kill_sent && seconds_since(p.hangup_at) > kHangupGrace) {
            say(p.rec.name + ": still running " + std::to_string(kHangupGrace) +
                " s after the hang-up; killing it");
            kill(-p.pid, SIGKILL);
            p.kill_sent = true;
            p.rec.killed_by_harness = true;
        }
        return;
    }
    ProcessSample sample = sample_processes(p.pid);
    watch_io(p, sample);
    if (sample.stopped != 0 && !p.stopped) p.stopped_since = Clock::now();
    p.stopped = sample.stopped != 0;
    WatchFacts f;
    f.test = p.rec.name;
    f.quiet = seconds_since(p.last_progress);
    f.io_quiet = p.io_known ? seconds_since(p.io_changed) : -1;
    f.in_d = sample.waiting_on_device;
    f.device_idle = f.in_d && p.device != 0 && device_in_flight(p.device) == 0;
    f.stopped = p.stopped ? seconds_since(p.stopped_since) : -1;
    f.over_run_time = seconds_since(p.started) - plan_.seconds;
    // Asked to stop, it acts at its next checkpoint: one allowance after the first request.
    f.since_stop = p.overdue ? seconds_since(p.overdue_at) : -1;
    if (stop_created_) f.since_stop = std::max(f.since_stop, seconds_since(stop_at_));
    for (const auto& it : p.rec.iterations)
        if (it.ended >= 0)
            f.longest_iteration =
                std::max(f.longest_iteration, static_cast<double>(it.ended - it.started));
    WatchDecision d = watch_rule(f, stall_);
    char reason[160];
    switch (d.action) {
        case WatchAction::go_on:
            break;
        case WatchAction::stopped_too_long:
            call_hung(p, d.seconds, sample.stopped);
            break;
        case WatchAction::quiet_too_long:
            call_hung(p, d.seconds, 0);
            break;
        case WatchAction::device_silent:
            std::snprintf(reason, sizeof reason, "the device has not answered for %ld s",
                          d.seconds);
            call_hung(p, d.seconds, 0, reason);
            break;
        case WatchAction::stop_overdue:
            stop_for_run_time(p, d.seconds);
            break;
        case WatchAction::hang_up_overdue:
            if (p.overdue)
                std::snprintf(reason, sizeof reason,
                              "not ended %ld s after certify's stop, %ld s past its run time",
                              d.seconds, static_cast<long>(f.over_run_time));
            else
                std::snprintf(reason, sizeof reason, "not ended %ld s after the stop file",
                              d.seconds);
            call_hung(p, d.seconds, 0, reason);
            break;
    }
}

// The run time and one allowance are over and the program still runs: every test is asked to
// stop (they share the stop file), this one is marked as overdue.
void Supervisor::stop_for_run_time(Program& p, long over) {
    p.overdue = true;
    p.overdue_at = Clock::now();
    p.rec.overran_seconds = over;
    std::string stop = plan_.dir + "/stop";
    if (!stop_created_ && !run_time_stop_) {
        int fd = open(stop.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        int err = errno;
        if (fd >= 0) close(fd);
        run_time_stop_ = true;
        for (auto& other : programs_)
            if (other.running) other.rec.stopped_after_run_time = true;
        say(fd >= 0
                ? "certify: " + p.rec.name + " is still running " + std::to_string(over) +
                      " s after its run time; stopping the tests: created " + stop
                : "certify: " + p.rec.name + " is still running " + std::to_string(over) +
                      " s after its run time; cannot create " + stop + ": " + std::strerror(err));
    } else {
        say("certify: " + p.rec.name + " is still running " + std::to_string(over) +
            " s after its run time, and asked to stop");
    }
}

// Hangs up a hung program; one that stands stopped is continued too, so it can take the hang-up.
void Supervisor::call_hung(Program& p, long seconds, char state, const std::string& reason) {
    p.rec.hung = true;
    p.rec.hung_seconds = seconds;
    p.rec.hung_state = state;
    p.rec.hung_reason = reason;
    if (!reason.empty())
        say(p.rec.name + ": HUNG: " + reason + "; hanging it up");
    else if (state != 0)
        say(p.rec.name + ": HUNG: stopped (state " + std::string(1, state) + ") for " +
            std::to_string(seconds) + " s; hanging it up");
    else
        say(p.rec.name + ": HUNG: no log line, status change or I/O progress for " +
            std::to_string(seconds) + " s; hanging it up");
    kill(p.pid, SIGHUP);
    if (state != 0) kill(-p.pid, SIGCONT);
    p.hangup_at = Clock::now();
    p.hangup_sent = true;
}

void Supervisor::reap() {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        for (auto& p : programs_) {
            if (p.pid != pid || !p.running) continue;
            read_log(p, false);  // what it logged comes before its end, in the record too
            note_exit(p, status);
        }
    }
}

void Supervisor::note_exit(Program& p, int status) {
    p.running = false;
    p.rec.wall_seconds = seconds_since(p.started);
    // How far past its run time an overdue program still ran.
    if (p.overdue)
        p.rec.overran_seconds =
            std::max(p.rec.overran_seconds, static_cast<long>(p.rec.wall_seconds - plan_.seconds));
    if (WIFSIGNALED(status)) {
        p.rec.term_signal = WTERMSIG(status);
        say(p.rec.name + ": DIED on signal " + std::to_string(p.rec.term_signal) + " (" +
            (sigdescr_np(p.rec.term_signal) ? sigdescr_np(p.rec.term_signal) : "?") + ")");
    } else {
        p.rec.exit_code = WEXITSTATUS(status);
        std::string line = p.rec.name + ": exited with status " + std::to_string(p.rec.exit_code);
        if (p.rec.exit_code == 0) {
            record_.line(line);
        } else {
            say(line +
                (p.rec.exit_code == 127              ? " (could not be started)"
                 : p.rec.exit_code == kExitLinesLost ? " (log lines or status updates were lost)"
                                                     : "") +
                "; its output is in " + record_.path());
        }
    }
    // Children the program left behind (it died before it could hang them up) end too.
    if (kill(-p.pid, 0) == 0) {
        say(p.rec.name + ": its child processes are still running; hanging them up");
        kill(-p.pid, SIGHUP);
        kill(-p.pid, SIGCONT);
        p.hangup_at = Clock::now();
        p.hangup_sent = true;
    }
}

void Supervisor::on_interrupt() {
    interrupts_++;
    if (interrupts_ == 1) {
        std::string stop = plan_.dir + "/stop";
        int fd = open(stop.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        int err = errno;
        if (fd >= 0) close(fd);
        stop_created_ = fd >= 0;
        stop_at_ = Clock::now();
        for (auto& p : programs_) {
            p.rec.stop_file_by_harness = stop_created_;
            if (stop_created_)
                p.rec.stop_requested_elapsed = static_cast<long>(seconds_since(p.started));
        }
        say(fd >= 0
                ? "certify: stop requested: created " + stop +
                      "; the tests end after their current iteration (Ctrl-C again hangs them up)"
                : "certify: cannot create " + stop + ": " + std::strerror(err) +
                      " (Ctrl-C again hangs the tests up)");
    } else if (interrupts_ == 2) {
        say("certify: hanging up every program (SIGHUP); Ctrl-C once more kills them");
        for (auto& p : programs_) {
            if (!p.running) continue;
            kill(p.pid, SIGHUP);
            p.rec.hung_up_by_harness = true;
            p.hangup_sent = true;
            p.hangup_at = Clock::now();
        }
    } else {
        say("certify: killing every program (SIGKILL)");
        for (auto& p : programs_) {
            if (kill(-p.pid, 0) != 0) continue;
            kill(-p.pid, SIGKILL);
            p.rec.killed_by_harness = true;
            p.kill_sent = true;
        }
    }
}

// A notice for the person, and for the record.
// The kernel's new records go to the record; the first that fails a test is shown too.
void Supervisor::take_evidence() {
    for (const auto& line : evidence_.tick()) {
        if (line.notice)
            say(line.text);
        else
            record_.line(line.text);
    }
}

void Supervisor::say(const std::string& text) {
    record_.line(text);
    screen_.notice(text);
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

// Every process has ended: the logs and the outputs are complete now.
RunResult Supervisor::collect() {
    RunResult result;
    result.plan = plan_;
    result.started_at = started_at_;
    result.ended_at = time(nullptr);
    result.interrupts = interrupts_;
    take_evidence();  // the kernel's last records of the run
    evidence_.finish();
    for (const auto& h : evidence_.result().disks)
        record_.line("health of " + h.name + " after the run: " + smart_text(h.after));
    for (auto& p : programs_) {
        if (p.out_fd >= 0) read_output(p);
        if (p.out_fd >= 0) {  // still held open by a process that is not certify's to wait for
            record_.end_output(p.rec.name, p.out_pending);
            close(p.out_fd);
            p.out_fd = -1;
        }
        read_log(p, false);
        read_status(p);
        for (const auto& line : p.reader.finish()) p.rec.feed(line);
        p.rec.finish();
        record_findings(p);
        plain_changes(p.rec, p.shown, screen_, plan_.seconds);
        if (p.log_fd >= 0) close(p.log_fd);
        p.log_fd = -1;
        evidence_.attach(p.rec);
        p.rec.judge();
        std::string judged = p.rec.name + ": stopped: " + p.rec.how_stopped + ", " +
                             std::to_string(p.rec.errors_counted) + " errors, " + p.rec.verdict;
        record_.line(judged + " (" + std::to_string(p.rec.current_iteration()) + " iterations, " +
                     std::to_string(p.rec.error_lines_logged) + " error lines logged, status " +
                     (p.rec.status ? std::to_string(p.rec.status->errors) + " errors"
                                   : std::string("never read")) +
                     ")");
        if (!screen_.live()) screen_.notice(judged);
        result.tests.push_back(p.rec);
    }
    screen_.draw(live_lines());
    result.evidence = evidence_.result();
    result.exit_status = run_exit_status(result.tests);
    return result;
}

}  // namespace certify
