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

// How the writing ended when it did not end well: what the failing call returned, and its errno.
struct WriteFailure {
    long written = 0;
    int error = 0;
};

// Writes pattern blocks until more than 30 seconds have passed since `start` (or a stop request,
// or opt_fileblocks blocks), counting them in *blocks, and pushes them to the disk. False after a
// write or the push failed.
bool write_blocks(int fd, time_t start, int* blocks, WriteFailure* failure) {
    while (*blocks < opt_fileblocks) {
        makeblock(buf1, opt_filenum, *blocks, opt_blocksize);
        ssize_t n = write(fd, buf1, opt_blocksize);
        if (n != opt_blocksize) {
            *failure = {n, errno};
            return false;
        }
        ++*blocks;
        if (*blocks % 1000 == 0) {
            if (elapsed_since(start) > 30) break;
            if (check_stop()) break;
        }
    }
    // A write the system took may still fail on its way to the disk.
    int err = flush_medium(fd);
    if (err != 0) {
        *failure = {-1, err};
        return false;
    }
    return true;
}

}  // namespace

// The write pass: 0 when the file was created and written without a write error, else 1. A file
// that could not be written whole is removed at once: nothing in it is worth a look, and a full
// disk must not stay full (the log needs room for the lines that say so).
int makefile() {
    // The test directory may be shared: a stale file of this name (or a link someone planted
    // there) is removed, and the file is created new, so nothing is followed or overwritten.
    unlink(opt_filepath);
    int fd = open(opt_filepath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        log_infof("Unable to create %s\n", opt_filepath);
        log_reason(err);
        return 1;
    }
    time_t start = time(nullptr);
    int blocks = 0;
    WriteFailure failure;
    const bool written = write_blocks(fd, start, &blocks, &failure);
    close(fd);
    if (!written) {
        unlink(opt_filepath);
        log_info("Write error\n");
        log_write_reason(failure.written, opt_blocksize, failure.error);
    }
    sync();
    int elapsed = elapsed_since(start);
    log_infof("%d blocks written, %d seconds, %4.2f Mb/sec\n", blocks, elapsed,
              velk_rate(blocks, blockspermeg, elapsed));
    return written ? 0 : 1;
}

// The verify pass: the number of mismatching blocks, plus one for a read that fails (which ends
// the pass) or a file longer than opt_fileblocks blocks; 1 when the file cannot be opened.
int sumfile() {
    // The file this process has just written; a link put in its place meanwhile is not read.
    int fd = open_for_verify(opt_filepath, verify_rules, O_NOFOLLOW);
    if (fd < 0) return 1;
    return verify_pass({.fd = fd,
                        .blocks = opt_fileblocks,
                        .blocksize = opt_blocksize,
                        .filenum = opt_filenum,
                        .expected = buf1,
                        .data = buf2,
                        .dump = opt_dump},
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
    if (result == 0) result = sumfile();
    if (result == 0) {
        unlink(opt_filepath);
        sync();
    }
    return result;
}
