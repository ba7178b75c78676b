// The graphics test: runs x11perf once for each of 144 drawing, copying, image and window
// benchmarks on the X server named by the environment, copies everything x11perf prints into the
// log, and counts every run that does not end with status 0. The figures are not judged.
//
// Every line copied is marked "x11perf: " behind the log prefix. What x11perf prints is outside
// text (the X server's vendor string among it) that may look like the frame's own lines, "ERROR:",
// "here is bad block N:" or "Iteration N: Complete"; the mark tells every reader of the log that
// it is a copy, never a line of the program's.
//
// Each benchmark is the command line "<binpath>/x11perf <name> -repeat 1 -time 2 2>&1" run by
// /bin/sh. The directory comes from the configuration, so it is quoted for the shell: whatever
// characters it holds, it names a directory and nothing else; a directory without x11perf still
// leaves the shell's own complaint in the log.
//
// The loop has its own clock, started when the iterations begin, and the abort handler closes the
// pipe of the running command and waits for that command to end.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "driver.h"

extern char** environ;

// The benchmarks, in the order in which they run; the list ends with a null entry.
const char* tnames[145] = {
    // dots and rectangles
    "-dot", "-rect1", "-rect10", "-rect100", "-rect500", "-srect1", "-srect10", "-srect100",
    "-srect500", "-osrect", "-osrect10", "-osrect100", "-osrect500", "-tilerect1", "-tilerect10",
    "-tilerect100", "-tilerect500", "-bigtilerect1", "-bigtilerect10", "-bigtilerect100",
    "-bigtilerect500",
    // segments and lines
    "-seg1", "-seg10", "-seg100", "-seg500", "-seg100c1", "-seg100c2", "-seg100c3", "-dseg10",
    "-dseg100", "-ddseg100", "-line1", "-line10", "-line100", "-line500", "-dline10", "-dline100",
    "-ddline100", "-wline10", "-wline100", "-wline500", "-wdline100", "-wddline100",
    // circles
    "-circle1", "-circle10", "-circle100", "-circle500", "-dcircle100", "-ddcircle100",
    "-wcircle10", "-wcircle100", "-wcircle500", "-wdcircle100", "-wddcircle100", "-pcircle10",
    "-pcircle100", "-fcircle1", "-fcircle10", "-fcircle100", "-fcircle500", "-fcpcircle10",
    "-fcpcircle100", "-fspcircle10", "-fspcircle100",
    // ellipses
    "-ellipse10", "-ellipse100", "-ellipse500", "-dellipse100", "-ddellipse100", "-wellipse10",
    "-wellipse100", "-wellipse500", "-wdellipse100", "-wddellipse100", "-pellipse10",
    "-pellipse100", "-fellipse10", "-fellipse100", "-fellipse500", "-fcpellipse10",
    "-fcpellipse100", "-fspellipse10", "-fspellipse100",
    // polygons
    "-triangle1", "-triangle10", "-triangle100", "-trap10", "-trap100", "-strap10", "-strap100",
    "-ostrap10", "-ostrap100", "-tiletrap10", "-tiletrap100", "-complex10", "-complex100",
    // text
    "-ftext", "-tr10text", "-tr24text", "-polytext", "-fitext", "-tr10itext", "-tr24itext",
    // scrolling and copying
    "-scroll10", "-scroll100", "-scroll500", "-copywinwin10", "-copywinwin100", "-copywinwin500",
    "-copypixwin10", "-copypixwin100", "-copypixwin500", "-copywinpix10", "-copywinpix100",
    "-copywinpix500", "-copypixpix10", "-copypixpix100", "-copypixpix500", "-copyplane10",
    "-copyplane100", "-copyplane500",
    // images
    "-putimage10", "-putimage100", "-putimage500", "-getimage10", "-getimage100", "-getimage500",
    // server requests and windows
    "-noop", "-atom", "-prop", "-gc", "-create", "-ucreate", "-map", "-unmap", "-destroy", "-popup",
    "-move", "-umove", "-movetree", "-resize", "-uresize", "-circulate", "-ucirculate", nullptr};

// The read stream of the running x11perf command, null when none runs.
FILE* test_pipe = nullptr;
// Each line read from the command (at most 1023 characters a read).
char buf[1024];

namespace {

// The line as it is logged: the copy's mark, then the piece read.
char copied[sizeof buf + 16];

// The command behind test_pipe, kept where the abort handler can reach it without stdio: the
// descriptor of the pipe (-1 when closed) and the shell's process id (0 when none runs).
int test_pipe_fd = -1;
pid_t test_pipe_pid = 0;

// Room for the command line with a binpath of 255 quote characters, each quoted in four.
char command[2048];

// Appends `text` to out[*len] wrapped in single quotes, every quote inside written as '\''. So
// the shell takes the text as one word, byte for byte, and runs nothing that it holds.
bool append_quoted(char* out, size_t size, size_t* len, const char* text) {
    auto put = [&](char c) {
        if (*len + 1 >= size) return false;
        out[(*len)++] = c;
        return true;
    };
    if (!put('\'')) return false;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == '\'') {
            if (!put('\'') || !put('\\') || !put('\'') || !put('\'')) return false;
        } else if (!put(*p)) {
            return false;
        }
    }
    if (!put('\'')) return false;
    out[*len] = '\0';
    return true;
}

// Builds the command line of one benchmark; false when it does not fit (it is then not run).
bool build_command(const char* binpath, const char* name) {
    size_t len = 0;
    if (!append_quoted(command, sizeof command, &len, binpath)) return false;
    int n =
        snprintf(command + len, sizeof command - len, "/x11perf %s -repeat 1 -time 2 2>&1", name);
    return n >= 0 && static_cast<size_t>(n) < sizeof command - len;
}

// Starts `command` through /bin/sh with its standard output on a pipe, as popen in read mode
// does; sets test_pipe. Returns 0 or the error number.
int open_command() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The abort handler must find every command it has to wait for: no signal is taken between
    // the start and the moment the process id and the pipe are recorded.
    AbortSignalsBlocked blocked;
    posix_spawnattr_setsigmask(&attr, blocked.saved());
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, command, nullptr};
    pid_t pid = 0;
    int err = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        return err;
    }
    test_pipe_pid = pid;
    test_pipe_fd = fds[0];
    test_pipe = fdopen(fds[0], "r");
    if (test_pipe == nullptr) {
        // Without a stream the command is still waited for, so no process is left behind.
        err = errno != 0 ? errno : ENOMEM;
        close(fds[0]);
        test_pipe_fd = -1;
    }
    return err;
}

// Closes the stream and waits for the command as pclose does: its wait status, or -1 when the
// status is not available.
int close_command() {
    {
        AbortSignalsBlocked blocked;
        if (test_pipe != nullptr) fclose(test_pipe);
        test_pipe = nullptr;
        test_pipe_fd = -1;
    }
    int status = -1;
    if (test_pipe_pid > 0) {
        pid_t pid;
        while ((pid = waitpid(test_pipe_pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (pid < 0) status = -1;
    }
    AbortSignalsBlocked blocked;
    test_pipe_pid = 0;
    return status;
}

// One benchmark: its output copied into the log; 1 when it failed, else 0.
int run_benchmark(const char* name) {
    if (!build_command(config_binpath, name)) {
        log_info("Unable to start x11perf: binpath too long\n");
        return 1;
    }
    int err = open_command();
    if (test_pipe != nullptr) {
        while (fgets(buf, sizeof buf, test_pipe) != nullptr) {
            // The mark and a whole piece always fit: buf holds at most 1023 characters.
            snprintf(copied, sizeof copied, "x11perf: %s", buf);
            log_info(copied);
        }
    } else {
        log_infof("Unable to start x11perf: %s\n", strerror(err));
    }
    int status = close_command();
    return err != 0 || status != 0 ? 1 : 0;
}

}  // namespace

int do_graphics() {
    int failures = 0;
    log_info("Start x11perf\n");
    for (int i = 0; tnames[i] != nullptr && i < 9999; i++) {
        log_infof("x11perf %s\n", tnames[i]);
        if (run_benchmark(tnames[i]) != 0) {
            failures++;
            log_infof("test %s failed\n", tnames[i]);
        }
        if (check_done() || check_stop()) break;
        if (check_errormax(failures)) break;
    }
    return failures;
}

namespace {

// The iteration loop, timed by its own clock from its own start: the first iteration always
// runs, and the duration counts from here, about three seconds after the configuration was read.
void graphics_run_test() {
    time_t start = time(nullptr);
    long elapsed = 0;
    while (elapsed < config_runtime) {
        log_iteration_start();
        run_body_here(do_graphics, "errors ocurred, see above\n");
        log_iteration_end();
        elapsed = static_cast<long>(time(nullptr) - start);
        if (check_stop()) break;
        if (check_errormax(0)) break;
    }
}

// Part of the abort handler (a signal handler: close and waitpid only). The running x11perf is
// waited for, as closing its stream with pclose would.
void close_test_pipe() {
    if (test_pipe_fd >= 0) close(test_pipe_fd);
    test_pipe_fd = -1;
    if (test_pipe_pid > 0) {
        int status;
        while (waitpid(test_pipe_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    test_pipe_pid = 0;
}

}  // namespace

int main(int argc, char** argv) {
    looping_main(argc, argv,
                 {
                     .name = "graphics",
                     .body = do_graphics,
                     .run_test = graphics_run_test,
                     .on_abort = close_test_pipe,
                 });
}
