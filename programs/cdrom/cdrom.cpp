// The CD/DVD read test: reads the whole disc in the drive, block by block, in every iteration.
//
// Pattern mode (config:cdpattern non-zero): the disc holds the standard test blocks of file 0,
// 649,000 of them on a CD or 4,500,000 on a DVD, and every block read is compared with the block
// makeblock builds. Checksum mode (the default): any disc of at least 300,000 blocks; the first
// pass records a checksum per block, later passes compare against it. The body always runs in
// the test process, so the checksums and the remembered disc size last for the whole run. Both
// modes read through the library's verify pass; how a block is judged is this program's own.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "driver.h"
#include "optical_devices.h"

int opt_blocksize = 1024;
int opt_fileblocks = 649000;
int opt_dump = 0;
char opt_filepath[1024];
int opt_filenum = 0;
int blockspermeg = 0;
char buf1[1025];  // the block read, and a spare byte for the terminator of a dump
char buf2[1025];  // the expected pattern block, and room for makeblock's terminator

namespace {

constexpr int kMinimumBlocks = 300000;
constexpr int kPatternCdBlocks = 649000;
constexpr int kPatternDvdBlocks = 4500000;

// Checksum mode: the recorded checksum of each block, kept for the whole run; -1 for a block no
// pass has read yet (one that could not be read is recorded by the first pass that reads it).
int32_t* sums = nullptr;
int sums_capacity = 0;
int lastsize = 0;  // the disc size in blocks of the passes before; 0 before the first

// Makes room for `blocks` checksums, keeping those recorded. A table that cannot be had ends
// the run: without it no block could be judged.
void size_checksum_table(int blocks) {
    if (blocks <= sums_capacity) return;
    void* grown = realloc(sums, static_cast<size_t>(blocks) * sizeof(int32_t));
    if (grown == nullptr) {
        log_infof("Unable to allocate the checksum table for %d blocks, aborting\n", blocks);
        sighup();
    }
    sums = static_cast<int32_t*>(grown);
    for (int b = sums_capacity; b < blocks; b++) sums[b] = -1;
    sums_capacity = blocks;
}

// Every block of the disc must read back whole; run time and stop file are consulted every 1024
// blocks. In pattern mode a block must be the standard test block of its number; in checksum
// mode judge_checksum judges it.
constexpr VerifyRules verify_rules = {
    .report = VerifyReport::log,
    .short_read = ShortRead::read_error_on_part,
    .read_error = "Read error on CDROM, block %d\n",
    .read_failure = ReadFailure::read_error_and_reason,
    .checkpoint = {.every = 1024, .at = 0, .runtime = true},
    .unit = VerifyUnit::mb,
    .mismatch = "ERROR Block %d not match\n",
};

// Checksum mode: a block with a recorded checksum must still have it; the first pass to reach a
// block records its checksum and judges nothing.
bool judge_checksum(int block, const char* data, int len, bool quiet) {
    int sum = sumr(0, reinterpret_cast<const unsigned char*>(data), len);
    if (sums[block] < 0) {
        sums[block] = sum;
        return false;
    }
    if (sum == sums[block]) return false;
    if (quiet) return true;
    log_infof("ERROR: Block %d not match, sum expected %d sum obtained: %d\n", block, sums[block],
              sum);
    return true;
}

}  // namespace

// One pass over the disc: the number of mismatching blocks, plus one for a read that falls
// short; 1 when the device cannot be opened. Media that cannot be used end the run.
int sumfile() {
    opt_fileblocks = sizedevice(opt_filepath, 1) / 2;
    if (opt_fileblocks < kMinimumBlocks) {
        log_info("Media too small, please use a CD/DVD with at least 300 Mb of data, aborting\n");
        sighup();
    }
    if (config_cdpattern) {
        opt_dump = 1;
        if (opt_fileblocks >= kPatternDvdBlocks) {
            opt_fileblocks = kPatternDvdBlocks;
        } else if (opt_fileblocks >= kPatternCdBlocks) {
            opt_fileblocks = kPatternCdBlocks;
        } else {
            log_infof("CD size not right for test pattern CD, got %d blocks\n", opt_fileblocks);
            sighup();
        }
        if (opt_fileblocks == kPatternCdBlocks) {
            log_info("detected test pattern CD 649 Mb\n");
        } else {
            log_info("detected test pattern DVD 4.5 Gb\n");
        }
    }

    if (lastsize == 0) {
        lastsize = opt_fileblocks;
        if (!config_cdpattern) size_checksum_table(opt_fileblocks);
    } else if (opt_fileblocks > lastsize) {
        log_error("CD/DVD sized larger than previous, check the media, using larger size\n", 1);
        if (!config_cdpattern) size_checksum_table(opt_fileblocks);
        lastsize = opt_fileblocks;
    } else if (opt_fileblocks < lastsize) {
        log_error("CD/DVD sized smaller than previous, check the media, ignoring smaller size\n",
                  1);
        opt_fileblocks = lastsize;
    }

    log_info("Summing CD/DVD\n");
    int fd = open_for_verify(opt_filepath, verify_rules);
    if (fd < 0) return 1;

    return verify_pass({.fd = fd,
                        .blocks = opt_fileblocks,
                        .blocksize = opt_blocksize,
                        .filenum = opt_filenum,
                        .expected = buf2,
                        .data = buf1,
                        .dump = opt_dump,
                        .judge = config_cdpattern ? nullptr : judge_checksum,
                        .iosize = config_iosize},
                       verify_rules);
}

int do_cdrom() {
    blockspermeg = 1048576 / opt_blocksize;
    snprintf(opt_filepath, sizeof opt_filepath, "%s", optical_readback_device(velk_systag()));
    opt_dump = 1;
    return sumfile();
}

int main(int argc, char** argv) {
    looping_main(argc, argv,
                 {
                     .name = "cdrom",
                     .body = do_cdrom,
                     .hard_children = 0,
                 });
}
