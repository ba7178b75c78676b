// The USB flash read test: finds the stick once per run, then in every iteration reads it from
// its first block to the size found and compares every block with the pattern of file number 0,
// as penwriter left it. It never writes to the device.
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "driver.h"
#include "finddevice.h"

int opt_blocksize = 1024;
int opt_fileblocks = 0;
int opt_dump = 1;
char opt_filepath[1024];
int opt_filenum = 0;
int blockspermeg = 0;
char buf1[1025];
char buf2[1025];

namespace {

constexpr int poll_blocks = 1024;  // run time and stop file are consulted this often

}  // namespace

// One pass over the device: one error per mismatching block, and one for a read that fails or
// ends before the size found (a stick that cannot be read back whole has not passed); 1 when the
// device cannot be opened.
int sumfile() {
    log_infof("Summing Flash Memory Device %s\n", opt_filepath);
    int fd = open(opt_filepath, O_RDONLY);
    if (fd < 0) {
        log_infof("Unable to open %s\n", opt_filepath);
        return 1;
    }
    int errors = 0;
    time_t start = time(nullptr);
    int blocks = 0;
    while (blocks < opt_fileblocks) {
        const int block = blocks;
        makeblock(buf1, opt_filenum, block, opt_blocksize);
        if (read(fd, buf2, opt_blocksize) <= 0) {
            log_infof("ERROR: read error on block %d\n", block);
            errors++;
            break;
        }
        if (memcmp(buf1, buf2, opt_blocksize) != 0) {
            log_block_mismatch(block, buf2, opt_blocksize, opt_dump);
            errors++;
            if (check_errormax(errors)) {
                blocks++;
                break;
            }
        }
        blocks++;
        if (block % poll_blocks == 0 && (check_done() || check_stop())) break;
    }
    close(fd);
    int elapsed = elapsed_since(start);
    log_infof("%d blocks summed, %d seconds, %4.2f Mb/sec\n", blocks, elapsed,
              velk_rate(blocks, blockspermeg, elapsed));
    return errors;
}

int do_penstick() {
    static int found = 0;
    blockspermeg = 1048576 / opt_blocksize;
    opt_dump = 1;
    if (!found) {
        if (finddevice() != 0) {
            log_info("No valid USB devices found\n");
            sighup();
        }
        found = 1;
    }
    return sumfile();
}

int main(int argc, char** argv) {
    looping_main(argc, argv,
                 {
                     .name = "penstick",
                     .body = do_penstick,
                     .ignore_sigpipe = true,
                 });
}
