// The program frame: one main for every looping test program and one for the single-pass ones.
//
// The life of a looping program (looping_main):
//   0. SIGCHLD goes back to its default (an inherited SIG_IGN would reap the children behind
//      waitpid's back), and SIGHUP and SIGINT are blocked until step 2 has installed the handler:
//      a hang-up that comes earlier (in the configuration's pause) waits and then ends the run
//      through the handler, after the start line, so the log always reads start, abort, stop;
//   1. configuration: the command line must name one test directory ("Usage: %s test_directory"
//      and status 1 otherwise); parse_config reads "<dir>/config" and writes the status
//      "Starting"; a refused configuration ends the program with status 0 (the log says why, and
//      standard error too when the log could not be written);
//   2. start: log_start logs the date and the start line; sighup is installed for SIGHUP and
//      SIGINT (an ignored SIGINT stays ignored) and both are unblocked;
//   3. iterations: run_test repeats, while the run time is not over, log_iteration_start, the
//      body (in this process, or in N children in hard mode), log_iteration_end, and the stop-file
//      and error-maximum checks;
//   4. stop: log_stop says "normally", or "abnormally" when a stop was requested;
//   5. exit with status 0, or VELK_EXIT_LINES_LOST (3) when any process lost lines of the log or
//      status updates. SIGHUP or SIGINT at any moment end the run through sighup instead: the
//      children are hung up and reaped, "Abort received" is logged, the program's own cleanup
//      runs, the stop is logged and the process exits with the same status.
//
// A program describes how it differs from the others in one LoopingProgram constant; no program
// copies the frame.
#pragma once

#include "util.h"

struct LoopingProgram {
    const char* name;         // test name: configuration line, log and status files
    int (*body)() = nullptr;  // the test body: runs the test once, returns its error count
    int hard_children = 0;    // children in hard mode; 0: the body always runs in this process
    // The program's own iteration loop, in place of the common one (cpu, graphics).
    void (*run_test)() = nullptr;
    // Extra work of the abort handler, after "Abort received" and before the stop line. Runs in
    // a signal handler: async-signal-safe calls only.
    void (*on_abort)() = nullptr;
    bool ignore_sigpipe = false;  // SIGPIPE ignored for the whole run
    const char* gentle_summary = "errors ocurred, see above\n";
};

struct SinglePassProgram {
    const char* name;        // the test whose line of "res/velk.config" the program obeys
    int (*body)();           // its result is the exit status
    bool flush_pid = false;  // "pid:%d" flushed at once
};

[[noreturn]] int looping_main(int argc, char** argv, const LoopingProgram& program);
[[noreturn]] int single_pass_main(int argc, char** argv, const SinglePassProgram& program);

// ---- The frame's globals, reachable from the bodies and the abort handler ------------------

constexpr int MAX_CHILDREN = 128;
extern const char* test_name;       // the program's test name
extern const char* test_dir;        // the test directory from the command line
extern int children[MAX_CHILDREN];  // process ids of the running children, 0 in a free slot
extern int parent;                  // 1 in the parent while its children run
extern int child;                   // 0 in the parent; 1..N in a child
extern int child_slots;             // how many slots of `children` the abort handler walks

// ---- Pieces for programs that bring their own run_test --------------------------------------

// Runs the body once in this process; a non-zero count is logged with `summary`.
void run_body_here(int (*body)(), const char* summary);
// Forks n children (at most MAX_CHILDREN), each running the body after a 2-second pause as child
// 1..n, then waits for them in slot order and logs "Child %d had errors, see above\n" for each
// non-zero exit status ("Unable to wait for child %d: %s" when waitpid fails). A slot keeps its
// pid until that child is reaped, so the abort handler only ever signals children of its own.
void run_body_in_children(int n, int (*body)());
// The common loop: iterations while the run time is not over.
void common_run_test();
// Leaves a child process with its error count as the exit status, capped at 255 so that a
// non-zero count never reads as success; nothing buffered is written twice.
[[noreturn]] void child_exit(int count);
// The abort handler, also called by bodies that cannot go on; never returns.
[[noreturn]] void sighup(int sig = 0);
