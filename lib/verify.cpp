// The verify pass shared by the data programs.
#include "verify.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "util.h"

namespace {

// How one read of a block came out. A read that fails is told apart from the end of the data,
// though every rule still takes the two alike.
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

// Whether the block read can be judged, or ends the pass.
bool judgeable(const BlockRead& read, const VerifyRules& rules) {
    switch (read.outcome) {
        case ReadOutcome::whole:
            return true;
        case ReadOutcome::part:
            return rules.short_read != ShortRead::read_error_on_part;
        case ReadOutcome::end:
        case ReadOutcome::failed:  // for now the same as the end of the data
            return false;
    }
    return false;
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
    PassCount count;
    while (count.blocks < pass.blocks) {
        const int block = count.blocks;
        if (!judgeable(read_block(pass.fd, pass.data, pass.blocksize), rules)) {
            if (rules.short_read != ShortRead::end_of_file) {
                if (rules.read_error.text != nullptr) report(rules, rules.read_error.text, block);
                count.errors++;
                count.read_error = true;
            }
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
        if (single) progress.show(count.blocks);
        if (checkpoint_ends_pass(rules.checkpoint, block)) return count;
    }
    count.through = true;
    return count;
}

}  // namespace

int verify_pass(const VerifyPass& pass, const VerifyRules& rules) {
    time_t start = time(nullptr);
    PassCount count = run_blocks(pass, rules);
    if (count.through && rules.short_read == ShortRead::end_of_file &&
        read_block(pass.fd, pass.data, pass.blocksize).outcome != ReadOutcome::end) {
        report(rules, "ERROR: file too large, EOF not found\n");
        count.errors++;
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
