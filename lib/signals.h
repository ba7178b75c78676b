// The abort signals, SIGHUP and SIGINT: what the library does so the abort handler may run at any
// moment. The log and status writers block them while they format and write; the frame blocks
// them around fork until a child's pid is in its slot.
#pragma once

#include <signal.h>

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
