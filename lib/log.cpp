// The log, the status file, the stop file and the run limits.
//
// Every line reaches the log in one write on a descriptor opened with O_APPEND, so the lines of
// the parent and of the hard-mode children never mix, and nothing is buffered that a child could
// write a second time. SIGHUP and SIGINT are blocked while a line or the status file is built and
// written, so the abort handler (which logs too) never meets a half-written line; everything the
// handler reaches here formats with velk_format and the noted zone offset (signals.h).
//
// The test directory may be shared with other users (mode 1777): no name in it is followed or
// trusted. The log is appended to only when it is a regular file of the running user's with no
// other name; the status is written to a new file of its own and renamed; the stop file counts
// only when it is a regular file of the running user's or root's.
#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "config.h"
#include "signals.h"
#include "state.h"

using velk_internal::run;

unsigned (*velk_sleep)(unsigned seconds) = ::sleep;

namespace {

// Error counts add up without wrapping: a count past the largest int stays there, so a long run
// of bad blocks never turns the total negative or back to a small number.
int add_errors(int total, int count) {
    long long sum = static_cast<long long>(total) + count;
    if (sum > INT_MAX) return INT_MAX;
    if (sum < 0) return 0;
    return static_cast<int>(sum);
}

char lbuf[2048];  // the last formatted log line

// A file of the test directory: "<dir>/<name><suffix>" (the stop file has no name part). Its path
// is built once; a path that does not fit is never used.
struct RunFile {
    const char* suffix;
    bool named;  // the test name is part of the file name
    char path[1024];
    bool too_long;
};
RunFile log_file = {".log", true, "", false};
RunFile status_file = {".status", true, "", false};
RunFile stop_file = {"stop", false, "", false};
bool prepared = false;

int log_fd = -1;
int stop_latch = 0;
int errormax_latch = 0;

// What every process of a run must know once one of them has seen it: that lines were lost (the
// exit status tells the harness) and which notes were given already (each is given once per run).
// A page shared by the parent and its children, mapped before the first fork; a process that
// could not map it keeps its own.
struct RunNotes {
    int lost;
    int told_log, told_status, told_stop;
};
RunNotes own_notes;
RunNotes* notes = &own_notes;

bool first_time(int* told) {
    return __atomic_exchange_n(told, 1, __ATOMIC_SEQ_CST) == 0;
}

const char* reason_text(int err) {
    const char* text = strerrordesc_np(err);  // no locale: safe in the handler
    return text != nullptr ? text : "unknown error";
}

int elapsed_seconds() {
    return static_cast<int>(time(nullptr) - run.starttime);
}

const char* test_name_text() {
    return run.name != nullptr ? run.name : "";
}

// A line or an update of `file` was lost: the run ends with its own exit status, and standard
// error hears of it once, "<test>: cannot write <path>: <why>". The path is written from its
// parts, so one too long for its buffer shows whole.
void lost(RunFile& file, int* told, const char* why) {
    notes->lost = 1;
    if (!first_time(told)) return;
    const char* parts[] = {test_name_text(),
                           ": cannot write ",
                           run.dir,
                           "/",
                           file.named ? test_name_text() : "",
                           file.suffix,
                           ": ",
                           why,
                           "\n"};
    struct iovec iov[sizeof parts / sizeof parts[0]];
    for (size_t i = 0; i < sizeof parts / sizeof parts[0]; i++) {
        iov[i].iov_base = const_cast<char*>(parts[i]);
        iov[i].iov_len = strlen(parts[i]);
    }
    ssize_t ignored = writev(STDERR_FILENO, iov, sizeof parts / sizeof parts[0]);
    (void)ignored;
}

void build_path(RunFile& file) {
    int n = velk_format(file.path, sizeof file.path, "%s/%s%s", run.dir,
                        file.named ? test_name_text() : "", file.suffix);
    file.too_long = n < 0 || static_cast<size_t>(n) >= sizeof file.path;
    if (file.too_long) file.path[0] = '\0';
}

bool ensure_prepared() {
    if (!prepared) {
        char scratch[1];
        velk_internal::prepare_files(scratch, sizeof scratch);
    }
    return run.dir != nullptr;
}

// The number of bytes written: all of them, or fewer when the disk is full or the file is gone
// (the reason in *err).
size_t write_whole(int fd, const char* text, size_t len, int* err) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

// A full disk can take the first part of a line and refuse the rest. That part is cut off the
// log again, so the line is lost whole instead of running into the next line written. Only when
// nobody has appended behind it since.
void take_back(int fd, size_t done) {
    off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    if (end >= static_cast<off_t>(done) && fstat(fd, &st) == 0 && st.st_size == end) {
        if (ftruncate(fd, end - static_cast<off_t>(done)) != 0) return;
    }
}

// The log, opened for appending when it may be written: never through a link, never a FIFO or a
// device, never a file of another user or one with a second name (a hard link planted to a file
// elsewhere). -1 otherwise, the line lost; the next line tries again.
int open_log() {
    if (log_file.too_long) {
        lost(log_file, &notes->told_log, reason_text(ENAMETOOLONG));
        return -1;
    }
    int fd = open(log_file.path,
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        int err = errno;
        const char* why = velk_internal::symlink_refusal(log_file.path);
        lost(log_file, &notes->told_log, why != nullptr ? why : reason_text(err));
        return -1;
    }
    char text[96];
    const char* why = nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = reason_text(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
    } else if ((why = velk_internal::owner_refusal(st, false, text, sizeof text)) != nullptr) {
    } else if (st.st_nlink != 1) {
        velk_format(text, sizeof text, "it has %u hard links", static_cast<unsigned>(st.st_nlink));
        why = text;
    }
    if (why != nullptr) {
        close(fd);
        lost(log_file, &notes->told_log, why);
        return -1;
    }
    return fd;
}

void append(const char* text) {
    if (!ensure_prepared()) return;
    if (log_fd < 0) log_fd = open_log();
    if (log_fd < 0) return;
    size_t len = strlen(text);
    int err = 0;
    size_t done = write_whole(log_fd, text, len, &err);
    if (done < len) {
        if (done > 0) take_back(log_fd, done);
        lost(log_file, &notes->told_log, reason_text(err));
    }
}

RunFile* const run_files[] = {&log_file, &status_file, &stop_file};

}  // namespace

namespace velk_internal {

void reset_log_state() {
    if (log_fd >= 0) close(log_fd);
    log_fd = -1;
    lbuf[0] = '\0';
    for (RunFile* f : run_files) {
        f->path[0] = '\0';
        f->too_long = false;
    }
    prepared = false;
    stop_latch = errormax_latch = 0;
    *notes = RunNotes{};
}

const char* prepare_files(char* whole, size_t size) {
    prepared = true;
    if (notes == &own_notes) {
        void* page = mmap(nullptr, sizeof(RunNotes), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) {
            notes = static_cast<RunNotes*>(page);
            *notes = own_notes;
        }
    }
    if (run.dir == nullptr) return nullptr;
    const char* refused = nullptr;
    for (RunFile* f : run_files) {
        build_path(*f);
        if (f->too_long && refused == nullptr) {
            velk_format(whole, size, "%s/%s%s", run.dir, f->named ? test_name_text() : "",
                        f->suffix);
            refused = whole;
        }
    }
    return refused;
}

const char* symlink_refusal(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? "it is a symbolic link" : nullptr;
}

const char* owner_refusal(const struct stat& st, bool root_too, char* why, size_t size) {
    if (st.st_uid == geteuid() || (root_too && st.st_uid == 0)) return nullptr;
    if (root_too) {
        velk_format(why, size, "it belongs to uid %u, not to this user or root",
                    static_cast<unsigned>(st.st_uid));
    } else {
        velk_format(why, size, "it belongs to uid %u, not to this user",
                    static_cast<unsigned>(st.st_uid));
    }
    return why;
}

}  // namespace velk_internal

void log_format(const char* msg) {
    AbortSignalsBlocked blocked;
    int elapsed = elapsed_seconds();
    time_t now = time(nullptr);
    // localtime_r follows a change of the zone's offset (summer time); never from the handler,
    // which keeps the offset last noted.
    if (!velk_in_abort_handler) velk_note_zone_offset(now);
    char slice[11];
    velk_time_slice(now, slice);
    if (run.child != 0) {
        velk_format(lbuf, sizeof lbuf, "%s:%d:%s:child %d: %s", test_name_text(), elapsed, slice,
                    run.child, msg);
    } else {
        velk_format(lbuf, sizeof lbuf, "%s:%d:%s: %s", test_name_text(), elapsed, slice, msg);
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
    velk_format(text, sizeof text, "ERROR: %s", msg);
    log_format(text);
    run.errors = add_errors(run.errors, count);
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

// Also the abort handler's last line: formatted with velk_format.
int log_stop(int abnormal) {
    AbortSignalsBlocked blocked;
    run.state = 0;
    char text[96];
    velk_format(text, sizeof text, "Stopping test %s, %d errors\n",
                abnormal ? "abnormally" : "normally", run.errors);
    log_info(text);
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

// The status file is written to a new file of this process and renamed over the old one, so the
// harness never reads half a file, whichever process writes last. A status that could not be
// written whole (full disk) is dropped and the last whole one stays.
int write_status() {
    AbortSignalsBlocked blocked;
    int elapsed = elapsed_seconds();
    if (!ensure_prepared()) return 0;
    if (status_file.too_long) {
        lost(status_file, &notes->told_status, reason_text(ENAMETOOLONG));
        return 0;
    }
    char tmp[1100];
    velk_format(tmp, sizeof tmp, "%s.%d.tmp", status_file.path, static_cast<int>(getpid()));
    const char* word = run.state < 0 ? "Starting" : run.state > 0 ? "Running" : "Stopped";
    char text[256];
    int len =
        velk_format(text, sizeof text, "running=%s\niteration=%d\nerrors=%d\npid=%d\nelapsed=%d\n",
                    word, run.iteration, run.errors, run.pid, elapsed);
    // A file left under this name (by an earlier process of the same pid, or planted) goes
    // first; O_EXCL then makes sure that what is written is a new file of this process's own.
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        lost(status_file, &notes->told_status, reason_text(errno));
        return 0;
    }
    int err = 0;
    bool whole = write_whole(fd, text, static_cast<size_t>(len), &err) == static_cast<size_t>(len);
    int result = close(fd);
    if (result != 0) err = errno;
    if (!whole) result = -1;
    if (result == 0 && rename(tmp, status_file.path) != 0) {
        err = errno;
        result = -1;
    }
    if (result != 0) {
        unlink(tmp);
        lost(status_file, &notes->told_status, reason_text(err));
    }
    return result;
}

// The stop file is only looked at, never opened. A name that is no regular file of this user's
// or root's (a link, another user's file, a directory) asks nothing: a line says so, once.
int check_stop() {
    AbortSignalsBlocked blocked;
    if (stop_latch) return 1;
    if (!ensure_prepared() || stop_file.too_long) return 0;
    struct stat st;
    if (lstat(stop_file.path, &st) != 0) return 0;
    char text[96];
    const char* why = nullptr;
    if (S_ISLNK(st.st_mode)) {
        why = "it is a symbolic link";
    } else if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
    } else {
        why = velk_internal::owner_refusal(st, true, text, sizeof text);
    }
    if (why == nullptr) {
        stop_latch = 1;
        return 1;
    }
    if (first_time(&notes->told_stop))
        log_infof("Ignoring the stop file %s: %s\n", stop_file.path, why);
    return 0;
}

int check_done() {
    return elapsed_seconds() >= config_runtime ? 1 : 0;
}

int check_errormax(int extra) {
    if (config_errormax == 0) return 0;
    if (add_errors(run.errors, extra) < config_errormax) return 0;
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

int log_lines_lost() {
    return notes->lost;
}

int elapsed_since(time_t start) {
    return static_cast<int>(time(nullptr) - start);
}

float velk_rate(int blocks, int blockspermeg, int seconds) {
    if (seconds == 0 || blockspermeg == 0) return 0.0f;
    return static_cast<float>(static_cast<double>(blocks) / blockspermeg / seconds);
}

PassClock PassClock::now() {
    PassClock clock;
    clock.start = time(nullptr);
    clock_gettime(CLOCK_MONOTONIC, &clock.mono);
    return clock;
}

int PassClock::seconds() const {
    return elapsed_since(start);
}

double PassClock::exact() const {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long us = (static_cast<long long>(now.tv_sec) - mono.tv_sec) * 1000000 +
                   (now.tv_nsec - mono.tv_nsec) / 1000;
    return static_cast<double>(us) / 1e6;
}

long long monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

float velk_rate_exact(long long blocks, int blockspermeg, double seconds) {
    if (seconds <= 0 || blockspermeg == 0) return 0.0f;
    return static_cast<float>(static_cast<double>(blocks) / blockspermeg / seconds);
}

namespace {

// Appends to a fixed buffer; false (and the buffer left as it was before) when it would not fit.
bool append_text(char* out, size_t size, size_t* used, const char* fmt, ...) VELK_PRINTF(4, 5);
bool append_text(char* out, size_t size, size_t* used, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out + *used, size - *used, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size - *used) {
        out[*used] = '\0';
        return false;
    }
    *used += static_cast<size_t>(n);
    return true;
}

// "HH HH ..." of up to 8 bytes of a run, "..." behind when the run is longer.
bool append_bytes(char* out, size_t size, size_t* used, const char* bytes, int len) {
    int shown = len < 8 ? len : 8;
    for (int i = 0; i < shown; i++) {
        if (!append_text(out, size, used, i == 0 ? "%02x" : " %02x",
                         static_cast<unsigned char>(bytes[i])))
            return false;
    }
    return len <= 8 || append_text(out, size, used, " ...");
}

}  // namespace

bool format_byte_runs(int block, const char* data, const char* expected, int len, char* out,
                      size_t size) {
    int differ = 0;
    for (int i = 0; i < len; i++) differ += data[i] != expected[i];
    if (differ == 0 || size == 0) return false;
    size_t used = 0;
    out[0] = '\0';
    bool fits = append_text(out, size, &used, "bad block %d: %d bytes differ at ", block, differ);
    int runs = 0;
    for (int i = 0; i < len && fits;) {
        if (data[i] == expected[i]) {
            i++;
            continue;
        }
        int end = i;
        while (end < len && data[end] != expected[end]) end++;
        if (runs == 8) {
            fits = append_text(out, size, &used, "; ...");
            break;
        }
        if (runs > 0) fits = append_text(out, size, &used, "; ");
        if (fits && end - i == 1) fits = append_text(out, size, &used, "0x%03x: ", i);
        if (fits && end - i > 1)
            fits = append_text(out, size, &used, "0x%03x-0x%03x: ", i, end - 1);
        fits = fits && append_bytes(out, size, &used, data + i, end - i) &&
               append_text(out, size, &used, " for ") &&
               append_bytes(out, size, &used, expected + i, end - i);
        runs++;
        i = end;
    }
    return fits && append_text(out, size, &used, "\n");
}
