// The medium under a data test: what a write pass leaves with the system must reach the medium,
// and what a read pass reads must come from the medium, not from memory.
//
// On Linux a read that follows a write, or a read of a device somebody else holds open (udev's
// probe, an automounter), is served from the page cache: the pass would check RAM. Every read
// pass therefore starts with drop_cached_pages on the descriptor it reads (verify_pass does it),
// and the write passes push their data down with flush_medium before they report.
#pragma once

#include <stddef.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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

// How many blocks each call of a pass moves, and the buffer they move through.
//
// The pattern, the block numbers, the counts and the reports stay per block whatever the I/O
// size: only the number of blocks one read or write moves changes. `iosize` bytes a call (less
// than a block: one block a call, as a medium is read and written without an I/O size); with
// `least` bytes a call at the least (a device written through the cache is written in whole pages,
// so the system never reads a page before writing part of it). Under direct I/O (the descriptor
// opened with O_DIRECT) and with `least`, a call of several blocks starts on a page and moves
// whole pages; a block elsewhere goes alone, through the cache. A call of several blocks that
// failed or fell short is resolved block by block (resolve): the failure is then named by its
// exact block, and the pass's rules for a failed block hold.
class CallSizes {
  public:
    static constexpr int kPage = 4096;
    CallSizes(int fd, int blocksize, int iosize, int least = 0);
    ~CallSizes();
    CallSizes(const CallSizes&) = delete;
    CallSizes& operator=(const CallSizes&) = delete;
    // Whether any call moves more than one block.
    bool batched() const { return per_call_ > 1; }
    bool direct() const { return direct_; }
    // The blocks the call at `block` moves, `left` blocks being left (at least 1). A call of one
    // block goes through the cache; the descriptor is set for the call.
    int next(int block, int left);
    // The blocks that call would move, the descriptor left as it is.
    int peek(int block, int left) const;
    // Sets the descriptor for a call of one block, through the cache.
    void single() { set_direct(false); }
    // A call of several blocks ending before `end` failed or fell short: the blocks it did not
    // move go one at a time.
    void resolve(int end) {
        if (end > single_until_) single_until_ = end;
    }
    // Room for the blocks of one call of several, aligned to a page, and a byte more for
    // makeblock's terminator (null when every call moves one block).
    char* buffer() { return buffer_; }
    // The bytes of the largest call.
    size_t bytes() const { return bytes_; }

  private:
    void set_direct(bool on);
    int fd_;
    int per_call_ = 1;
    int align_ = 1;  // a call of several blocks starts at a block number divisible by this
    bool direct_ = false;
    bool direct_now_ = false;  // what the descriptor is set to
    int single_until_ = 0;     // blocks before this go one at a time
    size_t bytes_ = 0;
    char* buffer_ = nullptr;
};

// The pattern blocks first..first+count-1 of file `filenum`, one after the other: out holds
// count * blocksize bytes and one more.
void fill_pattern_blocks(char* out, int filenum, int first, int count, int blocksize);

// Opens `path` with `flags` (and `mode`), for direct I/O when `direct` is set and the file system
// or device takes it; *direct_used says whether it does (a file system without direct I/O is used
// through the cache). -1 and errno as open leaves it on a failure.
int open_maybe_direct(const char* path, int flags, int mode, bool direct, bool* direct_used);

// The blocks of a write pass's next call, built on a second thread while this call is written:
// the medium does not wait for the pattern between calls. Only a build of exactly the blocks the
// pass comes to is taken; any other (the pass went back to blocks of a failed call) is built
// again, at once. Without a second thread (or for calls under kLeast bytes) get() returns nullptr
// and the caller builds its calls itself.
class PatternAhead {
  public:
    static constexpr size_t kLeast = 256 * 1024;
    explicit PatternAhead(size_t bytes);  // the largest call
    ~PatternAhead();
    PatternAhead(const PatternAhead&) = delete;
    PatternAhead& operator=(const PatternAhead&) = delete;
    bool usable() const { return builder_.joinable(); }
    // The pattern blocks first..first+count-1 of file `filenum`, in a page-aligned buffer that
    // stays as it is until the next get().
    char* get(int filenum, int first, int count, int blocksize);
    // Starts building the blocks of the call after the one get() returned.
    void prepare(int filenum, int first, int count, int blocksize);

  private:
    struct Job {
        int slot = 0;
        int filenum = 0;
        int first = 0;
        int count = 0;  // 0: nothing built
        int blocksize = 0;
    };
    void build_loop();
    char* buffers_[2] = {nullptr, nullptr};
    size_t bytes_ = 0;
    std::thread builder_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    Job job_, built_;
    bool pending_ = false;
    bool quit_ = false;
    int in_use_ = 0;  // the buffer get() returned last
};

// The pattern blocks of a write pass's call of `count` blocks at `block`, `total` blocks in all:
// one block in `single` (room for a block and a byte more), several from `ahead` (built while
// the call before was written) or else built into the calls' buffer. The build of the next call
// is started before this one is written.
char* pattern_call(CallSizes& calls, PatternAhead& ahead, char* single, int filenum, int block,
                   int count, int total, int blocksize);
