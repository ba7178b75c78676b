// The log, the status file, the stop file and the run limits.
//
// Every line reaches the log in one write on a descriptor opened with O_APPEND, so the lines of
// the parent and of the hard-mode children never mix, and nothing is buffered that a child could
// write a second time. SIGHUP and SIGINT are blocked while a line or the status file is built and
// written, so the abort handler (which logs too) never meets a half-written line.
#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "config.h"
#include "signals.h"
#include "state.h"

using velk_internal::run;

unsigned (*velk_sleep)(unsigned seconds) = ::sleep;

namespace {

char lbuf[2048];  // the last formatted log line
char log_path[1024];
char status_path[1024];
char stop_path[1024];
int log_fd = -1;
int stop_latch = 0;
int errormax_latch = 0;

int elapsed_seconds() {
    return static_cast<int>(time(nullptr) - run.starttime);
}

const char* test_name_text() {
    return run.name != nullptr ? run.name : "";
}

// Builds "<dir>/<name><suffix>" on first use. False when there is no test directory: the
// single-pass programs report on standard output and keep no files.
bool ensure_path(char (&path)[1024], const char* suffix) {
    if (run.dir == nullptr) return false;
    if (path[0] == '\0') snprintf(path, sizeof path, "%s/%s%s", run.dir, test_name_text(), suffix);
    return true;
}

// The number of bytes written: all of them, or fewer when the disk is full or the file is gone.
size_t write_whole(int fd, const char* text, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// A full disk can take the first part of a line and refuse the rest. That part is cut off the
// log again, so the line is lost whole (silently, as every line on a full disk) instead of
// running into the next line written. Only when nobody has appended behind it since.
void take_back(int fd, size_t done) {
    off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    if (end >= static_cast<off_t>(done) && fstat(fd, &st) == 0 && st.st_size == end) {
        if (ftruncate(fd, end - static_cast<off_t>(done)) != 0) return;
    }
}

void append(const char* text) {
    if (!ensure_path(log_path, ".log")) return;
    if (log_fd < 0) log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (log_fd < 0) return;
    size_t len = strlen(text);
    size_t done = write_whole(log_fd, text, len);
    if (done > 0 && done < len) take_back(log_fd, done);
}

}  // namespace

namespace velk_internal {
void reset_log_state() {
    if (log_fd >= 0) close(log_fd);
    log_fd = -1;
    lbuf[0] = log_path[0] = status_path[0] = stop_path[0] = '\0';
    stop_latch = errormax_latch = 0;
}
}  // namespace velk_internal

void log_format(const char* msg) {
    AbortSignalsBlocked blocked;
    int elapsed = elapsed_seconds();
    time_t now = time(nullptr);
    char date[32] = "";
    if (ctime_r(&now, date) == nullptr) date[0] = '\0';
    date[20] = '\0';
    const char* slice = strlen(date) >= 20 ? date + 10 : " ??:??:?? ";
    if (run.child != 0) {
        snprintf(lbuf, sizeof lbuf, "%s:%d:%s:child %d: %s", test_name_text(), elapsed, slice,
                 run.child, msg);
    } else {
        snprintf(lbuf, sizeof lbuf, "%s:%d:%s: %s", test_name_text(), elapsed, slice, msg);
    }
    // A line without a newline gets one; a line cut at the buffer's end ends in one too.
    if (strchr(lbuf, '\n') == nullptr) {
        size_t len = strlen(lbuf);
        if (len + 1 >= sizeof lbuf) len = sizeof lbuf - 2;
        lbuf[len] = '\n';
        lbuf[len + 1] = '\0';
    }
}

void log_message(const char* text) {
    AbortSignalsBlocked blocked;
    append(text);
}

void log_info(const char* msg) {
    AbortSignalsBlocked blocked;
    log_format(msg);
    append(lbuf);
}

void log_error(const char* msg, int count) {
    AbortSignalsBlocked blocked;
    char text[1024];
    snprintf(text, sizeof text, "ERROR: %s", msg);
    log_format(text);
    run.errors += count;
    append(lbuf);
    write_status();
}

void log_infof(const char* fmt, ...) {
    AbortSignalsBlocked blocked;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log_info(text);
}

void log_errorf(int count, const char* fmt, ...) {
    AbortSignalsBlocked blocked;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log_error(text, count);
}

// The three parts reach the log in one write, and both lines carry one prefix: a reader tells
// the block's own bytes (which may look like log lines) from the program's lines by that end
// line, within a block's bytes of the here-is line, and no line of another process comes between.
void log_block_dump(int block, char* data, int blocksize) {
    AbortSignalsBlocked blocked;
    data[blocksize] = '\0';
    log_format("");
    char prefix[256];
    snprintf(prefix, sizeof prefix, "%.*s", static_cast<int>(strcspn(lbuf, "\n")), lbuf);
    static char dump[8192];
    int n = snprintf(dump, sizeof dump, "%shere is bad block %d:\n%s%send of bad block %d\n",
                     prefix, block, data, prefix, block);
    if (n > 0 && static_cast<size_t>(n) < sizeof dump) {
        append(dump);
        return;
    }
    log_infof("here is bad block %d:\n", block);  // a block larger than any program's
    log_message(data);
    log_infof("end of bad block %d\n", block);
}

void log_block_mismatch(int block, char* data, int blocksize, int dump) {
    log_infof("ERROR: Block %d not match\n", block);
    if (dump) log_block_dump(block, data, blocksize);
}

void log_reason(int err) {
    log_infof("reason: %s\n", strerror(err));
}

void print_reason(int err) {
    printf("reason: %s\n", strerror(err));
}

void log_start() {
    AbortSignalsBlocked blocked;
    time_t now = time(nullptr);
    char date[32] = "\n";
    if (ctime_r(&now, date) == nullptr) snprintf(date, sizeof date, "\n");
    log_info(date);
    run.state = 1;
    log_infof("Starting %s test for duration: %s\n", test_name_text(), config_runtime_str);
    write_status();
}

int log_stop(int abnormal) {
    AbortSignalsBlocked blocked;
    run.state = 0;
    log_infof("Stopping test %s, %d errors\n", abnormal ? "abnormally" : "normally", run.errors);
    return write_status();
}

int log_iteration_start() {
    {
        AbortSignalsBlocked blocked;
        run.iteration++;
        log_infof("Iteration %d: Starting", run.iteration);
        write_status();
    }
    velk_sleep(2);
    return run.iteration;
}

void log_iteration_end() {
    log_infof("Iteration %d: Complete", run.iteration);
}

// The status file is written under a temporary name and renamed over the old one, so the
// harness never reads half a file, whichever process writes last. A status that could not be
// written whole (full disk) is dropped and the last whole one stays.
int write_status() {
    AbortSignalsBlocked blocked;
    int elapsed = elapsed_seconds();
    if (!ensure_path(status_path, ".status")) return 0;
    char tmp[1100];
    snprintf(tmp, sizeof tmp, "%s.%d.tmp", status_path, static_cast<int>(getpid()));
    const char* word = run.state < 0 ? "Starting" : run.state > 0 ? "Running" : "Stopped";
    char text[256];
    int len =
        snprintf(text, sizeof text, "running=%s\niteration=%d\nerrors=%d\npid=%d\nelapsed=%d\n",
                 word, run.iteration, run.errors, run.pid, elapsed);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return 0;
    bool whole = write_whole(fd, text, static_cast<size_t>(len)) == static_cast<size_t>(len);
    int result = close(fd);
    if (!whole && result == 0) result = -1;
    if (result != 0 || rename(tmp, status_path) != 0) unlink(tmp);
    return result;
}

int check_stop() {
    AbortSignalsBlocked blocked;
    if (run.dir == nullptr) return stop_latch;
    if (stop_path[0] == '\0') snprintf(stop_path, sizeof stop_path, "%s/stop", run.dir);
    if (stop_latch) return 1;
    struct stat st;
    if (stat(stop_path, &st) != 0) return 0;
    stop_latch = 1;
    return 1;
}

int check_done() {
    return elapsed_seconds() >= config_runtime ? 1 : 0;
}

int check_errormax(int extra) {
    if (config_errormax == 0) return 0;
    if (run.errors + extra < config_errormax) return 0;
    if (!errormax_latch) {
        errormax_latch = 1;
        log_info("Maximum # of errors exceeded, aborting");
    }
    return 1;
}

void log_child(int n) {
    run.child = n;
}

const char* log_last_line() {
    return lbuf;
}

int log_error_count() {
    return run.errors;
}

int elapsed_since(time_t start) {
    return static_cast<int>(time(nullptr) - start);
}

float velk_rate(int blocks, int blockspermeg, int seconds) {
    if (seconds == 0 || blockspermeg == 0) return 0.0f;
    return static_cast<float>(static_cast<double>(blocks) / blockspermeg / seconds);
}
