// The program frame: main, the iteration loop, hard-mode children and the abort handler.
#include "driver.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

const char* test_name = nullptr;
const char* test_dir = nullptr;
int children[MAX_CHILDREN];
int parent = 0;
int child = 0;
int child_slots = 0;

namespace {

const LoopingProgram* current = nullptr;

void install_abort_handler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int sig) { sighup(sig); };
    sigemptyset(&sa.sa_mask);
    // The handler resets both signals at once; a second signal during its work ends the process
    // (after the log line being written, since the log blocks the signals while it writes).
    sa.sa_flags = SA_NODEFER;
    sigaction(SIGHUP, &sa, nullptr);
    struct sigaction old;
    sigaction(SIGINT, &sa, &old);
    if (old.sa_handler == SIG_IGN) signal(SIGINT, SIG_IGN);
}

}  // namespace

void child_exit(int count) {
    int status = count == 0 ? 0 : (count < 0 || count > 255) ? 255 : count;
    _exit(status);
}

// Runs in a signal handler (or called by a body that cannot go on): every call on its way is
// async-signal-safe, the log's included (velk_format, the noted zone offset; signals.h).
void sighup(int) {
    velk_in_abort_handler = 1;
    if (child != 0) {
        // A child is ending anyway: the parent's hang-up must not cut its cleanup short.
        signal(SIGHUP, SIG_IGN);
        signal(SIGINT, SIG_IGN);
    } else {
        signal(SIGHUP, SIG_DFL);
        signal(SIGINT, SIG_DFL);
    }
    if (parent == 1) {
        // A slot holds its pid until the child is reaped (the reap and the clear happen with the
        // abort signals blocked), so every pid here is a child of ours, running or a zombie.
        int slots = child_slots < MAX_CHILDREN ? child_slots : MAX_CHILDREN;
        for (int i = 0; i < slots; i++) {
            if (children[i] != 0) {
                kill(children[i], SIGHUP);
                int status;
                while (waitpid(children[i], &status, 0) < 0 && errno == EINTR) {
                }
            }
        }
    }
    log_error("Abort received\n", 1);
    if (current != nullptr && current->on_abort != nullptr) current->on_abort();
    log_stop(1);
    _exit(child == 0 && log_lines_lost() ? VELK_EXIT_LINES_LOST : 0);
}

void run_body_here(int (*body)(), const char* summary) {
    int count = body();
    if (count != 0) log_error(summary, count);
}

void run_body_in_children(int n, int (*body)()) {
    if (n > MAX_CHILDREN) n = MAX_CHILDREN;
    if (n < 1) n = 1;
    child_slots = n;
    parent = 1;
    for (int i = 0; i < n; i++) {
        // The abort handler must find every child it has to hang up: no signal is taken between
        // the fork and the moment the process id is in its slot.
        pid_t pid;
        {
            AbortSignalsBlocked blocked;
            pid = fork();
            if (pid == 0) {
                parent = 0;
                child = i + 1;
                log_child(i + 1);
                for (int k = 0; k < MAX_CHILDREN; k++) children[k] = 0;
                sigprocmask(SIG_SETMASK, blocked.saved(), nullptr);
                velk_sleep(2);
                child_exit(body());
            }
            children[i] = pid > 0 ? pid : 0;
        }
        if (pid < 0) log_errorf(1, "Unable to start child %d\n", i + 1);
    }
    for (int i = 0; i < n; i++) {
        if (children[i] == 0) continue;
        const pid_t pid = children[i];
        // The wait leaves the child unreaped (a zombie keeps its pid from being reused) and is
        // open to the abort signals; the reap and the slot's clear then happen with them
        // blocked, so the handler never signals or waits for a pid that is no longer ours.
        siginfo_t info;
        while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        int status = 0;
        pid_t reaped;
        int err;
        {
            AbortSignalsBlocked blocked;
            while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
            err = errno;
            children[i] = 0;
        }
        if (reaped < 0) {
            // The child's end and its count are unknown: never a clean pass.
            log_errorf(1, "Unable to wait for child %d: %s\n", i + 1, strerror(err));
            continue;
        }
        if (WIFSIGNALED(status)) {
            // A child killed by a signal has not run its test through: that is a fault, not a pass.
            log_errorf(1, "Child %d killed by signal %d\n", i + 1, WTERMSIG(status));
            continue;
        }
        int code = (status >> 8) & 0xFF;
        if (code != 0) log_errorf(code, "Child %d had errors, see above\n", i + 1);
    }
    parent = 0;
}

void common_run_test() {
    while (!check_done()) {
        log_iteration_start();
        if (config_gentle || current->hard_children == 0) {
            run_body_here(current->body, current->gentle_summary);
        } else {
            run_body_in_children(current->hard_children, current->body);
        }
        log_iteration_end();
        if (check_stop()) break;
        if (check_errormax(0)) break;
    }
}

namespace {

sigset_t abort_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    return set;
}

// What every program's main sets first, whatever its starter left behind: SIGCHLD at its default
// (an inherited SIG_IGN makes the kernel reap the children, and waitpid then fails).
void reset_inherited_signals() {
    signal(SIGCHLD, SIG_DFL);
}

}  // namespace

int looping_main(int argc, char** argv, const LoopingProgram& program) {
    reset_inherited_signals();
    // A hang-up or an interrupt before the handler is in place (in the configuration's pause)
    // waits, blocked, and ends the run through the handler once the start is logged.
    sigset_t abort_set = abort_signals();
    sigprocmask(SIG_BLOCK, &abort_set, nullptr);
    current = &program;
    test_name = program.name;
    if (argc != 2) {
        printf("Usage: %s test_directory\n", test_name);
        exit(1);
    }
    test_dir = argv[1];
    if (!parse_config(test_name, test_dir)) {
        // Whoever started the program by hand learns why, when the log could not tell it.
        if (log_lines_lost()) fprintf(stderr, "%s: %s\n", test_name, config_refusal());
        exit(0);
    }
    log_start();
    install_abort_handler();
    // Open to the abort signals from here on, also when the starter had blocked them.
    sigprocmask(SIG_UNBLOCK, &abort_set, nullptr);
    if (program.ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
    if (program.run_test != nullptr) {
        program.run_test();
    } else {
        common_run_test();
    }
    log_stop(check_stop());
    exit(log_lines_lost() ? VELK_EXIT_LINES_LOST : 0);
}

int single_pass_main(int, char**, const SinglePassProgram& program) {
    reset_inherited_signals();
    printf("pid:%d\n", static_cast<int>(getpid()));
    if (program.flush_pid) fflush(stdout);
    if (!parse_config(program.name, nullptr)) {
        printf("Unable to read config file\n");
        printf("%s\n", config_refusal());
        exit(1);
    }
    exit(program.body());
}
