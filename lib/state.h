// The library's private state: the run's identity and counters, shared by config.cpp (which sets
// the identity) and log.cpp (which reports it). Not part of the public header; one copy per
// process, inherited by forked children.
#pragma once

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

}  // namespace velk_internal
