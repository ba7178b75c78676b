// Opening and positioning block devices, and sizing a medium by reading it.
#include "blockdev.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include "log.h"
#include "state.h"

#ifndef O_LARGEFILE
#define O_LARGEFILE 0
#endif

using velk_internal::line_buffer;

int osdep_opendevice(const char* path) {
    return open(path, O_RDONLY | O_LARGEFILE);
}

int osdep_seekblk(int fd, int block, int large) {
    off_t want;
    if (large) {
        want = static_cast<off_t>(static_cast<int64_t>(block) * 512);
    } else {
        // The small-device path computes the offset in 32 bits: a unit at 2 GiB or beyond wraps
        // negative and the positioning fails, as it does on the 32-bit systems.
        want = static_cast<off_t>(static_cast<int32_t>(static_cast<uint32_t>(block) * 512u));
    }
    off_t got = lseek(fd, want, SEEK_SET);
    return (got == want && got >= 0) ? block : -1;
}

int sizedevice(const char* path, int large) {
    log_infof("Sizing %s\n", path);
    int fd = large ? osdep_opendevice(path) : open(path, O_RDONLY);
    if (fd < 0) {
        int err = errno;
        log_infof("Unable to open %s\n", path);
        log_reason(err);
        return 0;
    }
    int low = 0;                            // unit 0 is taken as readable
    int high = large ? 20971520 : 4096000;  // taken as beyond the end
    for (;;) {
        int mid = low + (high - low) / 2;
        bool readable = osdep_seekblk(fd, mid, large) == mid && read(fd, line_buffer, 512) == 512;
        if (readable) {
            low = mid;
        } else {
            high = mid;
        }
        if (high == low + 1) break;
        if (high < 1000) {
            low = 0;
            break;
        }
    }
    close(fd);
    unsigned size = static_cast<unsigned>(low) + 1;
    log_infof("base 10 size is %u half blocks, %u k, %u Mb %6.2f Gb\n", size, size / 2, size / 2000,
              size / 2000000.0);
    log_infof("base 16 size is %u half blocks, %u k, %u Mb %6.2f Gb\n", size, size / 2, size / 2048,
              size / 2048000.0);
    return static_cast<int>(size);
}
