// The medium under a data test: what a write pass leaves with the system must reach the medium,
// and what a read pass reads must come from the medium, not from memory.
//
// On Linux a read that follows a write, or a read of a device somebody else holds open (udev's
// probe, an automounter), is served from the page cache: the pass would check RAM. Every read
// pass therefore starts with drop_cached_pages on the descriptor it reads (verify_pass does it),
// and the write passes push their data down with flush_medium before they report.
#pragma once

#include <stddef.h>

// Pushes what was written through fd, or through any other descriptor of the same file or device,
// down to the medium (fdatasync). 0 when that worked or fd is of a kind that holds nothing to push
// (a pipe, a character device); otherwise the errno of the failure, e.g. EIO when a write that was
// accepted earlier never reached the medium.
int flush_medium(int fd);

enum class DropOutcome {
    dropped,    // the cached pages are gone: the next reads come from the medium
    unflushed,  // what was written could not be pushed down (error holds the errno)
    kept,       // the cached pages could not be dropped (error holds the errno)
};

struct CacheDrop {
    DropOutcome outcome;
    int error;
};

// Makes the reads of fd that follow come from the medium: flush_medium, then every cached page of
// the file or device is dropped (posix_fadvise POSIX_FADV_DONTNEED over the whole of it; for a
// block device also the BLKFLSBUF ioctl, which needs CAP_SYS_ADMIN and is skipped without it), and
// the kernel is told that the reads will be sequential. After `unflushed` the pages were still
// dropped. The position of fd is not changed.
CacheDrop drop_cached_pages(int fd);

// Writes `len` bytes at offset `at` of fd, as a write pass that goes on past a failed block needs:
// in turn where the writes follow each other (the descriptor's position then shows from outside
// how far the pass has come), after a seek to `at` where they do not. *position is the position
// the caller knows (start it at 0 on a new descriptor; -1: not known). Interrupted writes are
// repeated; returns what write returned, errno set when it failed.
long write_at(int fd, const void* data, size_t len, long long at, long long* position);

// The reason line of a write of `len` bytes that returned `written`, after the failure's own line:
// "reason: <strerror(err)>" when it failed (written < 0), "reason: only %d of %d bytes written"
// when it fell short. To the log, or to standard output in the single-pass programs.
void log_write_reason(long written, int len, int err);
void print_write_reason(long written, int len, int err);
