// The library's private state: the run's identity and counters, shared by config.cpp (which sets
// the identity) and log.cpp (which reports it). Not part of the public header; one copy per
// process, inherited by forked children.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

namespace velk_internal {

struct RunState {
    const char* name = nullptr;  // test name: names the log and status files
    const char* dir = nullptr;   // test directory; null for the single-pass programs
    int state = -1;              // -1 starting, 1 running, 0 stopped
    int pid = 0;
    long starttime = 0;  // zero point of every elapsed time
    int iteration = 0;
    int errors = 0;
    int child = 0;  // 0 in the parent, the child number in a child
};

extern RunState run;

// The 1024-byte line buffer shared by the configuration reader, the command readers of the
// system information and the device probe.
extern char line_buffer[1024];

// Puts the log's own state (paths, descriptor, latches) back to its start.
void reset_log_state();

// Builds the paths of the log, the status and the stop file for the identity just recorded. A
// path that does not fit its buffer is never used (a cut path names another file); the result is
// then the whole path that did not fit, written into `whole` (size bytes), else null.
const char* prepare_files(char* whole, size_t size);

// Why an O_NOFOLLOW open of `path` failed, when the reason is a link: "it is a symbolic link"
// when `path` is one (the kernel says ELOOP, or EACCES where its protection of links in shared
// directories stops it first), else null.
const char* symlink_refusal(const char* path);

// Why a file owned by `st` may not be taken for one of the program's own (the running user's or,
// with root_too, root's): "it belongs to uid N, ..." written into `why`, or null when it may.
const char* owner_refusal(const struct stat& st, bool root_too, char* why, size_t size);

}  // namespace velk_internal
