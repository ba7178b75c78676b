// The supervisor of a run: it starts every program of the plan with the test directory as its
// only argument, each in a process group of its own (so a Ctrl-C at the terminal reaches only
// certify), and about once a second reads what their logs gained and their status files, shows
// it, and notices a program that stops making progress. The first Ctrl-C (or SIGTERM) creates the
// stop file, the second hangs every program up (SIGHUP), a third kills them; a hang-up of certify
// itself (its terminal closed) hangs the programs up. As their subreaper it waits for every
// process the programs leave behind too.
//
// The caller hands it a checked plan whose test directory holds its "config", and calls run()
// once: it returns when every process has ended, with every test read to its end and judged.
// spawn() is also how `certify prepare` starts its program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "devices.h"
#include "logread.h"
#include "run.h"
#include "screen.h"

namespace certify {

// How a program is started: argv[0] is its path. Its standard output and error go to `out_fd`
// when that is open, else into the file `out_path` when one is named (created or emptied, never
// through a symbolic link; when it cannot be opened they stay certify's own). `dir`, when named,
// is its working directory. `devices`, when set and not empty, is the private mount namespace the
// program runs in (enter_device_namespace): a program whose namespace cannot be made ends with
// status 126 after saying why on its standard error.
struct SpawnSpec {
    std::vector<std::string> argv;
    int out_fd = -1;
    std::string out_path;
    std::string dir;
    const DeviceNamespace* devices = nullptr;
};

// Starts the program in a process group of its own (made on both sides of the fork, so it exists
// before any signal is sent to it), with no signal blocked, SIGPIPE at its default and standard
// input from /dev/null. The caller opens its own descriptors close-on-exec (`out_fd` too): the
// program then gets none of them beyond 0, 1 and 2. Returns its pid, or -1 with errno set when it
// cannot fork. A program that cannot be run (or a `dir` it cannot enter) ends with status 127.
pid_t spawn(const SpawnSpec& spec);

using Clock = std::chrono::steady_clock;

// One program of the run, and what the supervisor knows and did about it.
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

class Supervisor {
  public:
    // `stall`: the quiet seconds after which a test is hung (0: from its iterations).
    Supervisor(Plan plan, const std::string& programs_dir, int stall);

    // Runs the plan to its end. The result's exit_status is the tests' (run_exit_status).
    RunResult run();

  private:
    void take_signals();
    void start_all();
    void handle_signals();
    void tick();
    void read_log(Program& p);
    void read_status(Program& p);
    void check_stall(Program& p);
    void reap();
    void note_exit(Program& p, int status);
    void on_interrupt();
    std::vector<std::string> live_lines() const;
    bool anything_left();
    RunResult collect();

    Plan plan_;
    int stall_;
    std::vector<Program> programs_;
    Screen screen_;
    int sfd_ = -1;
    int interrupts_ = 0;
    bool stop_created_ = false;
    long started_at_ = 0;
};

}  // namespace certify
