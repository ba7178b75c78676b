// Pushing written data to the medium and dropping what the system keeps of it in memory.
#include "medium.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/mount.h>  // BLKFLSBUF
#endif

#include "log.h"

int flush_medium(int fd) {
    while (fdatasync(fd) != 0) {
        if (errno == EINTR) continue;
        // Nothing that could be pushed: a descriptor that does not take a sync.
        if (errno == EINVAL || errno == EROFS || errno == EOPNOTSUPP) return 0;
        return errno;
    }
    return 0;
}

CacheDrop drop_cached_pages(int fd) {
    CacheDrop result = {DropOutcome::dropped, 0};
    int err = flush_medium(fd);
    if (err != 0) result = {DropOutcome::unflushed, err};
    // Clean pages go at once; a page still being written back would stay, hence the flush first.
    err = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (err != 0 && err != ESPIPE && result.outcome == DropOutcome::dropped) {
        result = {DropOutcome::kept, err};
    }
#ifdef __linux__
    struct stat st;
    // The device's own buffers too; without the privilege the advice above has done the work.
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) ioctl(fd, BLKFLSBUF, 0);
#endif
    // A pass reads from its first block to its last: a larger read-ahead window.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return result;
}

long write_at(int fd, const void* data, size_t len, long long at, long long* position) {
    if (*position != at) {
        *position = lseek(fd, static_cast<off_t>(at), SEEK_SET);
        if (*position != at) return -1;
    }
    ssize_t n;
    do {
        n = write(fd, data, len);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        *position += n;
    } else {
        int err = errno;
        *position = -1;  // where a failed write leaves the position is not settled
        errno = err;
    }
    return n;
}

void log_write_reason(long written, int len, int err) {
    if (written < 0) {
        log_reason(err);
    } else {
        log_infof("reason: only %d of %d bytes written\n", static_cast<int>(written), len);
    }
}

void print_write_reason(long written, int len, int err) {
    if (written < 0) {
        print_reason(err);
    } else {
        printf("reason: only %d of %d bytes written\n", static_cast<int>(written), len);
    }
}
