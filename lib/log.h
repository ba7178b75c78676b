// The log, the status file, the stop file and the run limits of a looping program.
//
// Every line reaches "<test>.log" in one write on a descriptor opened with O_APPEND, prefixed with
// the test name, the seconds since the start and the time of day (and ":child N" in a hard-mode
// child). "<test>.status" is rewritten whole under a temporary name and renamed. A program without
// a test directory (the single-pass programs) keeps no files: its lines go nowhere. Everything
// here is process-global and blocks the abort signals while it works, so the abort handler may
// log at any moment.
//
// Nothing in the test directory is followed or trusted: the log is appended to only when it is a
// regular file of the running user's with no second name, the status goes to a new file that is
// renamed into place, and "stop" counts only as a regular file of the running user's or root's
// (anything else there is ignored, with one line saying why). A line or a status update that
// cannot be written is lost, standard error hears of it once per file ("<test>: cannot write
// <path>: <why>"), and the run goes on under its rules; log_lines_lost then tells the frame to
// end with VELK_EXIT_LINES_LOST.
#pragma once

#include <stddef.h>
#include <time.h>

// Every pause of the library and the frame (3 s after the configuration, 2 s at each iteration
// and child start) goes through this; the unit tests replace it to run without waiting.
extern unsigned (*velk_sleep)(unsigned seconds);

#define VELK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

void log_message(const char* text);          // raw text, no prefix, no newline added
void log_format(const char* msg);            // builds the prefixed line, writes nothing
void log_info(const char* msg);              // a plain line, not counted
void log_error(const char* msg, int count);  // "ERROR: " line, adds count, rewrites status
// The same with a format: the message texts stand at the call sites, checked by the compiler.
void log_infof(const char* fmt, ...) VELK_PRINTF(1, 2);
void log_errorf(int count, const char* fmt, ...) VELK_PRINTF(2, 3);

void log_start();
int log_stop(int abnormal);
int log_iteration_start();
void log_iteration_end();
int write_status();
int check_stop();
int check_done();
int check_errormax(int extra);
void log_child(int n);

// A block that read back wrong: "here is bad block %d:", the block as read (raw, cut at its
// first NUL; data needs blocksize + 1 bytes, the last is overwritten) and "end of bad block %d".
void log_block_dump(int block, char* data, int blocksize);
// "ERROR: Block %d not match" and, when dump is non-zero, the block's dump.
void log_block_mismatch(int block, char* data, int blocksize, int dump);

// The system's reason for the failure reported on the line before, on a line of its own:
// "reason: <strerror(err)>". The failure's own text stays as it is; every program adds its reason
// this way, to the log (log_reason) or, in the single-pass programs, to standard output
// (print_reason).
void log_reason(int err);
void print_reason(int err);

// The last formatted line (for tests and for callers that want to see what log_format built).
const char* log_last_line();
// Errors counted so far in this process.
int log_error_count();
// 1 once any process of the run lost a log line or a status update.
int log_lines_lost();
// The exit status of a looping program whose log or status lost lines: its files do not hold the
// whole run.
constexpr int VELK_EXIT_LINES_LOST = 3;

// Whole seconds since `start` (a time() value): the elapsed time of the summary lines.
int elapsed_since(time_t start);

// The clock of a timed pass. The figure lines print whole seconds of the wall clock, as they
// always have; their rate comes from the monotonic clock to the microsecond, so a pass of 1.9 s
// is not a pass of 1 s, and a clock set back in the middle changes nothing.
struct PassClock {
    time_t start;
    struct timespec mono;
    static PassClock now();
    int seconds() const;   // whole seconds of the wall clock since the start
    double exact() const;  // monotonic seconds since the start, to the microsecond
};
// The monotonic clock in nanoseconds (for the latency of single requests).
long long monotonic_ns();

// The rate of the data tests' summary lines: blocks / blockspermeg / seconds in single
// precision, 0 for 0 seconds (the quotient would be infinite or not a number).
float velk_rate(int blocks, int blockspermeg, int seconds);
// The same rate over the exact seconds of a PassClock: 0 when no time could be measured.
float velk_rate_exact(long long blocks, int blockspermeg, double seconds);

// The line after a dump that names the bytes of the block that differ from what was expected,
// so a change stays visible where the dump is cut at a NUL byte:
// "bad block N: K bytes differ at 0x064-0x065: 00 00 for 30 30; 0x3ff: 0a for 0d" (runs of
// consecutive differing bytes, offsets in hex, the bytes read "for" those expected; at most 8
// runs, then "; ...", and a run longer than 8 bytes shows its first 8 then "..."). Written into
// `out` with its newline; false when the blocks are equal.
bool format_byte_runs(int block, const char* data, const char* expected, int len, char* out,
                      size_t size);
