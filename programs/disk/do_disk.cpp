// The disk test's body: writes a pattern file into the test directory for about 30 seconds,
// forces it to disk, reads it back comparing every block, and removes it when all was well.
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

// The write pass: 0 when the file was created and written without a write error, else 1.
int makefile() {
    // The test directory may be shared: a stale file of this name (or a link someone planted
    // there) is removed, and the file is created new, so nothing is followed or overwritten.
    unlink(opt_filepath);
    int fd = open(opt_filepath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_infof("Unable to create %s\n", opt_filepath);
        return 1;
    }
    time_t start = time(nullptr);
    int blocks = 0;
    int result = 0;
    while (blocks < opt_fileblocks) {
        makeblock(buf1, opt_filenum, blocks, opt_blocksize);
        if (write(fd, buf1, opt_blocksize) != opt_blocksize) {
            log_info("Write error\n");
            result = 1;
            break;
        }
        blocks++;
        if (blocks % 1000 == 0) {
            if (elapsed_since(start) > 30) break;
            if (check_stop()) break;
        }
    }
    close(fd);
    sync();
    int elapsed = elapsed_since(start);
    log_infof("%d blocks written, %d seconds, %4.2f Mb/sec\n", blocks, elapsed,
              velk_rate(blocks, blockspermeg, elapsed));
    return result;
}

namespace {

// The file is read back whole: it ends where the write pass stopped, and must end there.
constexpr VerifyRules verify_rules = {
    .report = VerifyReport::log,
    .short_read = ShortRead::end_of_file,
    .checkpoint = {.every = 1000, .at = 999},  // after every 1000th block: the stop file only
    .unit = VerifyUnit::mb,
};

}  // namespace

// The verify pass: the number of mismatching blocks, plus one for a file longer than
// opt_fileblocks blocks; 1 when the file cannot be opened.
int sumfile() {
    int fd = open(opt_filepath, O_RDONLY);
    if (fd < 0) {
        log_infof("Unable to open %s\n", opt_filepath);
        return 1;
    }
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
