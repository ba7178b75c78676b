// The USB flash write/verify program: finds the stick, writes the pattern of file number 0 over
// the whole device, reads it all back comparing every block, and ends with a verdict and a
// matching exit status. It runs once, reads "res/velk.config" under the test name "penstick"
// and reports on standard output only; penstick then verifies the same stick run after run.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "driver.h"
#include "finddevice.h"
#include "mounted.h"

int opt_blocksize = 1024;
int opt_fileblocks = 0;
int opt_dump = 0;
char opt_filepath[1024];
int opt_filenum = 0;
int blockspermeg = 0;
char buf1[1025];
char buf2[1025];

namespace {

void print_report(const char* text) {
    fputs(text, stdout);
}

// The stick must read back whole to the size found; the first mismatching block ends the pass,
// unreadable blocks are counted and read past.
constexpr VerifyRules verify_rules = {
    .report = VerifyReport::output,
    .short_read = ShortRead::read_error,
    .read_error = "ERROR: read error on block %d\n",
    .unit = VerifyUnit::mb,
};

// Writing over a mounted file system destroys data in use (and the file system then writes
// over the pattern): refuse, with the mount named, before anything is written. 1 when refused.
int refuse_mounted_device() {
    char source[1024];
    char where[1024];
    int found = mounted_on(opt_filepath, source, sizeof source, where, sizeof where);
    if (found < 0) {
        int err = errno;  // mounted_on leaves the reason the mount table could not be read
        printf("ERROR: Unable to read /proc/self/mounts, not writing %s\n", opt_filepath);
        print_reason(err);
        return 1;
    }
    if (found > 0)
        printf("ERROR: %s is in use: %s is mounted on %s\n", opt_filepath, source, where);
    return found;
}

// What the read-back came to, for the line that says how much of the stick was verified.
VerifyTally readback;

}  // namespace

// The write pass: every block of the device at its own place, as many blocks a write as the I/O
// size takes (config:iosize:), and never less than a page, so the system never reads a page of
// the device before writing part of it; direct I/O with config:direct:. A write that fails or
// falls short is written again block by block: a block that cannot be written is one error and
// the pass goes on with the next (the read-back then judges what was written). The pass, and its
// figure, ends when what was written is on the stick. A device that cannot be opened ends the
// program with status 1. Returns the errors: failed writes, writes slower than the latency limit,
// and a push to the stick that failed.
int makefile() {
    printf("Burning Flash Memory Device: %s\n", opt_filepath);
    // The device must be there: a missing one is never created as a regular file.
    bool direct = false;
    int fd = open_maybe_direct(opt_filepath, O_WRONLY | O_CLOEXEC, 0, config_direct != 0, &direct);
    if (fd < 0) {
        int err = errno;
        printf("Unable to create %s\n", opt_filepath);
        print_reason(err);
        exit(1);
    }
    if (config_direct != 0 && !direct)
        printf("NOTE: %s does not take direct I/O: writing through the cache\n", opt_filepath);
    PassClock clock = PassClock::now();
    RequestLatency latency("write", VerifyReport::output);
    WriteFailures failures(VerifyReport::output);
    CallSizes calls(fd, opt_blocksize, config_iosize, CallSizes::kPage);
    PatternAhead ahead(calls.batched() ? calls.bytes() : 0);
    int errors = 0;
    int blocks = 0;  // written whole
    long long position = 0;
    PercentProgress progress(opt_fileblocks);
    for (int block = 0; block < opt_fileblocks;) {
        const int count = calls.next(block, opt_fileblocks - block);
        char* data = pattern_call(calls, ahead, buf1, opt_filenum, block, count, opt_fileblocks,
                                  opt_blocksize);
        const CallWrite w = write_call(fd, calls, data, block, count, opt_blocksize, block,
                                       &position, latency, failures);
        errors += w.slow;
        if (!w.failed) {
            blocks += w.done;
        } else if (failures.failed(block, block, w.n, opt_blocksize, w.err)) {
            printf("ERROR: write error on block %d\n", block);
            print_write_reason(w.n, opt_blocksize, w.err);
        }
        const int done = w.done;
        for (int b = block; b < block + done; b++) progress.show(b + 1);
        block += done;
    }
    failures.done();
    calls.single();
    int err = flush_medium(fd);
    if (err != 0) {
        printf("ERROR: unable to push the written blocks to %s\n", opt_filepath);
        print_reason(err);
        errors++;
    }
    const int seconds = clock.seconds();
    const double exact = clock.exact();
    close(fd);
    printf("%d blocks written, %d seconds, %4.2f Mb/sec\n", blocks, seconds,
           velk_rate_exact(blocks, blockspermeg, exact));
    latency.report();
    return errors + failures.errors();
}

// The read-back pass: 0 when every block of the device read back as written; 1 at the first
// mismatch (which ends it), one per unreadable block (read past), and 1 when a read ends before
// the size found (a stick that cannot be read back whole is not verified). The pass first pushes
// what the write pass left with the system to the stick: a write that never reached it is an error
// here.
int sumfile() {
    printf("Summing Flash Memory Device %s\n", opt_filepath);
    int fd = open_for_verify(opt_filepath, verify_rules, 0, config_direct != 0);
    if (fd < 0) exit(1);
    return verify_pass({.fd = fd,
                        .blocks = opt_fileblocks,
                        .blocksize = opt_blocksize,
                        .filenum = opt_filenum,
                        .expected = buf1,
                        .data = buf2,
                        .dump = opt_dump,
                        .tally = &readback,
                        .iosize = config_iosize},
                       verify_rules);
}

// How much of the stick the read-back verified, against what the kernel announces; 1 when the
// stick ended before its announced size (a read met its end early, or it was sized smaller),
// else 0. Bad or unreadable blocks are the read-back's own errors.
int report_coverage() {
    UsbAmounts a = usb_amounts(readback.good, usb_announced_blocks);
    printf("tested %.1f of %.1f %s\n", a.tested, a.announced, a.unit);
    const bool ended_early =
        readback.end == PassEnd::end_of_data ||
        (readback.end == PassEnd::end_of_medium && readback.cover < usb_announced_blocks);
    if (!ended_early) return 0;
    printf("ERROR: only %.1f of %.1f %s readable\n", a.tested, a.announced, a.unit);
    return 1;
}

int do_penwriter() {
    blockspermeg = 1048576 / opt_blocksize;
    opt_dump = 1;
    finddevice_report = print_report;
    if (finddevice() != 0) {
        printf("ERROR: No valid USB devices found\n");
        exit(1);
    }
    if (refuse_mounted_device()) exit(1);
    int result = makefile();
    result += sumfile();
    if (report_coverage() != 0) result = 1;
    if (result != 0) {
        printf("Format complete with errors\n");
        return 1;
    }
    printf("Format complete\n");
    return 0;
}

int main(int argc, char** argv) {
    single_pass_main(argc, argv, {.name = "penstick", .body = do_penwriter});
}
