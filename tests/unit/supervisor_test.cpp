// certify's spawn, with real processes: what a started program finds (its process group, signals,
// descriptors, working directory), how a program that cannot start ends, that a program dies with
// certify, and how a stopped process is seen.
#include "supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace certify;

namespace {

// Prints the descriptors 3..63 the shell holds, where 0, 1 and 2 lead, and its working directory;
// only builtins look at the shell's own descriptors.
const char* kReport =
    "n=3; while [ $n -lt 64 ]; do [ -e /proc/$$/fd/$n ] && echo fd $n; n=$((n+1)); done; "
    "for n in 0 1 2; do echo \"$n $(readlink /proc/$$/fd/$n)\"; done; "
    "echo \"cwd $(pwd)\"; echo to-stderr >&2";
// The blocked and ignored signals a program starts with (grep's own, read before it does
// anything; a shell blocks signals of its own while it waits for a command).
const char* const kSignals[] = {"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};

int wait_for(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(int fd) {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
}

// Polls `done` for up to 20 seconds.
template <typename F>
bool eventually(F done) {
    for (int i = 0; i < 400; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

bool gone(pid_t pid) {
    char state = process_state(pid);
    return state == 0 || state == 'Z';
}

// The kernel's own form of a signal action (rt_sigaction).
struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/spawn_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(Spawn, TheProgramStartsInAGroupOfItsOwnWithNothingOfCertifys) {
    TempDir tmp;
    // What certify may hold when it starts the programs: abort signals blocked, SIGPIPE ignored,
    // an ignored SIGCHLD from its own parent, and descriptors left open without close-on-exec.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old);
    auto old_pipe = signal(SIGPIPE, SIG_IGN);
    auto old_chld = signal(SIGCHLD, SIG_IGN);
    // Signal 32, one the C library keeps for itself (and refuses to set), ignored as a parent
    // may have left it: only the kernel's call sets it.
    KernelAction ignore = {SIG_IGN, 0, nullptr, 0}, kept = {};
    syscall(SYS_rt_sigaction, 32, &ignore, &kept, sizeof ignore.mask);
    int stray = open("/dev/null", O_RDONLY);
    int stray_high = fcntl(stray, F_DUPFD, 40);
    // Each program's output goes into a pipe already full, so it cannot finish (and be reaped
    // unseen under the ignored SIGCHLD) before SIGCHLD is back at its default and we read.
    size_t filler = 0;
    auto started = [&](std::vector<std::string> argv, pid_t& pid) {
        int pipefd[2];
        EXPECT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
        EXPECT_GT(fcntl(pipefd[1], F_SETPIPE_SZ, 4096), 0);
        filler = static_cast<size_t>(fcntl(pipefd[1], F_GETPIPE_SZ));
        EXPECT_EQ(write(pipefd[1], std::string(filler, '#').data(), filler),
                  static_cast<ssize_t>(filler));
        SpawnOrder order;
        order.argv = std::move(argv);
        order.out_fd = pipefd[1];
        order.dir = tmp.path;
        pid = spawn(order);
        close(pipefd[1]);
        return pipefd[0];
    };
    pid_t shell = 0, grep = 0;
    int shell_out = started({"/bin/sh", "-c", kReport}, shell);
    int grep_out = started({std::begin(kSignals), std::end(kSignals)}, grep);
    signal(SIGCHLD, old_chld);  // before the waits: an ignored SIGCHLD would reap them unseen
    syscall(SYS_rt_sigaction, 32, &kept, nullptr, sizeof kept.mask);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    signal(SIGPIPE, old_pipe);
    close(stray);
    close(stray_high);
    ASSERT_GT(shell, 0);
    ASSERT_GT(grep, 0);
    EXPECT_EQ(getpgid(shell), shell);
    std::string text = read_all(shell_out).substr(filler);
    std::string signals = read_all(grep_out).substr(filler);
    close(shell_out);
    close(grep_out);
    EXPECT_EQ(wait_for(shell), 0);
    EXPECT_EQ(wait_for(grep), 0);

    std::string pipe_name =
        text.substr(text.find("1 ") + 2, text.find('\n', text.find("1 ")) - text.find("1 ") - 2);
    EXPECT_EQ(pipe_name.rfind("pipe:", 0), 0u) << text;
    EXPECT_EQ(text, "0 /dev/null\n1 " + pipe_name + "\n2 " + pipe_name + "\ncwd " + tmp.path +
                        "\nto-stderr\n");
    EXPECT_EQ(signals, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Spawn, AProgramThatCannotStartEndsWith127) {
    TempDir tmp;
    struct Case {
        const char* what;
        std::string program;
        std::string dir;
    } cases[] = {
        {"no such program", tmp.path + "/missing", ""},
        {"not executable", tmp.path + "/plain", ""},
        {"no such folder", "/bin/true", tmp.path + "/missing"},
    };
    std::ofstream(tmp.path + "/plain") << "#!/bin/sh\n";
    for (const auto& c : cases) {
        SpawnOrder order;
        order.argv = {c.program};
        order.dir = c.dir;
        pid_t pid = spawn(order);
        ASSERT_GT(pid, 0) << c.what;
        EXPECT_EQ(wait_for(pid), 127) << c.what;
    }
}

// A process that spawns a program and dies at once (as a killed certify): the program is hung up.
TEST(Spawn, TheProgramIsHungUpWhenCertifyDies) {
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    pid_t certify = fork();
    ASSERT_GE(certify, 0);
    if (certify == 0) {
        SpawnOrder order;
        order.argv = {"/bin/sleep", "60"};
        pid_t pid = spawn(order);
        ssize_t n = write(pipefd[1], &pid, sizeof pid);
        _exit(n == static_cast<ssize_t>(sizeof pid) ? 0 : 1);
    }
    close(pipefd[1]);
    pid_t program = 0;
    ASSERT_EQ(read(pipefd[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
    close(pipefd[0]);
    EXPECT_EQ(wait_for(certify), 0);
    ASSERT_GT(program, 0);
    EXPECT_TRUE(eventually([&] { return gone(program); })) << "pid " << program;
}

TEST(Spawn, AStoppedProgramOrChildIsSeen) {
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    SpawnOrder order;
    order.argv = {"/bin/sh", "-c", "sleep 60 & echo $!; wait"};
    order.out_fd = pipefd[1];
    pid_t pid = spawn(order);
    close(pipefd[1]);
    ASSERT_GT(pid, 0);
    char buf[32] = "";
    ASSERT_GT(read(pipefd[0], buf, sizeof buf - 1), 0);
    close(pipefd[0]);
    pid_t child = std::atoi(buf);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(eventually([&] { return process_state(child) == 'S'; }));
    EXPECT_EQ(stopped_state(pid), 0);
    kill(child, SIGSTOP);
    EXPECT_TRUE(eventually([&] { return stopped_state(pid) == 'T'; }));
    kill(child, SIGCONT);
    EXPECT_TRUE(eventually([&] { return stopped_state(pid) == 0; }));
    kill(pid, SIGSTOP);
    EXPECT_TRUE(eventually([&] { return stopped_state(pid) == 'T'; }));
    kill(-pid, SIGKILL);
    kill(pid, SIGCONT);
    EXPECT_EQ(wait_for(pid), -1);
    EXPECT_TRUE(eventually([&] { return gone(child); }));
}

// How long a program may be quiet: most get a base that grows with their longest iteration; the
// network test, which ends a silent wait on its peer itself after 60 s, a fixed 180 s.
TEST(QuietLimit, FollowsEachProgramsOwnWaits) {
    struct Case {
        const char* test;
        double longest;
        int stall;
        double limit;
    } cases[] = {
        {"network", 0, 0, 180}, {"network", 900, 0, 180}, {"disk", 0, 0, 900},
        {"disk", 400, 0, 1200}, {"cpu", 0, 0, 270},       {"penstick", 0, 0, 10800},
        {"network", 900, 5, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quiet_limit(c.test, c.longest, c.stall), c.limit) << c.test << " " << c.longest;
    // A reader whose I/O certify sees needs no hour of silence.
    EXPECT_EQ(quiet_limit("penstick", 0, 0, true), 900);
    EXPECT_EQ(quiet_limit("cdrom", 1000, 0, true), 3000);
}

// What certify does about a running program, from what it knows of it.
TEST(WatchRule, ProgressNotSilenceAndTheRunTimeBound) {
    using A = WatchAction;
    auto facts = [](const char* test) {
        WatchFacts f;
        f.test = test;
        f.io_quiet = 0;
        f.over_run_time = -30;
        return f;
    };
    struct Case {
        const char* what;
        WatchFacts f;
        int stall;
        A action;
        long seconds;
    } cases[] = {
        {"a quiet stick whose reads go on", facts("penstick"), 0, A::go_on, 0},
        {"a wait on the stick that has no answer for a minute",
         [&] {
             auto f = facts("penstick");
             f.in_d = true;
             f.io_quiet = 61;
             f.quiet = 61;
             return f;
         }(),
         0, A::device_silent, 61},
        {"a wait on the stick that is answered now and then",
         [&] {
             auto f = facts("penstick");
             f.in_d = true;
             f.io_quiet = 40;
             f.quiet = 400;
             return f;
         }(),
         0, A::go_on, 0},
        {"--stall sets the device's allowance too",
         [&] {
             auto f = facts("floppy");
             f.in_d = true;
             f.io_quiet = 6;
             return f;
         }(),
         5, A::device_silent, 6},
        {"a sync() waiting on another disk while the floppy has nothing in flight",
         [&] {
             auto f = facts("floppy");
             f.in_d = true;
             f.device_idle = true;
             f.io_quiet = 61;
             return f;
         }(),
         0, A::go_on, 0},
        {"the disk's sync may wait long on a healthy disk",
         [&] {
             auto f = facts("disk");
             f.in_d = true;
             f.io_quiet = 200;
             f.quiet = 200;
             return f;
         }(),
         0, A::go_on, 0},
        {"no progress of any kind",
         [&] {
             auto f = facts("penstick");
             f.io_quiet = 901;
             f.quiet = 901;
             return f;
         }(),
         0, A::quiet_too_long, 901},
        {"unseen I/O: an hour for a whole stick",
         [&] {
             auto f = facts("penstick");
             f.io_quiet = -1;
             f.quiet = 901;
             return f;
         }(),
         0, A::go_on, 0},
        {"stopped too long",
         [&] {
             auto f = facts("cpu");
             f.stopped = 11;
             return f;
         }(),
         0, A::stopped_too_long, 11},
        {"past its run time, within the allowance",
         [&] {
             auto f = facts("network");
             f.over_run_time = 170;
             return f;
         }(),
         0, A::go_on, 0},
        {"past its run time and one allowance: stop it",
         [&] {
             auto f = facts("network");
             f.over_run_time = 181;
             return f;
         }(),
         0, A::stop_overdue, 181},
        {"stopped for its run time, still within one allowance",
         [&] {
             auto f = facts("network");
             f.over_run_time = 300;
             f.since_stop = 100;
             return f;
         }(),
         0, A::go_on, 0},
        {"one allowance after that stop: hang it up",
         [&] {
             auto f = facts("network");
             f.over_run_time = 400;
             f.since_stop = 181;
             return f;
         }(),
         0, A::hang_up_overdue, 181},
        {"a progressing program is bounded by its run time, never hung for silence",
         [&] {
             auto f = facts("cdrom");
             f.over_run_time = 6;
             return f;
         }(),
         5, A::stop_overdue, 6},
    };
    for (const auto& c : cases) {
        auto d = watch_rule(c.f, c.stall);
        EXPECT_EQ(d.action, c.action) << c.what;
        EXPECT_EQ(d.seconds, c.seconds) << c.what;
    }
}

TEST(WatchRule, IoCountersOfTheProgramsProcesses) {
    auto io = parse_proc_io(
        "rchar: 4096\nwchar: 10\nsyscr: 3\nsyscw: 1\nread_bytes: 8192\nwrite_bytes: 0\n"
        "cancelled_write_bytes: 0\n");
    ASSERT_TRUE(io);
    EXPECT_EQ(io->rchar, 4096u);
    EXPECT_EQ(io->read_bytes, 8192u);
    EXPECT_FALSE(parse_proc_io("rchar: 4096\nwchar: 10\n"));
    EXPECT_FALSE(parse_proc_io("rchar: x\nwchar: 10\nread_bytes: 1\nwrite_bytes: 0\n"));
    // A child that reads what it is given: its reads are progress, its waiting is not.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(in[1]);
        close(out[0]);
        char buf[4096];
        for (ssize_t n; (n = read(in[0], buf, sizeof buf)) > 0;)
            if (write(out[1], "x", 1) != 1) _exit(1);
        _exit(0);
    }
    close(in[0]);
    close(out[1]);
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'S'; }));
    auto waiting = sample_processes(pid);
    ASSERT_TRUE(waiting.io_known);
    EXPECT_FALSE(waiting.waiting_on_device);
    EXPECT_EQ(sample_processes(pid).io, waiting.io);
    char block[1000] = {};
    ASSERT_EQ(write(in[1], block, sizeof block), 1000);
    char got;
    ASSERT_EQ(read(out[0], &got, 1), 1);  // it has read the block
    EXPECT_GE(sample_processes(pid).io, waiting.io + 1000);
    close(in[1]);
    EXPECT_EQ(wait_for(pid), 0);
    close(out[0]);
}
