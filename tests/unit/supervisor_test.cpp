// certify's spawn, with real processes: what a started program finds (its process group, signals,
// descriptors, working directory) and how a program that cannot start ends.
#include "supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace certify;

namespace {

// Prints the descriptors 3..63 the shell holds, where 0, 1 and 2 lead, its blocked and ignored
// signals and its working directory; only builtins look at the shell's own descriptors and
// signals (while it waits for a command of its own, the shell blocks every signal for a moment).
const char* kReport =
    "n=3; while [ $n -lt 64 ]; do [ -e /proc/$$/fd/$n ] && echo fd $n; n=$((n+1)); done; "
    "for n in 0 1 2; do echo \"$n $(readlink /proc/$$/fd/$n)\"; done; "
    "while read -r l; do case \"$l\" in SigBlk:*|SigIgn:*) echo \"$l\";; esac; done "
    "</proc/$$/status; echo \"cwd $(pwd)\"; echo to-stderr >&2";

// The descriptors 3..63 of this process that a program it starts would inherit.
std::string inherited_fds() {
    std::string out;
    for (int n = 3; n < 64; n++) {
        int flags = fcntl(n, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) out += "fd " + std::to_string(n) + "\n";
    }
    return out;
}

int wait_for(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
    std::string out_path = tmp.path + "/prog.out";
    // What certify holds when it starts the programs: abort signals blocked, SIGPIPE ignored.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old);
    auto old_pipe = signal(SIGPIPE, SIG_IGN);
    std::string expected_fds = inherited_fds();

    SpawnSpec spec;
    spec.argv = {"/bin/sh", "-c", kReport};
    spec.out_path = out_path;
    pid_t pid = spawn(spec);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    signal(SIGPIPE, old_pipe);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_EQ(wait_for(pid), 0);

    std::ifstream in(out_path);
    std::stringstream text;
    text << in.rdbuf();
    std::string expected = expected_fds + "0 /dev/null\n1 " + out_path + "\n2 " + out_path +
                           "\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\ncwd " +
                           std::filesystem::current_path().string() + "\nto-stderr\n";
    EXPECT_EQ(text.str(), expected);
}

TEST(Spawn, OutputIntoAPipeFromTheFolderAsked) {
    TempDir tmp;
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    SpawnSpec spec;
    spec.argv = {"/bin/sh", "-c", "echo \"cwd $(pwd)\"; echo to-stderr >&2"};
    spec.out_fd = pipefd[1];
    spec.dir = tmp.path;
    pid_t pid = spawn(spec);
    close(pipefd[1]);
    ASSERT_GT(pid, 0);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(pipefd[0]);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(text, "cwd " + tmp.path + "\nto-stderr\n");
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
        SpawnSpec spec;
        spec.argv = {c.program};
        spec.dir = c.dir;
        spec.out_path = tmp.path + "/out";
        pid_t pid = spawn(spec);
        ASSERT_GT(pid, 0) << c.what;
        EXPECT_EQ(wait_for(pid), 127) << c.what;
    }
}
