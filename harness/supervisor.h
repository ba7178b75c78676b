// The supervisor of a run: it starts every program of the plan with the test directory as its
// only argument, each in a process group of its own (so a Ctrl-C at the terminal reaches only
// certify), and about once a second reads what their logs gained and their status files, shows
// it, and notices a program that stops making progress or stands stopped. The first Ctrl-C (or
// SIGTERM) creates the stop file, the second hangs every program up (SIGHUP), a third kills them;
// a hang-up of certify itself (its terminal closed) hangs the programs up, and so does its death
// (each program's parent-death signal is SIGHUP). As their subreaper it waits for every process
// the programs leave behind too. The programs' standard output and error come through a pipe each
// into certify's record (record.h), which also gets every notice, error line, decoded bad block,
// exit status and judgement.
//
// The caller hands it a checked plan whose test directory holds its "config", and an open record,
// and calls run() once: it returns when every process has ended, with every test read to its end
// and judged, and SIGINT and SIGTERM no longer held for it.
// spawn() is also how `certify prepare` starts its program.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices.h"
#include "evidence/collector.h"
#include "logread.h"
#include "record.h"
#include "run.h"
#include "screen.h"

namespace certify {

// How a program is started: argv[0] is its path. Its standard output and error go to `out_fd`
// when that is open (else they stay certify's own); `dir`, when named, is its working directory.
// `devices`, when set and not empty, is the private mount namespace the program runs in
// (enter_device_namespace): a program whose namespace cannot be made ends with status 126 after
// saying why on its standard error.
struct SpawnOrder {
    std::vector<std::string> argv;
    int out_fd = -1;
    std::string dir;
    const DeviceNamespace* devices = nullptr;
};

// Starts the program in a process group of its own (made on both sides of the fork, so it exists
// before any signal is sent to it), with every signal at its default and none blocked, standard
// input from /dev/null, and no descriptor beyond 0, 1 and 2, whatever certify holds or was given
// by its own parent. It is hung up (SIGHUP) when certify dies, even if certify dies before the
// program has started. Returns its pid, or -1 with errno set when it cannot fork. A program that
// cannot be run (or a `dir` it cannot enter) ends with status 127.
pid_t spawn(const SpawnOrder& order);

// The quiet seconds after which a program of `test` is hung, given its longest iteration so far
// and the --stall seconds (0: none given). `io_watched`: certify sees the program's I/O progress,
// so a long pass that reads or writes without a log line is not quiet.
double quiet_limit(const std::string& test, double longest_iteration, int stall,
                   bool io_watched = false);

// What certify knows of a running program when it decides whether to let it go on.
struct WatchFacts {
    std::string test;
    double quiet = 0;      // seconds without a log line, a status change or I/O progress
    double io_quiet = -1;  // seconds without I/O progress (-1: its counters cannot be read)
    bool in_d = false;     // a process of it waits uninterruptibly (state D)
    // The device under test has no request in flight: a wait in D is on something else (a
    // sync() waiting on another disk's writeback).
    bool device_idle = false;
    double stopped = -1;       // seconds a process of it has stood stopped (-1: none stands)
    double over_run_time = 0;  // seconds since its run time ended (negative before)
    double since_stop = -1;    // seconds since it was asked to stop: by the person's stop file
                               // or for its run time (-1: not yet)
    double longest_iteration = 0;
};
enum class WatchAction {
    go_on,
    stopped_too_long,  // hung: stood stopped
    quiet_too_long,    // hung: no progress of any kind
    device_silent,     // hung: waits on a device that has not answered
    stop_overdue,      // its run time and one allowance are over: the stop file
    hang_up_overdue,   // one allowance after a stop (that or the person's) it still runs
};
struct WatchDecision {
    WatchAction action = WatchAction::go_on;
    long seconds = 0;  // how long the condition has held
};
// The rule, given --stall (0: none): a stopped process after 10 s (or --stall); a wait on the
// device (floppy, penstick, cdrom) without I/O progress after 60 s (or --stall); no progress
// after the quiet allowance; the run time and one allowance over: stop; one allowance more:
// hang up.
WatchDecision watch_rule(const WatchFacts& facts, int stall);

// The state letter of `pid` in /proc ('R', 'S', 'T' ...), 0 when it cannot be read.
char process_state(pid_t pid);
// `pid` and every process descended from it (children of each of their threads).
std::vector<pid_t> process_tree(pid_t pid);
// 'T' or 't' when `pid` or one of its descendants stands stopped, else 0.
char stopped_state(pid_t pid);

// The counters of /proc/PID/io that tell I/O progress; nullopt when any of them is unreadable.
struct IoCounters {
    unsigned long long rchar = 0, wchar = 0, read_bytes = 0, write_bytes = 0;
};
std::optional<IoCounters> parse_proc_io(std::string_view text);

// A program's processes seen at once: their I/O counters summed, whether one of them waits on
// a device, whether one stands stopped.
struct ProcessSample {
    bool io_known = false;      // the counters of every process could be read
    unsigned long long io = 0;  // rchar + wchar + read_bytes + write_bytes of them all
    unsigned long long read_bytes = 0;
    bool waiting_on_device = false;
    char stopped = 0;  // 'T' or 't' when one stands stopped
};
ProcessSample sample_processes(pid_t pid);

// The requests in flight on block device `dev` (/sys/dev/block/M:m/inflight, reads and writes),
// -1 when that cannot be read.
long device_in_flight(dev_t dev);

using Clock = std::chrono::steady_clock;

// One program of the run, and what the supervisor knows and did about it.
struct Program {
    TestRecord rec;
    std::string path;
    std::string log_path, status_path;
    LogReader reader;
    int log_fd = -1;
    int out_fd = -1;  // the read end of its standard output and error
    std::string out_pending;
    size_t recorded_errors = 0, recorded_bad_blocks = 0;
    bool stopped = false;  // a process of it stands stopped, since stopped_since
    Clock::time_point stopped_since{};
    pid_t pid = 0;
    bool running = false;
    Clock::time_point started;
    Clock::time_point last_progress;
    std::string last_status_text;
    long log_offset = 0;
    Clock::time_point hangup_at{};
    bool hangup_sent = false;
    bool kill_sent = false;
    // Its I/O progress: the counters' last sum, and when it last changed.
    bool io_known = false;
    unsigned long long io = 0;
    Clock::time_point io_changed{};
    // certify found it still running one allowance after its run time, and stopped it.
    bool overdue = false;
    Clock::time_point overdue_at{};
    dev_t device = 0;  // the block device under test, 0: none or an image file
    Shown shown;       // for the plain lines at each change
};

class Supervisor {
  public:
    // `stall`: the quiet seconds after which a test is hung (0: from its iterations), and the
    // seconds it may stand stopped (0: 10).
    Supervisor(Plan plan, const std::string& programs_dir, int stall, RunRecord& record);

    // Runs the plan to its end. The result's exit_status is the tests' (run_exit_status).
    RunResult run();

  private:
    void take_signals();
    void give_back_signals();
    void start_evidence();
    void start_all();
    void wait_once(Clock::time_point until);
    void read_output(Program& p);
    void handle_signals();
    void tick();
    void read_log(Program& p, bool settle);
    void record_findings(Program& p);
    void read_status(Program& p);
    void check_stall(Program& p);
    void watch_io(Program& p, const ProcessSample& sample);
    void stop_for_run_time(Program& p, long over);
    void call_hung(Program& p, long seconds, char state, const std::string& reason = "");
    void reap();
    void note_exit(Program& p, int status);
    void on_interrupt();
    void say(const std::string& text);
    void take_evidence();
    std::vector<std::string> live_lines() const;
    bool anything_left();
    RunResult collect();

    Plan plan_;
    int stall_;
    RunRecord& record_;
    std::vector<Program> programs_;
    Screen screen_;
    int sfd_ = -1;
    sigset_t saved_mask_{};
    int interrupts_ = 0;
    bool stop_created_ = false;
    bool run_time_stop_ = false;   // certify made the stop file for a test past its run time
    Clock::time_point stop_at_{};  // when the person's stop file was made (stop_created_)
    long started_at_ = 0;
    EvidenceCollector evidence_;
};

}  // namespace certify
