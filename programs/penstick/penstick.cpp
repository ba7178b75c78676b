// The USB flash read test: finds the stick once per run, then in every iteration reads it from
// its first block to the size found and compares every block with the pattern of file number 0,
// as penwriter left it. It never writes to the device.
#include <errno.h>
#include <fcntl.h>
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

// The stick must read back to the size found; a read that fails names its block and the
// system's reason. Run time and stop file are consulted every 1024 blocks.
constexpr VerifyRules verify_rules = {
    .report = VerifyReport::log,
    .short_read = ShortRead::read_error,
    .read_error = "ERROR: read error on block %d\n",
    .checkpoint = {.every = 1024, .at = 0, .runtime = true},
    .unit = VerifyUnit::mb,
};

// How much of the stick the pass verified, against what the kernel announces. A stick that
// ended before the size it announces (a read met its end early, or the stick was sized smaller
// than it announces) says so: "only X of Y readable", X being what read back as the right data;
// that is an error of its own when the pass found none. Bad or unreadable blocks, a stop, the run
// time or the error maximum are not an early end: the pass's own lines say what they were.
int report_coverage(const VerifyTally& tally, int errors) {
    UsbAmounts a = usb_amounts(tally.good, usb_announced_blocks);
    log_infof("tested %.1f of %.1f %s\n", a.tested, a.announced, a.unit);
    const bool ended_early =
        tally.end == PassEnd::end_of_data ||
        (tally.end == PassEnd::end_of_medium && tally.cover < usb_announced_blocks);
    if (!ended_early) return 0;
    log_infof("ERROR: only %.1f of %.1f %s readable\n", a.tested, a.announced, a.unit);
    return errors == 0 ? 1 : 0;
}

}  // namespace

// One pass over the device: one error per mismatching or unreadable block, one for a read that
// ends before the size found (a stick that cannot be read back whole has not passed), and one
// when the stick ended before its announced size without either; 1 when the device cannot be
// opened.
int sumfile() {
    log_infof("Summing Flash Memory Device %s\n", opt_filepath);
    int fd = open_for_verify(opt_filepath, verify_rules, 0, config_direct != 0);
    if (fd < 0) return 1;
    VerifyTally tally;
    int errors = verify_pass({.fd = fd,
                              .blocks = opt_fileblocks,
                              .blocksize = opt_blocksize,
                              .filenum = opt_filenum,
                              .expected = buf1,
                              .data = buf2,
                              .dump = opt_dump,
                              .tally = &tally,
                              .iosize = config_iosize},
                             verify_rules);
    return errors + report_coverage(tally, errors);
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
