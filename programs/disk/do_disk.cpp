// The disk test's body: writes a pattern file into the test directory for about 30 seconds,
// forces it to disk, reads it back comparing every block, and removes it when all was well.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "disk.h"
#include "driver.h"

int opt_blocksize = 1024;
int opt_fileblocks = 2000000;
int opt_dump = 1;
char opt_filepath[1024];
int opt_filenum = 0;
int blockspermeg = 0;
char buf1[1025];
char buf2[1025];

namespace {

// The file is read back whole: it ends where the write pass stopped, and must end there.
constexpr VerifyRules verify_rules = {
    .report = VerifyReport::log,
    .short_read = ShortRead::end_of_file,
    .checkpoint = {.every = 1000, .at = 999},  // after every 1000th block: the stop file only
    .unit = VerifyUnit::mb,
};

// How the write pass went.
struct WriteOutcome {
    int blocks = 0;      // blocks the pass went through
    int written = 0;     // of them, written whole
    int errors = 0;      // writes that failed and were gone past, writes over the latency limit
    bool ended = false;  // no room left, or the push to the disk failed: nothing worth a read
    long failed_written = 0;  // what the call that ended the pass returned, and its errno
    int failed_error = 0;
};

// A write that failed for want of room (a full disk or quota, the file size limit) or was cut
// short: the pass ends at once, since every later write would fail the same way and going on
// would only fill the log, on the very disk that is full.
bool out_of_room(long n, int err) {
    return n >= 0 || err == ENOSPC || err == EFBIG || err == EDQUOT;
}

// Writes pattern blocks, each at its own place, until more than 30 seconds have passed (or a
// stop request, or opt_fileblocks blocks), and pushes them to the disk. The blocks go out as many
// at a time as the I/O size takes (config:iosize:); a call that fails or falls short is written
// again block by block, so a block that cannot be written is one error ("Write error" and its
// reason for the first of a run, one line for a run of them) and the pass goes on with the next.
// The run time and the stop file are consulted once the pass has passed a thousandth block.
void write_blocks(int fd, const PassClock& clock, RequestLatency& latency, WriteOutcome* out) {
    WriteFailures failures(VerifyReport::log);
    CallSizes calls(fd, opt_blocksize, config_iosize);
    PatternAhead ahead(calls.batched() ? calls.bytes() : 0);
    long long position = 0;
    while (out->blocks < opt_fileblocks) {
        const int block = out->blocks;
        const int count = calls.next(block, opt_fileblocks - block);
        char* data = pattern_call(calls, ahead, buf1, opt_filenum, block, count, opt_fileblocks,
                                  opt_blocksize);
        const CallWrite w = write_call(fd, calls, data, block, count, opt_blocksize, block,
                                       &position, latency, failures);
        out->errors += w.slow;
        if (!w.failed) {
            out->written += w.done;
        } else if (out_of_room(w.n, w.err)) {
            failures.done();
            *out = {out->blocks, out->written, out->errors + failures.errors(), true, w.n, w.err};
            return;
        } else if (failures.failed(block, block, w.n, opt_blocksize, w.err)) {
            log_info("Write error\n");
            log_write_reason(w.n, opt_blocksize, w.err);
        }
        // A call that fell short past a thousandth block has passed it too.
        out->blocks += w.done;
        if (out->blocks / 1000 != block / 1000) {
            if (clock.seconds() > 30) break;
            if (check_stop()) break;
        }
    }
    failures.done();
    out->errors += failures.errors();
    // A write the system took may still fail on its way to the disk: the pass (and its figure)
    // ends when this file is on the disk.
    calls.single();
    int err = flush_medium(fd);
    if (err != 0) {
        out->ended = true;
        out->failed_written = -1;
        out->failed_error = err;
    }
}

bool file_kept = false;  // the write pass left a file for the verify pass

}  // namespace

// The write pass: its errors (0 when the file was created and written whole). A pass that had to
// end (no room, or the push to the disk failed) counts one more and removes the file at once:
// nothing in it is worth a look, and a full disk must not stay full (the log needs room for the
// lines that say so). Blocks that failed to write are gone past: the file stays, and the verify
// pass judges what was written.
int makefile() {
    file_kept = false;
    // The test directory may be shared: a stale file of this name (or a link someone planted
    // there) is removed, and the file is created new, so nothing is followed or overwritten.
    unlink(opt_filepath);
    bool direct = false;
    int fd = open_maybe_direct(opt_filepath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               0644, config_direct != 0, &direct);
    if (fd < 0) {
        int err = errno;
        log_infof("Unable to create %s\n", opt_filepath);
        log_reason(err);
        return 1;
    }
    if (config_direct != 0 && !direct)
        log_infof("NOTE: %s does not take direct I/O: writing through the cache\n", opt_filepath);
    PassClock clock = PassClock::now();
    RequestLatency latency("write", VerifyReport::log);
    WriteOutcome out;
    write_blocks(fd, clock, latency, &out);
    // The figure is this file's: taken when it is on the disk, before the system-wide sync,
    // which would add whatever else the machine has to write.
    const int seconds = clock.seconds();
    const double exact = clock.exact();
    close(fd);
    if (out.ended) {
        unlink(opt_filepath);
        log_info("Write error\n");
        log_write_reason(out.failed_written, opt_blocksize, out.failed_error);
        out.errors++;
    } else {
        file_kept = true;
    }
    sync();
    log_infof("%d blocks written, %d seconds, %4.2f Mb/sec\n", out.written, seconds,
              velk_rate_exact(out.written, blockspermeg, exact));
    latency.report();
    return out.errors;
}

// The verify pass: the number of mismatching blocks, plus one for a read that fails (which ends
// the pass) or a file longer than opt_fileblocks blocks; 1 when the file cannot be opened.
int sumfile() {
    // The file this process has just written; a link put in its place meanwhile is not read.
    int fd = open_for_verify(opt_filepath, verify_rules, O_NOFOLLOW, config_direct != 0);
    if (fd < 0) return 1;
    return verify_pass({.fd = fd,
                        .blocks = opt_fileblocks,
                        .blocksize = opt_blocksize,
                        .filenum = opt_filenum,
                        .expected = buf1,
                        .data = buf2,
                        .dump = opt_dump,
                        .iosize = config_iosize},
                       verify_rules);
}

int do_disk() {
    blockspermeg = 1048576 / opt_blocksize;
    int n = child != 0
                ? snprintf(opt_filepath, sizeof opt_filepath, "%s/disk.%d.file", test_dir, child)
                : snprintf(opt_filepath, sizeof opt_filepath, "%s/disk.file", test_dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof opt_filepath) {
        // No room for the file name: never write to a cut path.
        log_infof("Unable to create %s\n", opt_filepath);
        opt_filepath[0] = '\0';
        return 1;
    }
    opt_filenum = child;
    opt_dump = 1;
    int result = makefile();
    if (file_kept) result += sumfile();
    if (result == 0) {
        unlink(opt_filepath);
        sync();
    }
    return result;
}
