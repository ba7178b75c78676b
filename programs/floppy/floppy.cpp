// The floppy test: the first iteration of a run writes the whole 1.44 MB diskette with pattern
// blocks through the raw device, four 9-block tracks per write, and reads it back through the
// block device (block by block, or up to four tracks a read with config:iosize:); every later
// iteration only reads it back (after a 90-second rest in gentle mode). The body always runs in
// this process, so the diskette is written once per run.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "driver.h"

int opt_blocksize = 1024;
int opt_fileblocks = 0;
int opt_dump = 1;
char opt_filepath[1024];     // the block device the verify pass reads
char opt_rawfilepath[1024];  // the raw device the write pass writes
int opt_filenum = 0;
char buf1[10240];  // nine blocks of one track; the expected block at its start when verifying
char buf2[10240];  // the block read, and room for the terminator stored before a dump

namespace {

constexpr int track_blocks = 9;  // 18 sectors of 512 bytes
// The most one read or write moves: four tracks, a whole number of pages. A diskette moves some
// 30 to 60 KiB a second; a larger call would gain nothing and take seconds, close to the latency
// limit a request is held to.
constexpr int most_per_call = 4 * track_blocks * 1024;

int floppy_iosize() {
    return config_iosize < most_per_call ? config_iosize : most_per_call;
}
constexpr int gentle_rest_seconds = 90;
bool raw_opened = false;  // the write pass opened the raw device

// The whole diskette must read back; the stop file and the run time are consulted at the start of
// every track.
constexpr VerifyRules verify_rules = {
    .report = VerifyReport::log,
    .short_read = ShortRead::read_error,
    .read_error = "Read error on floppy, block %d\n",
    .read_failure = ReadFailure::read_error_and_reason,
    .checkpoint = {.every = track_blocks, .at = 0, .runtime = true},
    .unit = VerifyUnit::kb,
};

}  // namespace

// The write pass: every track once, each at its own place, four tracks a write (a whole number
// of pages, so the system never reads a page of the diskette before writing part of it), whatever
// the I/O size (config:iosize:). A write of several tracks that fails or
// falls short is written again track by track: a track that cannot be written is one error and
// the pass goes on with the next (the verify pass then judges what was written). The pass, and
// its figure, ends when what was written is on the diskette. The errors: failed tracks, writes
// slower than the latency limit, and a push to the diskette that failed; 1 when the raw device
// cannot be opened.
int makefile() {
    log_info("Writing Floppy\n");
    // The device must already exist: creating the path would leave a regular file in /dev when
    // the drive is missing, and the test would then pass on a file.
    int fd = open(opt_rawfilepath, O_WRONLY | O_TRUNC);
    if (fd < 0) {
        int err = errno;
        log_infof("Unable to create %s\n", opt_rawfilepath);
        log_reason(err);
        return 1;
    }
    raw_opened = true;
    PassClock clock = PassClock::now();
    RequestLatency latency("write", VerifyReport::log);
    WriteFailures failures(VerifyReport::log);
    int errors = 0;
    int blocks = 0;  // written whole
    long long position = 0;
    const int track_bytes = track_blocks * opt_blocksize;
    const int tracks = (opt_fileblocks + track_blocks - 1) / track_blocks;
    CallSizes calls(fd, track_bytes, floppy_iosize(), CallSizes::kPage);
    for (int track = 0; track < tracks;) {
        const int first = track * track_blocks;
        const int count = calls.next(track, tracks - track);
        char* data = count > 1 ? calls.buffer() : buf1;
        fill_pattern_blocks(data, opt_filenum, first, count * track_blocks, opt_blocksize);
        const CallWrite w = write_call(fd, calls, data, track, count, track_bytes, first, &position,
                                       latency, failures);
        errors += w.slow;
        if (!w.failed) {
            blocks += w.done * track_blocks;
        } else if (failures.failed(first, first + track_blocks - 1, w.n, track_bytes, w.err)) {
            log_info("Write error on floppy, possible bad or missing floppy\n");
            log_write_reason(w.n, track_bytes, w.err);
        }
        track += w.done;
        if (w.done > 0 && check_stop()) break;
    }
    failures.done();
    errors += failures.errors();
    // A track the system took may still fail on its way to the diskette.
    int err = flush_medium(fd);
    if (err != 0) {
        errors++;
        log_info("Write error on floppy, possible bad or missing floppy\n");
        log_reason(err);
    }
    // The figure is this diskette's: taken before the system-wide sync.
    const int seconds = clock.seconds();
    const double exact = clock.exact();
    close(fd);
    sync();
    log_infof("%d blocks written, %d seconds, %4.2f Kb/sec\n", blocks, seconds,
              velk_rate_exact(blocks, 1, exact));
    latency.report();
    return errors;
}

// The verify pass: one error per mismatching or unreadable block (a failing read names its block,
// its reason on the line after, and the pass goes on); 1 when the block device cannot be opened.
int sumfile() {
    log_info("Summing Floppy\n");
    int fd = open_for_verify(opt_filepath, verify_rules);
    if (fd < 0) return 1;
    return verify_pass({.fd = fd,
                        .blocks = opt_fileblocks,
                        .blocksize = opt_blocksize,
                        .filenum = opt_filenum,
                        .expected = buf1,
                        .data = buf2,
                        .dump = opt_dump,
                        .iosize = floppy_iosize()},
                       verify_rules);
}

int do_floppy() {
    static int written = 0;
    opt_dump = 1;
    if (!written) {
        snprintf(opt_filepath, sizeof opt_filepath, "/dev/fd0135ds18");
        snprintf(opt_rawfilepath, sizeof opt_rawfilepath, "/dev/rfd0135ds18");
        opt_fileblocks = 1440;
        int result = makefile();
        written = 1;  // even after a failed write: later iterations read whatever is there
        // What was written is judged; a drive that could not be opened has nothing to judge.
        return raw_opened ? result + sumfile() : result;
    }
    if (config_gentle) {
        for (int i = 0; i < gentle_rest_seconds; i++) {
            velk_sleep(1);
            if (check_done() || check_stop()) return 0;
        }
    }
    if (check_done() || check_stop()) return 0;
    return sumfile();
}

int main(int argc, char** argv) {
    looping_main(argc, argv,
                 {
                     .name = "floppy",
                     .body = do_floppy,
                     .ignore_sigpipe = true,
                 });
}
