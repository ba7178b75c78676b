// The verify pass shared by the data programs.
#include "verify.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "util.h"

namespace {

// How one read of a block came out: a read that fails is told apart from the end of the data.
enum class ReadOutcome { whole, part, end, failed };

struct BlockRead {
    ReadOutcome outcome;
    int error;  // errno of a failed read
};

BlockRead read_block(int fd, char* data, int len) {
    for (;;) {
        ssize_t n = read(fd, data, static_cast<size_t>(len));
        if (n == len) return {ReadOutcome::whole, 0};
        if (n > 0) return {ReadOutcome::part, 0};
        if (n == 0) return {ReadOutcome::end, 0};
        if (errno != EINTR) return {ReadOutcome::failed, errno};
    }
}

void report(const VerifyRules& rules, const char* fmt, ...) VELK_PRINTF(2, 3);
void report(const VerifyRules& rules, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (rules.report == VerifyReport::output) {
        vprintf(fmt, ap);
    } else {
        AbortSignalsBlocked blocked;
        char text[1024];
        vsnprintf(text, sizeof text, fmt, ap);
        log_info(text);
    }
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

// Whether the block read can be judged, or ends the pass.
bool judgeable(const BlockRead& read, const VerifyRules& rules) {
    switch (read.outcome) {
        case ReadOutcome::whole:
            return true;
        case ReadOutcome::part:
            return rules.short_read != ShortRead::read_error_on_part;
        case ReadOutcome::end:
        case ReadOutcome::failed:
            return false;
    }
    return false;
}

// The count of a read that ends the pass: a failed read is always an error, the end of the data
// only where the medium must hold every block.
int report_read_end(const VerifyRules& rules, const BlockRead& read, int block) {
    if (read.outcome == ReadOutcome::failed) {
        report_failed_read(rules, block, read.error);
        return 1;
    }
    if (rules.short_read == ShortRead::end_of_file) return 0;
    if (rules.read_error.text != nullptr) report(rules, rules.read_error.text, block);
    return 1;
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

bool bad_block(const VerifyPass& pass, const VerifyRules& rules, int block) {
    if (pass.judge != nullptr) return pass.judge(block, pass.data, pass.blocksize);
    makeblock(pass.expected, pass.filenum, block, pass.blocksize);
    if (memcmp(pass.expected, pass.data, static_cast<size_t>(pass.blocksize)) == 0) return false;
    report(rules, "ERROR: Block %d not match\n", block);
    return true;
}

bool checkpoint_ends_pass(const VerifyCheckpoint& checkpoint, int block) {
    if (checkpoint.every <= 0 || block % checkpoint.every != checkpoint.at) return false;
    if (checkpoint.runtime && check_done()) return true;
    return check_stop() != 0;
}

// Keeps the medium busy ahead of the pass: the kernel's own read-ahead has one window in flight
// at a time, and the pass would wait for each while it judges the blocks before. The medium is
// asked (POSIX_FADV_WILLNEED) for the 16 megabytes ahead of the block being read, one megabyte
// at a time; the pass still reads every block itself, from what came off the medium.
class ReadAhead {
  public:
    ReadAhead(int fd, int blocksize) : fd_(fd), chunk_blocks_(kChunk / blocksize) {
        if (chunk_blocks_ > 0) advise(0, kDistance);
    }
    // After `done` blocks of the pass.
    void advance(int done) {
        if (chunk_blocks_ <= 0 || done % chunk_blocks_ != 0) return;
        advise(static_cast<off_t>(done / chunk_blocks_) * kChunk + kDistance - kChunk, kChunk);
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

struct PassCount {
    int blocks = 0;  // blocks handled, for the summary
    int good = 0;    // of them, judged good
    int errors = 0;
    bool through = false;  // every block asked for was read and nothing ended the pass early
    bool read_error = false;
};

PassCount run_blocks(const VerifyPass& pass, const VerifyRules& rules) {
    const bool single = rules.report == VerifyReport::output;
    PercentProgress progress(pass.blocks);
    ReadAhead ahead(pass.fd, pass.blocksize);
    PassCount count;
    while (count.blocks < pass.blocks) {
        const int block = count.blocks;
        BlockRead read = read_block(pass.fd, pass.data, pass.blocksize);
        if (!judgeable(read, rules)) {
            int errors = report_read_end(rules, read, block);
            count.errors += errors;
            count.read_error = errors > 0;
            return count;
        }
        if (bad_block(pass, rules, block)) {
            if (pass.dump) dump_block(rules, block, pass.data, pass.blocksize);
            count.errors++;
            if (single) return count;
            if (check_errormax(count.errors)) {
                count.blocks++;  // the bad block is counted like every other
                return count;
            }
        } else {
            count.good++;
        }
        count.blocks++;
        ahead.advance(count.blocks);
        if (single) progress.show(count.blocks);
        if (checkpoint_ends_pass(rules.checkpoint, block)) return count;
    }
    count.through = true;
    return count;
}

}  // namespace

int open_for_verify(const char* path, const VerifyRules& rules, int flags) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) {
        int err = errno;
        report(rules, "Unable to open %s\n", path);
        report_reason(rules, err);
    }
    return fd;
}

int verify_pass(const VerifyPass& pass, const VerifyRules& rules) {
    const int dropped_errors = drop_before_pass(pass, rules);
    time_t start = time(nullptr);
    PassCount count = run_blocks(pass, rules);
    count.errors += dropped_errors;
    if (count.through && rules.short_read == ShortRead::end_of_file) {
        // The file must end where the blocks asked for end.
        BlockRead beyond = read_block(pass.fd, pass.data, pass.blocksize);
        if (beyond.outcome == ReadOutcome::failed) {
            report_failed_read(rules, count.blocks, beyond.error);
            count.errors++;
        } else if (beyond.outcome != ReadOutcome::end) {
            report(rules, "ERROR: file too large, EOF not found\n");
            count.errors++;
        }
    }
    close(pass.fd);
    if (pass.tally != nullptr) {
        *pass.tally = {count.blocks, count.good, count.through, count.read_error};
    }
    int elapsed = elapsed_since(start);
    if (rules.unit == VerifyUnit::kb) {
        report(rules, "%d blocks summed, %d seconds, %4.2f Kb/sec\n", count.blocks, elapsed,
               velk_rate(count.blocks, 1024 / pass.blocksize, elapsed));
    } else {
        report(rules, "%d blocks summed, %d seconds, %4.2f Mb/sec\n", count.blocks, elapsed,
               velk_rate(count.blocks, 1048576 / pass.blocksize, elapsed));
    }
    if (rules.report == VerifyReport::output) fflush(stdout);
    return count.errors;
}

void PercentProgress::show(int done) {
    if (total_ <= 0) return;
    int percent = static_cast<int>(static_cast<long long>(done) * 100 / total_);
    if (percent == last_) return;
    printf("%3d percent complete\n", percent);
    fflush(stdout);
    last_ = percent;
}
