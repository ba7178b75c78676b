// Pushing written data to the medium and dropping what the system keeps of it in memory.
#include "medium.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/mount.h>  // BLKFLSBUF
#endif

#include "log.h"
#include "pattern.h"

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

namespace {

// Sets or clears direct I/O on an open descriptor; false when the descriptor does not take it.
bool set_fd_direct(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

int gcd(int a, int b) {
    while (b != 0) {
        int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

CallSizes::CallSizes(int fd, int blocksize, int iosize, int least) : fd_(fd) {
    const int flags = fcntl(fd, F_GETFL);
    direct_ = flags >= 0 && (flags & O_DIRECT) != 0;
    direct_now_ = direct_;
    per_call_ = iosize > blocksize ? iosize / blocksize : 1;
    if (least > 0) {
        const int at_least = (least + blocksize - 1) / blocksize;
        if (per_call_ < at_least) per_call_ = at_least;
    }
    if (direct_ || least > 0) {
        // Blocks to a whole number of pages: the least common multiple, in blocks.
        align_ = kPage / gcd(kPage, blocksize);
        if (per_call_ < align_) per_call_ = align_;
        per_call_ -= per_call_ % align_;
    }
    bytes_ = static_cast<size_t>(per_call_) * static_cast<size_t>(blocksize);
    if (per_call_ == 1) return;  // one block a call goes through the caller's own buffer
    void* room = nullptr;
    if (posix_memalign(&room, kPage, bytes_ + kPage) != 0) {
        // Without room for a batch every call moves one block.
        per_call_ = 1;
        bytes_ = static_cast<size_t>(blocksize);
        return;
    }
    buffer_ = static_cast<char*>(room);
}

CallSizes::~CallSizes() {
    free(buffer_);
}

void CallSizes::set_direct(bool on) {
    if (on != direct_now_ && set_fd_direct(fd_, on)) direct_now_ = on;
}

int CallSizes::next(int block, int left) {
    const int count = peek(block, left);
    set_direct(direct_ && count > 1);
    return count;
}

int CallSizes::peek(int block, int left) const {
    int count = 1;
    if (per_call_ > 1 && block >= single_until_ && block % align_ == 0) {
        count = left < per_call_ ? left : per_call_;
        if (direct_ && count < per_call_) {
            // The last call under direct I/O moves whole pages; the blocks after them go alone.
            count -= count % align_;
            if (count == 0) count = 1;
        }
    }
    return count;
}

void fill_pattern_blocks(char* out, int filenum, int first, int count, int blocksize) {
    for (int i = 0; i < count; i++) {
        makeblock(out + static_cast<size_t>(i) * static_cast<size_t>(blocksize), filenum, first + i,
                  blocksize);
    }
}

int open_maybe_direct(const char* path, int flags, int mode, bool direct, bool* direct_used) {
    *direct_used = false;
    int fd = open(path, flags, mode);
    if (fd < 0 || !direct) return fd;
    // Set after the open: a file system that refuses direct I/O then leaves a descriptor that
    // works through the cache, and a file just created is not left behind by a failed open.
    *direct_used = set_fd_direct(fd, true);
    return fd;
}

PatternAhead::PatternAhead(size_t bytes) {
    // A smaller call is built in less time than handing it to another thread takes.
    if (bytes < kLeast) return;
    for (char*& b : buffers_) {
        void* room = nullptr;
        if (posix_memalign(&room, CallSizes::kPage, bytes + CallSizes::kPage) != 0) return;
        b = static_cast<char*>(room);
    }
    bytes_ = bytes;
    // The builder takes no signal: they are the pass's own, handled where it runs.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        builder_ = std::thread([this] { build_loop(); });
    } catch (...) {
        // Without a second thread every call is built when it is written.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

PatternAhead::~PatternAhead() {
    if (builder_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        builder_.join();
    }
    for (char* b : buffers_) free(b);
}

void PatternAhead::build_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || pending_; });
        if (quit_) return;
        const Job job = job_;
        lock.unlock();
        fill_pattern_blocks(buffers_[job.slot], job.filenum, job.first, job.count, job.blocksize);
        lock.lock();
        built_ = job;
        pending_ = false;
        done_.notify_all();
    }
}

char* PatternAhead::get(int filenum, int first, int count, int blocksize) {
    if (!usable()) return nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return !pending_; });
    if (built_.count > 0 && built_.filenum == filenum && built_.first == first &&
        built_.count == count && built_.blocksize == blocksize) {
        in_use_ = built_.slot;
    } else {
        in_use_ = built_.slot ^ 1;
        fill_pattern_blocks(buffers_[in_use_], filenum, first, count, blocksize);
    }
    built_ = {};
    return buffers_[in_use_];
}

void PatternAhead::prepare(int filenum, int first, int count, int blocksize) {
    if (!usable() || count < 1 ||
        static_cast<size_t>(count) * static_cast<size_t>(blocksize) > bytes_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = {in_use_ ^ 1, filenum, first, count, blocksize};
        pending_ = true;
    }
    wake_.notify_one();
}

char* pattern_call(CallSizes& calls, PatternAhead& ahead, char* single, int filenum, int block,
                   int count, int total, int blocksize) {
    if (count <= 1) {
        makeblock(single, filenum, block, blocksize);
        return single;
    }
    char* data = ahead.get(filenum, block, count, blocksize);
    if (data == nullptr) {
        data = calls.buffer();
        fill_pattern_blocks(data, filenum, block, count, blocksize);
        return data;
    }
    const int next = block + count;
    const int then = next < total ? calls.peek(next, total - next) : 0;
    if (then > 1) ahead.prepare(filenum, next, then, blocksize);
    return data;
}
