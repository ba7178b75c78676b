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
}
