// The framework library every program of the suite is built on.
//
// A test program reads its settings once (parse_config), reports through three files in its test
// directory (the log "<test>.log", the status "<test>.status" and the stop file "stop"), builds
// and checks the standard test blocks (makeblock, sumr), asks what machine it runs on (velk_*)
// and sizes removable media (sizedevice). The program frame that ties these together lives in
// driver.h.
//
// Everything here is process-global on purpose: hard mode forks children that each carry a copy,
// and the abort handler must reach the state from a signal handler. The log and status writers
// block SIGHUP and SIGINT while they work and use neither malloc nor stdio, so the abort handler
// may call them at any moment.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include "verify.h"

// ---- Configuration (config.cpp) -------------------------------------------------------------

extern int config_runtime;              // seconds; 0 until a valid "config:runtime:" line
extern const char* config_runtime_str;  // the label of that row, "" before
extern int config_errormax;             // 0: no maximum
extern int config_gentle;               // 1 gentle, 0 hard (the default)
extern int config_enabled;              // read, consulted by no program
extern int config_cdpattern;            // non-zero: the disc in the drive is a pattern disc
extern char config_netmachine[128];
extern char config_ftpuser[128];
extern char config_ftppass[128];
extern char config_binpath[256];
extern char config_cddevice[128];
extern char config_usbdevice[128];

struct RuntimeRow {
    const char* label;
    int seconds;
};
// The 16 run-time labels in their order, "1 min" to "Indefinite".
extern const RuntimeRow runtime_table[16];

// Records the run's identity (name, directory, pid, start time), reads "<dir>/config" (or
// "res/velk.config" when dir is null) and returns 1 when the file holds this test's line and a
// valid run time (after writing the first status file and pausing 3 seconds), 0 otherwise (the
// reason is logged as an error). Both texts must live as long as the process.
int parse_config(const char* name, const char* dir);

// Every pause of the library and the frame (3 s after the configuration, 2 s at each iteration
// and child start) goes through this; the unit tests replace it to run without waiting.
extern unsigned (*velk_sleep)(unsigned seconds);

// Puts every library value back to its start value, as before parse_config. For the unit tests,
// which run many configurations in one process.
void velk_reset_state();

// Blocks SIGHUP and SIGINT, the abort signals, for the life of the object; the mask from before
// is restored at the end and kept in saved() (for a process started meanwhile).
class AbortSignalsBlocked {
  public:
    AbortSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGINT);
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~AbortSignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    AbortSignalsBlocked(const AbortSignalsBlocked&) = delete;
    AbortSignalsBlocked& operator=(const AbortSignalsBlocked&) = delete;
    const sigset_t* saved() const { return &saved_; }

  private:
    sigset_t saved_;
};

// ---- Log, status and run control (log.cpp) --------------------------------------------------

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

// The last formatted line (for tests and for callers that want to see what log_format built).
const char* log_last_line();
// Errors counted so far in this process.
int log_error_count();

// Whole seconds since `start` (a time() value): the elapsed time of the summary lines.
int elapsed_since(time_t start);

// The rate of the data tests' summary lines: blocks / blockspermeg / seconds in single
// precision, 0 for 0 seconds (the quotient would be infinite or not a number).
float velk_rate(int blocks, int blockspermeg, int seconds);

// ---- Test block pattern and checksum (pattern.cpp) ------------------------------------------

// Writes the records of block `block` of file `seed` for `count` bytes (one 16-byte record for
// each started 16 bytes) and one zero byte behind the last record: out needs count rounded up to
// 16, plus 1, bytes.
void makeblock(char* out, int seed, int block, int count);
void itoa(unsigned value, char* out);  // ten decimal digits and a terminator
void itox(unsigned value, char* out);  // eight upper-case hex digits and a terminator
int sumr(int seed, const unsigned char* data, int len);  // the 16-bit checksum of `sum -r`

// ---- System information (sysinfo.cpp) ------------------------------------------------------

enum PlatformType {
    PLATFORM_UNKNOWN = 0,
    PLATFORM_PELMAR5 = 1,
    PLATFORM_KORVANE = 2,
    PLATFORM_PELMAR6 = 3
};

// The platform code, determined once per process from the kernel identification (uname).
int velk_systag();
// The version field of the kernel identification (what `uname -v` prints); kept by the library.
const char* velk_osversion();
// The memory size in bytes, determined once per process: from "memsize" on the releases, from
// /proc/meminfo on Linux. 0 when unknown, and then "Unable to determine memsize" is logged as an
// error at every call.
double velk_memsize();
// The processor counts, determined afresh at every call: *physical processors and *logical
// additional hardware threads ("hw cpu" on PELMAR5, "psrinfo" on PELMAR6 and Korvane, the CPU
// topology of the kernel on Linux, both 0 elsewhere). Always returns 0.
int velk_cpucount(int* physical, int* logical);

// The platform code for a kernel identification (system name, version field).
int velk_platform_code(const char* sysname, const char* version);

// The readers of the releases' command output, fed with the text the command printed; they read
// it in lines of at most 1023 characters, as from the command itself.
// memsize: the first line, leading spaces skipped, cut at the next space, as a decimal number;
// negative values, other text and no text give 0.
double velk_parse_memsize(const char* output);
// hw cpu: *physical is the highest "Physical CPU:" number, *logical the count of "Logical CPU: 2"
// entries; a line "There is one CPU on this system" gives 1 physical and ends the reading.
void velk_parse_hwcpu(const char* output, int* physical, int* logical);
// psrinfo: one processor per line read.
int velk_parse_psrinfo(const char* output);

// The Linux answers, fed with what the kernel shows.
// /proc/meminfo text: the MemTotal line in bytes ("kB" is 1024 bytes); 0 without one.
double velk_parse_meminfo(const char* text);
// A kernel CPU list ("0-3,8,10-11"): marks[c] is set to 1 for every listed c below max (the
// others to 0); returns the count of marked CPUs, or -1 for text that is not a CPU list.
int velk_parse_cpulist(const char* text, unsigned char* marks, int max);
// From a CPU topology folder laid out as /sys/devices/system/cpu ("online" and
// cpuN/topology/thread_siblings_list): *physical cores, and *logical extra hardware threads, so
// that the two together are the online processors.
void velk_kernel_cpucount(const char* cpu_dir, int* physical, int* logical);

// ---- Block device access and sizing (blockdev.cpp) ------------------------------------------

int osdep_opendevice(const char* path);
int osdep_seekblk(int fd, int block, int large);
int sizedevice(const char* path, int large);
