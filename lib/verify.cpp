// The verify pass shared by the data programs.
#include "verify.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#ifdef __linux__
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#endif

#include "util.h"

namespace {

// How one read of a block came out: a read that fails is told apart from the end of the data.
enum class ReadOutcome { whole, part, end, failed };

struct BlockRead {
    ReadOutcome outcome;
    int error;  // errno of a failed read
};

void vreport(VerifyReport where, const char* fmt, va_list ap) {
    if (where == VerifyReport::output) {
        vprintf(fmt, ap);
    } else {
        AbortSignalsBlocked blocked;
        char text[1024];
        vsnprintf(text, sizeof text, fmt, ap);
        log_info(text);
    }
}

// A line to where the pass reports: the log, or standard output.
void report_to(VerifyReport where, const char* fmt, ...) VELK_PRINTF(2, 3);
void report_to(VerifyReport where, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport(where, fmt, ap);
    va_end(ap);
}

void report(const VerifyRules& rules, const char* fmt, ...) VELK_PRINTF(2, 3);
void report(const VerifyRules& rules, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport(rules.report, fmt, ap);
    va_end(ap);
}

// "here is bad block %d:", the block as read up to its first NUL byte, "end of bad block %d".
void dump_block(const VerifyRules& rules, int block, char* data, int blocksize) {
    if (rules.report == VerifyReport::log) {
        log_block_dump(block, data, blocksize);
        return;
    }
    printf("here is bad block %d:\n", block);
    data[blocksize] = '\0';
    fputs(data, stdout);
    printf("end of bad block %d\n", block);
}

void report_reason(const VerifyRules& rules, int error) {
    if (rules.report == VerifyReport::output) {
        print_reason(error);
    } else {
        log_reason(error);
    }
}

// A read that failed: the block and the system's reason, in the program's own words.
void report_failed_read(const VerifyRules& rules, int block, int error) {
    if (rules.read_failure == ReadFailure::block_and_reason || rules.read_error.text == nullptr) {
        report(rules, "ERROR: read error on block %d: %s\n", block, strerror(error));
        return;
    }
    report(rules, rules.read_error.text, block);
    report_reason(rules, error);
}

// The medium's pages are dropped before the first read; a failure to do so is an error of the
// pass, which still reads what it can.
int drop_before_pass(const VerifyPass& pass, const VerifyRules& rules) {
    CacheDrop drop = drop_cached_pages(pass.fd);
    switch (drop.outcome) {
        case DropOutcome::dropped:
            return 0;
        case DropOutcome::unflushed:
            report(rules, "ERROR: unable to flush the medium before the read pass: %s\n",
                   strerror(drop.error));
            return 1;
        case DropOutcome::kept:
            report(rules, "ERROR: unable to drop the cached data of the medium: %s\n",
                   strerror(drop.error));
            return 1;
    }
    return 0;
}

// Keeps the medium busy ahead of the pass: the kernel's own read-ahead has one window in flight
// at a time, and the pass would wait for each while it judges the blocks before. The medium is
// asked (POSIX_FADV_WILLNEED) for the 16 megabytes ahead of the block being read, one megabyte
// at a time; the pass still reads every block itself, from what came off the medium.
class ReadAhead {
  public:
    // blocksize 0: no read-ahead (direct I/O reads past the cache).
    ReadAhead(int fd, int blocksize)
        : fd_(fd), chunk_blocks_(blocksize > 0 ? kChunk / blocksize : 0) {
        if (chunk_blocks_ > 0) advise(0, kDistance);
    }
    // After the block before `next`.
    void advance(int next) {
        if (chunk_blocks_ <= 0 || next % chunk_blocks_ != 0) return;
        advise(static_cast<off_t>(next / chunk_blocks_) * kChunk + kDistance - kChunk, kChunk);
    }

  private:
    static constexpr off_t kChunk = 1 << 20;
    static constexpr off_t kDistance = 16 * kChunk;
    void advise(off_t offset, off_t length) {
        posix_fadvise(fd_, offset, length, POSIX_FADV_WILLNEED);  // only a hint: no failure
    }
    int fd_;
    int chunk_blocks_;
};

// Reads a block at its place on the medium, in turn where the blocks follow each other (the
// descriptor's position then shows from outside how far the pass has come), with a seek first
// where they do not. A medium that cannot seek (a pipe) reads its next bytes: it cannot skip,
// and a block that fails is the one asked for next.
class BlockReader {
  public:
    BlockReader(int fd, int blocksize)
        : fd_(fd), blocksize_(blocksize), at_(lseek(fd, 0, SEEK_CUR)), seekable_(at_ >= 0) {}
    bool seekable() const { return seekable_; }
    BlockRead read(int block, char* data) {
        const off_t offset = static_cast<off_t>(block) * blocksize_;
        if (seekable_ && at_ != offset) {
            at_ = lseek(fd_, offset, SEEK_SET);
            if (at_ != offset) return {ReadOutcome::failed, errno};
        }
        for (;;) {
            ssize_t n = ::read(fd_, data, static_cast<size_t>(blocksize_));
            if (n >= 0) at_ += n;
            if (n == blocksize_) return {ReadOutcome::whole, 0};
            if (n > 0) return {ReadOutcome::part, 0};
            if (n == 0) return {ReadOutcome::end, 0};
            if (errno != EINTR) {
                int err = errno;
                at_ = -1;  // where a failed read leaves the position is not settled
                return {ReadOutcome::failed, err};
            }
        }
    }

    // Reads `len` bytes from the place of `block` in one call: the bytes read (fewer at the end of
    // the medium or before a failing part of it), or -1 with errno when the call failed.
    long read_span(int block, char* data, size_t len) {
        const off_t offset = static_cast<off_t>(block) * blocksize_;
        if (at_ != offset) {
            at_ = lseek(fd_, offset, SEEK_SET);
            if (at_ != offset) return -1;
        }
        for (;;) {
            ssize_t n = ::read(fd_, data, len);
            if (n >= 0) {
                at_ += n;
                return n;
            }
            if (errno != EINTR) {
                int err = errno;
                at_ = -1;
                errno = err;
                return -1;
            }
        }
    }

  private:
    int fd_;
    int blocksize_;
    off_t at_;  // the descriptor's position; -1 when not known
    bool seekable_;
};

// The blocks the last call of several brought: first..first+count-1, in `data`.
struct Loaded {
    int first = 0;
    int count = 0;
    const char* data = nullptr;
    bool holds(int block) const { return block >= first && block < first + count; }
    const char* at(int block, int blocksize) const {
        return data + static_cast<size_t>(block - first) * static_cast<size_t>(blocksize);
    }
};

// Under direct I/O nothing reads ahead of the pass: the medium would stand idle while the pass
// judges the blocks of a call. The read of the next call is therefore started before the blocks
// of this one are judged (the kernel's asynchronous I/O, one read in flight, into a buffer of its
// own), and taken when the pass comes to its first block. Only a read that brought every block of
// the call is taken; any other result is put aside and the call is read again in the pass's
// ordinary way, so failures and short reads are met exactly as without it.
class NextRead {
  public:
    // bytes: the largest call; 0: no read is started ahead.
    NextRead(int fd, size_t bytes) : fd_(fd) {
#ifdef __linux__
        if (bytes == 0 || syscall(SYS_io_setup, 1, &ctx_) != 0) {
            ctx_ = 0;
            return;
        }
        for (char*& b : buffers_) {
            void* room = nullptr;
            if (posix_memalign(&room, 4096, bytes + 4096) != 0) room = nullptr;
            b = static_cast<char*>(room);
        }
        bytes_ = bytes;
#else
        (void)bytes;
#endif
    }
    ~NextRead() {
        settle();
#ifdef __linux__
        if (ctx_ != 0) syscall(SYS_io_destroy, ctx_);
#endif
        for (char* b : buffers_) free(b);
    }
    NextRead(const NextRead&) = delete;
    NextRead& operator=(const NextRead&) = delete;

    bool usable() const {
        return ctx_ != 0 && buffers_[0] != nullptr && buffers_[1] != nullptr;
    }
    // Starts reading `count` blocks from `block` on (`len` bytes at `offset`), into the buffer
    // that the pass is not judging.
    void start(int block, int count, off_t offset, size_t len) {
#ifdef __linux__
        if (!usable() || in_flight_ || len > bytes_) return;
        char* into = buffers_[next_];
        struct iocb cb;
        memset(&cb, 0, sizeof cb);
        cb.aio_fildes = static_cast<unsigned>(fd_);
        cb.aio_lio_opcode = IOCB_CMD_PREAD;
        cb.aio_buf = reinterpret_cast<unsigned long long>(into);
        cb.aio_nbytes = len;
        cb.aio_offset = offset;
        struct iocb* list[1] = {&cb};
        started_ = monotonic_ns();
        if (syscall(SYS_io_submit, ctx_, 1L, list) != 1) return;
        in_flight_ = true;
        block_ = block;
        count_ = count;
#else
        (void)block, (void)count, (void)offset, (void)len;
#endif
    }
    bool holds(int block, int count) const {
        return in_flight_ && block_ == block && count_ == count;
    }
    // Waits for the read in flight: what it returned (bytes, or -errno), the nanoseconds it took,
    // and where it went. The buffer it went to is the one the pass judges next.
    long wait(long long* ns, const char** data) {
        long result = -EIO;
#ifdef __linux__
        struct io_event event;
        for (;;) {
            long got = syscall(SYS_io_getevents, ctx_, 1L, 1L, &event, nullptr);
            if (got == 1) {
                result = static_cast<long>(event.res);
                break;
            }
            if (got < 0 && errno == EINTR) continue;
            break;
        }
#endif
        *ns = monotonic_ns() - started_;
        *data = buffers_[next_];
        next_ ^= 1;
        in_flight_ = false;
        return result;
    }
    // Waits for a read still in flight and forgets it.
    void settle() {
        if (!in_flight_) return;
        long long ns;
        const char* data;
        wait(&ns, &data);
    }

  private:
    int fd_;
#ifdef __linux__
    aio_context_t ctx_ = 0;
#else
    unsigned long ctx_ = 0;
#endif
    char* buffers_[2] = {nullptr, nullptr};
    size_t bytes_ = 0;
    int next_ = 0;  // the buffer the next read goes to
    bool in_flight_ = false;
    int block_ = 0;
    int count_ = 0;
    long long started_ = 0;
};

constexpr int kReportedPerPass = 32;  // bad blocks reported one by one, with their dump
constexpr int kSkipAfter = 256;       // consecutive unreadable blocks before the pass skips ahead

// Consecutive blocks of one kind (unreadable, or bad after the reported ones): first < 0 when
// there is none.
struct Extent {
    int first = -1;
    int last = -1;
    int error = 0;  // an unreadable run: the reason of its first block
    bool open() const { return first >= 0; }
    bool continued_by(int block) const { return open() && last == block - 1; }
};

// Blocks the pass skipped in a dead region, with the run of unreadable blocks before them: the
// run's extent line waits until the pass has come back and knows where the run really ends.
struct Gap {
    int first;
    int last;
    Extent run;
};

// One pass: a scan from the first block to the last, then the blocks skipped in dead regions.
class BlockPass {
  public:
    BlockPass(const VerifyPass& pass, const VerifyRules& rules)
        : pass_(pass),
          rules_(rules),
          reader_(pass.fd, pass.blocksize),
          calls_(pass.fd, pass.blocksize, reader_.seekable() ? pass.iosize : 0),
          next_(pass.fd, calls_.direct() && calls_.batched() ? calls_.bytes() : 0),
          ahead_(pass.fd, calls_.direct() ? 0 : pass.blocksize),
          progress_(pass.blocks),
          latency_("read", rules.report),
          cover_(blocks_to_cover(pass, rules)) {}

    void run() {
        scan();
        next_.settle();  // nothing is read after the pass ends
        close_run();
        close_bad();
        map_gaps();
        close_bad();
    }
    int errors() const { return errors_; }
    // Whether the scan read the last block asked for and the medium might hold more behind it.
    bool ended_at_last_block() const {
        return through_ && cover_ == pass_.blocks && !last_unreadable_;
    }
    VerifyTally tally() const {
        VerifyTally t;
        t.blocks = summed_;
        t.cover = cover_;
        t.good = good_;
        t.mismatched = mismatched_;
        t.unreadable = unreadable_;
        long long rest = static_cast<long long>(cover_) - good_ - mismatched_ - unreadable_;
        t.not_read = rest > 0 ? static_cast<int>(rest) : 0;
        t.end = end_;
        return t;
    }
    const RequestLatency& latency() const { return latency_; }
    // Sets the descriptor for reads of one block, through the cache.
    void through_cache() { calls_.single(); }

  private:
    // A file holds the blocks it was written with: a pass over it covers those (at most the
    // blocks asked for); any other medium covers the blocks asked for.
    static int blocks_to_cover(const VerifyPass& pass, const VerifyRules& rules) {
        struct stat st;
        if (rules.short_read != ShortRead::end_of_file || fstat(pass.fd, &st) != 0 ||
            !S_ISREG(st.st_mode)) {
            return pass.blocks;
        }
        long long held = (static_cast<long long>(st.st_size) + pass.blocksize - 1) / pass.blocksize;
        return held < pass.blocks ? static_cast<int>(held) : pass.blocks;
    }

    void scan() {
        int block = 0;
        while (block < cover_) {
            if (!visit(block, true)) return;
            if (run_.continued_by(block + 1) && run_.last - run_.first + 1 >= kSkipAfter &&
                reader_.seekable()) {
                block = skip_ahead(block);
                if (halted_) return;
                continue;
            }
            block++;
        }
        through_ = true;
    }

    // Comes back to the blocks skipped, in order, while nothing has ended the pass; those it
    // does not reach are named.
    void map_gaps() {
        if (!gaps_.empty()) read_ahead(false);  // each gap starts in a dead region
        for (const Gap& gap : gaps_) {
            int block = gap.first;
            if (!halted_ && !data_ended_) {
                run_ = gap.run;
                while (block <= gap.last && visit(block, false)) block++;
            } else {
                run_ = gap.run;
            }
            close_run();
            if (block <= gap.last && !data_ended_) {
                report(rules_,
                       "NOTE: blocks %d-%d not read (%d blocks): skipped after a run of "
                       "unreadable blocks\n",
                       block, gap.last, gap.last - block + 1);
            }
        }
    }

    // `block` ends a long run of unreadable blocks: probes the blocks further on, in steps that
    // double while the probe fails, and returns the first that reads (or the end of the pass).
    // The blocks in between are left for map_gaps; the run stays open until then.
    int skip_ahead(int block) {
        long long step = kSkipAfter;
        long long probe = static_cast<long long>(block) + step;
        long long land = cover_;
        while (probe < cover_) {
            BlockRead read = timed_read(static_cast<int>(probe));
            if (read.outcome != ReadOutcome::failed) {
                land = probe;
                break;
            }
            if (checkpoint_ends(static_cast<int>(probe), true)) {
                land = probe + 1;
                break;
            }
            step *= 2;
            probe += step;
        }
        gaps_.push_back({block + 1, static_cast<int>(land) - 1, run_});
        run_ = {};
        return static_cast<int>(land);
    }

    // Reads and judges one block (with the blocks after it in one call, with `batch`); false when
    // the pass ends with it.
    bool visit(int block, bool batch) {
        BlockRead read = batch ? fetch(block) : timed_read(block);
        if (halted_) return false;  // the read took longer than the limit and that was one too many
        if (read.outcome == ReadOutcome::failed) read = timed_read(block);  // once more
        if (halted_) return false;
        if (read.outcome == ReadOutcome::failed) return unreadable(block, read.error);
        last_unreadable_ = false;
        read_ahead(true);
        if (!judgeable(read)) {
            data_ends(block);
            return false;
        }
        close_run();
        if (judged_bad(block)) {
            mismatched_++;
            if (rules_.report == VerifyReport::output) {  // the first bad block ends a single pass
                errors_++;
                end_ = PassEnd::error_maximum;
                halted_ = true;
                return false;
            }
            summed_++;
            if (count_error()) return false;
        } else {
            good_++;
            summed_++;
            close_bad();
        }
        ahead_.advance(block + 1);
        if (rules_.report == VerifyReport::output) progress_.show(block + 1);
        if (block + 1 >= cover_) return true;  // nothing left for a checkpoint to save
        return !checkpoint_ends(block, took_long());
    }

    // One block on its own, into the pass's buffer.
    BlockRead timed_read(int block) {
        keep_last_block();
        calls_.single();
        latency_.begin();
        BlockRead read = reader_.read(block, pass_.data);
        if (latency_.end(block) != 0) count_error();
        slow_ = latency_.slow();
        return read;
    }

    // The block from the last call of several when it brought it; else a call of as many blocks
    // as the I/O size takes from this one on. What such a call did not bring whole (it failed, or
    // fell short) is read block by block, so a failure or the end of the data is met by its
    // exact block.
    BlockRead fetch(int block) {
        if (loaded_.holds(block)) {
            current_ = loaded_.at(block, pass_.blocksize);
            return {ReadOutcome::whole, 0};
        }
        const int count = calls_.next(block, cover_ - block);
        if (count <= 1) return timed_read(block);
        const size_t len = static_cast<size_t>(count) * static_cast<size_t>(pass_.blocksize);
        keep_last_block();
        if (next_.holds(block, count)) {
            long long ns;
            const char* data;
            const long n = next_.wait(&ns, &data);
            if (n == static_cast<long>(len)) {
                if (latency_.took(ns, block) != 0) count_error();
                slow_ = latency_.slow();
                loaded_ = {block, count, data};
                current_ = loaded_.at(block, pass_.blocksize);
                read_next(block + count);
                return {ReadOutcome::whole, 0};
            }
        }
        next_.settle();
        latency_.begin();
        const long n = reader_.read_span(block, calls_.buffer(), len);
        if (latency_.end(block) != 0) count_error();
        slow_ = latency_.slow();
        const long whole = n > 0 ? n / pass_.blocksize : 0;
        loaded_ = {block, static_cast<int>(whole), calls_.buffer()};
        if (whole < count) {
            calls_.resolve(block + count);
        } else {
            read_next(block + count);
        }
        if (whole == 0) {
            if (halted_) return {ReadOutcome::whole, 0};
            return timed_read(block);
        }
        current_ = loaded_.at(block, pass_.blocksize);
        return {ReadOutcome::whole, 0};
    }

    // Under direct I/O: starts the read of the call at `block` while the pass judges the blocks
    // before it.
    void read_next(int block) {
        if (!next_.usable() || halted_ || block >= cover_) return;
        const int count = calls_.next(block, cover_ - block);
        if (count <= 1) return;
        next_.start(block, count, static_cast<off_t>(block) * pass_.blocksize,
                    static_cast<size_t>(count) * static_cast<size_t>(pass_.blocksize));
    }

    // The block judged last goes into the pass's buffer before a read that may bring only part
    // of the next: that part is judged over the whole block, the rest as the read before left it,
    // as when every read is one block (not what a call's buffer held before).
    void keep_last_block() {
        if (current_ != nullptr && current_ != pass_.data)
            memcpy(pass_.data, current_, static_cast<size_t>(pass_.blocksize));
        current_ = pass_.data;
    }

    // Whether the request that brought the block took longer than a second (once per request).
    bool took_long() {
        bool slow = slow_;
        slow_ = false;
        return slow;
    }

    // The system's read-ahead is kept off while the pass is in an unreadable region: a window read
    // ahead into it would take the medium's time (a failing disk tries each bad sector for
    // seconds, some file systems hold the reads that follow) for pages that fail anyway.
    void read_ahead(bool on) {
        if (on == read_ahead_) return;
        read_ahead_ = on;
        posix_fadvise(pass_.fd, 0, 0, on ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
    }

    bool judgeable(const BlockRead& read) const {
        switch (read.outcome) {
            case ReadOutcome::whole:
                return true;
            case ReadOutcome::part:
                return rules_.short_read != ShortRead::read_error_on_part;
            case ReadOutcome::end:
            case ReadOutcome::failed:
                return false;
        }
        return false;
    }

    // The medium ended at `block`: a file there ends the pass quietly and is that long; a medium
    // that must hold every block asked for ended early, which is an error.
    void data_ends(int block) {
        close_run();
        data_ended_ = true;
        if (rules_.short_read == ShortRead::end_of_file) {
            cover_ = block;
            return;
        }
        end_ = PassEnd::end_of_data;
        if (rules_.read_error.text != nullptr) report(rules_, rules_.read_error.text, block);
        count_error();
    }

    bool unreadable(int block, int error) {
        read_ahead(false);
        unreadable_++;
        summed_++;
        last_unreadable_ = true;
        close_bad();
        if (run_.continued_by(block)) {
            run_.last = block;
        } else {
            close_run();
            run_ = {block, block, error};
            report_failed_read(rules_, block, error);
        }
        if (count_error()) return false;
        if (rules_.report == VerifyReport::output) progress_.show(block + 1);
        return !checkpoint_ends(block, took_long());
    }

    // Whether the block read is bad, reported one by one while fewer than kReportedPerPass were,
    // as part of an extent of bad blocks after that.
    bool judged_bad(int block) {
        const bool quiet = reported_ >= kReportedPerPass;
        bool bad;
        if (pass_.judge != nullptr) {
            bad = pass_.judge(block, current_, pass_.blocksize, quiet);
        } else {
            makeblock(pass_.expected, pass_.filenum, block, pass_.blocksize);
            bad = memcmp(pass_.expected, current_, static_cast<size_t>(pass_.blocksize)) != 0;
            if (bad && !quiet) report(rules_, rules_.mismatch.text, block);
        }
        if (!bad) return false;
        if (quiet) {
            if (bad_.continued_by(block)) {
                bad_.last = block;
            } else {
                close_bad();
                bad_ = {block, block, 0};
            }
            return true;
        }
        reported_++;
        if (pass_.dump) {
            // The dump ends the copy with a terminator: never inside a call's buffer.
            if (current_ != pass_.data)
                memcpy(pass_.data, current_, static_cast<size_t>(pass_.blocksize));
            dump_block(rules_, block, pass_.data, pass_.blocksize);
            char runs[1024];
            if (pass_.judge == nullptr && format_byte_runs(block, pass_.data, pass_.expected,
                                                           pass_.blocksize, runs, sizeof runs)) {
                report(rules_, "%s", runs);
            }
        }
        return true;
    }

    void close_run() {
        if (run_.open() && run_.last > run_.first) {
            report(rules_, "ERROR: read error on blocks %d-%d (%d blocks): %s\n", run_.first,
                   run_.last, run_.last - run_.first + 1, strerror(run_.error));
        }
        run_ = {};
    }

    void close_bad() {
        if (bad_.open()) {
            report(rules_, "ERROR: blocks %d-%d not match (%d blocks)\n", bad_.first, bad_.last,
                   bad_.last - bad_.first + 1);
        }
        bad_ = {};
    }

    // One more error; true when that reaches the error maximum, which ends the pass.
    bool count_error() {
        errors_++;
        if (!check_errormax(errors_)) return false;
        end_ = PassEnd::error_maximum;
        halted_ = true;
        return true;
    }

    // After `block` (or, with `always`, after any block, e.g. one whose read was slow): whether a
    // stop or the run time ends the pass.
    bool checkpoint_ends(int block, bool always) {
        const VerifyCheckpoint& c = rules_.checkpoint;
        if (c.every <= 0) return false;
        if (!always && block % c.every != c.at) return false;
        if (c.runtime && check_done()) {
            end_ = PassEnd::run_time;
        } else if (check_stop()) {
            end_ = PassEnd::stop;
        } else {
            return false;
        }
        halted_ = true;
        return true;
    }

    const VerifyPass& pass_;
    const VerifyRules& rules_;
    BlockReader reader_;
    CallSizes calls_;
    NextRead next_;
    Loaded loaded_;
    const char* current_ = nullptr;  // the block being judged
    bool slow_ = false;              // the last request took longer than a second
    ReadAhead ahead_;
    PercentProgress progress_;
    RequestLatency latency_;
    int cover_;
    int summed_ = 0;
    int good_ = 0;
    int mismatched_ = 0;
    int unreadable_ = 0;
    int errors_ = 0;
    int reported_ = 0;
    PassEnd end_ = PassEnd::end_of_medium;
    bool halted_ = false;      // a stop, the run time or the error maximum: no more reads
    bool data_ended_ = false;  // the medium ended before the blocks asked for
    bool through_ = false;     // the scan came to the last block asked for
    bool last_unreadable_ = false;
    bool read_ahead_ = true;  // drop_cached_pages asked for sequential reads
    Extent run_;              // unreadable blocks
    Extent bad_;              // bad blocks after the reported ones
    std::vector<Gap> gaps_;
};

}  // namespace

const char* pass_end_text(PassEnd end) {
    switch (end) {
        case PassEnd::end_of_medium:
            return "end of medium";
        case PassEnd::end_of_data:
            return "end of data";
        case PassEnd::error_maximum:
            return "error maximum";
        case PassEnd::stop:
            return "stop";
        case PassEnd::run_time:
            return "run time";
    }
    return "end of medium";
}

int RequestLatency::bucket_of(long long ns) {
    if (ns < kSub) return ns < 0 ? 0 : static_cast<int>(ns);
    int e = 63 - __builtin_clzll(static_cast<unsigned long long>(ns));
    int sub = static_cast<int>((ns >> (e - 6)) & (kSub - 1));
    int bucket = (e - 5) * kSub + sub;
    return bucket < kBuckets ? bucket : kBuckets - 1;
}

double RequestLatency::value_of(int bucket) {
    if (bucket < kSub) return bucket;
    int e = bucket / kSub + 5;
    double width = ldexp(1.0, e - 6);
    return (kSub + bucket % kSub) * width + width / 2;
}

double RequestLatency::percentile(double p) const {
    if (requests_ == 0) return 0;
    long long rank = static_cast<long long>(ceil(p * static_cast<double>(requests_)));
    if (rank < 1) rank = 1;
    long long seen = 0;
    for (int b = 0; b < kBuckets; b++) {
        seen += counts_[b];
        if (seen >= rank) return value_of(b);
    }
    return value_of(kBuckets - 1);
}

int RequestLatency::end(int block) {
    return took(monotonic_ns() - began_, block);
}

int RequestLatency::took(long long ns, int block) {
    last_ = ns;
    requests_++;
    counts_[bucket_of(ns)]++;
    if (ns > slowest_) {
        slowest_ = ns;
        slowest_block_ = block;
    }
    if (ns <= 1000000000LL) return 0;
    const double seconds = static_cast<double>(ns) / 1e9;
    const bool reading = strcmp(verb_, "read") == 0;
    if (config_latencylimit > 0 && ns > config_latencylimit * 1000000000LL) {
        if (reading) {
            report_to(report_, "ERROR: block %d took %.1f s to read, over the limit of %d s\n",
                      block, seconds, config_latencylimit);
        } else {
            report_to(report_, "ERROR: block %d took %.1f s to write, over the limit of %d s\n",
                      block, seconds, config_latencylimit);
        }
        return 1;
    }
    if (reading) {
        report_to(report_, "WARNING: block %d took %.1f s to read\n", block, seconds);
    } else {
        report_to(report_, "WARNING: block %d took %.1f s to write\n", block, seconds);
    }
    return 0;
}

void RequestLatency::report() const {
    const double slowest = slowest_ < 0 ? 0 : static_cast<double>(slowest_) / 1e6;
    if (strcmp(verb_, "read") == 0) {
        report_to(report_, "read latency: p50 %.3f ms, p99 %.3f ms, slowest %.3f ms at block %d\n",
                  percentile(0.50) / 1e6, percentile(0.99) / 1e6, slowest, slowest_block_);
    } else {
        report_to(report_, "write latency: p50 %.3f ms, p99 %.3f ms, slowest %.3f ms at block %d\n",
                  percentile(0.50) / 1e6, percentile(0.99) / 1e6, slowest, slowest_block_);
    }
}

int open_for_verify(const char* path, const VerifyRules& rules, int flags, bool direct) {
    bool direct_used = false;
    int fd = open_maybe_direct(path, O_RDONLY | O_CLOEXEC | flags, 0, direct, &direct_used);
    if (fd < 0) {
        int err = errno;
        report(rules, "Unable to open %s\n", path);
        report_reason(rules, err);
    } else if (direct && !direct_used) {
        report(rules, "NOTE: %s does not take direct I/O: reading through the cache\n", path);
    }
    return fd;
}

int verify_pass(const VerifyPass& pass, const VerifyRules& rules) {
    const int dropped_errors = drop_before_pass(pass, rules);
    PassClock clock = PassClock::now();
    BlockPass blocks(pass, rules);
    blocks.run();
    int errors = blocks.errors() + dropped_errors;
    if (blocks.ended_at_last_block() && rules.short_read == ShortRead::end_of_file) {
        // The file must end where the blocks asked for end.
        blocks.through_cache();
        BlockReader reader(pass.fd, pass.blocksize);
        BlockRead beyond = reader.read(pass.blocks, pass.data);
        if (beyond.outcome == ReadOutcome::failed) {
            report_failed_read(rules, pass.blocks, beyond.error);
            errors++;
        } else if (beyond.outcome != ReadOutcome::end) {
            report(rules, "ERROR: file too large, EOF not found\n");
            errors++;
        }
    }
    close(pass.fd);
    const VerifyTally tally = blocks.tally();
    if (pass.tally != nullptr) *pass.tally = tally;
    const int elapsed = clock.seconds();
    const double exact = clock.exact();
    if (rules.unit == VerifyUnit::kb) {
        report(rules, "%d blocks summed, %d seconds, %4.2f Kb/sec\n", tally.blocks, elapsed,
               velk_rate_exact(tally.blocks, 1024 / pass.blocksize, exact));
    } else {
        report(rules, "%d blocks summed, %d seconds, %4.2f Mb/sec\n", tally.blocks, elapsed,
               velk_rate_exact(tally.blocks, 1048576 / pass.blocksize, exact));
    }
    report(rules,
           "pass verified %d of %d blocks: %d good, %d unreadable, %d not matching, %d not read; "
           "ended by %s\n",
           tally.good + tally.mismatched, tally.cover, tally.good, tally.unreadable,
           tally.mismatched, tally.not_read, pass_end_text(tally.end));
    blocks.latency().report();
    if (rules.report == VerifyReport::output) fflush(stdout);
    return errors;
}

void PercentProgress::show(int done) {
    if (total_ <= 0) return;
    int percent = static_cast<int>(static_cast<long long>(done) * 100 / total_);
    if (percent == last_) return;
    printf("%3d percent complete\n", percent);
    fflush(stdout);
    last_ = percent;
}

bool WriteFailures::failed(int first, int last, long written, int len, int err) {
    errors_++;
    if (first_ >= 0 && last_ == first - 1) {
        last_ = last;
        writes_++;
        return false;
    }
    done();
    first_ = first;
    last_ = last;
    writes_ = 1;
    if (written < 0) {
        snprintf(reason_, sizeof reason_, "%s", strerror(err));
    } else {
        snprintf(reason_, sizeof reason_, "only %ld of %d bytes written", written, len);
    }
    return true;
}

void WriteFailures::written() {
    done();
}

void WriteFailures::done() {
    if (first_ >= 0 && writes_ > 1) {
        report_to(report_, "ERROR: write error on blocks %d-%d (%d blocks): %s\n", first_, last_,
                  last_ - first_ + 1, reason_);
    }
    first_ = last_ = -1;
    writes_ = 0;
}

CallWrite write_call(int fd, CallSizes& calls, const char* data, int first, int count, int unit,
                     int block, long long* position, RequestLatency& latency,
                     WriteFailures& failures) {
    const long len = static_cast<long>(count) * unit;
    latency.begin();
    const long n = write_at(fd, data, static_cast<size_t>(len),
                            static_cast<long long>(first) * unit, position);
    const int err = errno;
    CallWrite w = {count, false, n, err, latency.end(block)};
    if (n == len) {
        failures.written();
    } else if (count > 1) {
        // Whole units it wrote stand; the rest is written again one unit at a time.
        w.done = n > 0 ? static_cast<int>(n / unit) : 0;
        if (w.done > 0) failures.written();
        calls.resolve(first + count);
    } else {
        w.failed = true;
    }
    return w;
}
