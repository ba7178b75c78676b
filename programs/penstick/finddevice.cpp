// The USB flash device search: candidates, sizing and the size classes.
#include "finddevice.h"

#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include "util.h"

// Walks the candidate paths, sizes each one and stops at the first whose size class is accepted.
// The path is copied into opt_filepath before sizing, so after a failed search it still names the
// last candidate tried, while opt_fileblocks and usb_announced_blocks change only on acceptance.
// Sizes start as 512-byte units and are halved to 1024-byte blocks for classing.
void (*finddevice_report)(const char* text) = log_info;
long long usb_announced_blocks = 0;

namespace {

// The library's large-device sizing stops here: 20,971,520 units of 512 bytes (10 GiB).
constexpr long long large_sizing_bound = 20971520;

// A short read counts as unreadable, so a partial unit at the end is never included in a size.
bool unit_reads(int fd, long long unit) {
    char probe[512];
    return pread(fd, probe, sizeof probe, static_cast<off_t>(unit) * 512) ==
           static_cast<ssize_t>(sizeof probe);
}

}  // namespace

UsbSizeClass usb_size_class(int blocks, bool search) {
    if (blocks <= 0) return USB_UNREADABLE;
    // Must come before the next test, which would also catch 1440.
    if (blocks == 1440) return USB_FLOPPY;
    if (blocks < 16000) return USB_TOO_SMALL;
    if (search && blocks > 10000000) return USB_TOO_LARGE;
    return USB_ACCEPTED;
}

long long announced_bytes(const char* path) {
    // O_NONBLOCK keeps the open from hanging on a path such as a FIFO without a writer.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    long long bytes = -1;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if (S_ISREG(st.st_mode)) bytes = st.st_size;
#ifdef __linux__
        unsigned long long size = 0;
        if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &size) == 0) {
            bytes = static_cast<long long>(size);
        }
#endif
    }
    close(fd);
    return bytes;
}

long long size_beyond_bound(const char* path, long long bound, long long announced) {
    int fd = osdep_opendevice(path);
    if (fd < 0) return bound;
    long long low = bound - 1;   // known to read
    long long high = announced;  // beyond the end
    if (unit_reads(fd, announced - 1)) low = announced - 1;
    // Invariant: low reads and high is taken as unreadable. If the last announced unit read, the
    // two are already adjacent and the loop is skipped.
    while (high > low + 1) {
        long long mid = low + (high - low) / 2;
        if (unit_reads(fd, mid)) {
            low = mid;
        } else {
            high = mid;
        }
    }
    close(fd);
    return low + 1;
}

UsbAmounts usb_amounts(long long good_blocks, long long announced_blocks) {
    bool gb = announced_blocks >= 1024LL * 1024;
    double per_unit = gb ? 1024.0 * 1024 : 1024.0;
    UsbAmounts a = {0, announced_blocks / per_unit, gb ? "GB" : "MB"};
    // Rounding down shows 1048575 good of 1048576 announced as 0.9 of 1.0 GB, not as a full 1.0.
    a.tested =
        good_blocks >= announced_blocks ? a.announced : floor(good_blocks / per_unit * 10) / 10;
    return a;
}

int finddevice() {
    const bool search = strcmp(config_usbdevice, "auto") == 0;
    const char* const* list = usb_candidates(config_usbdevice, velk_systag());
    for (int i = 0; i < usb_max_candidates && list[i] != nullptr; i++) {
        snprintf(opt_filepath, sizeof opt_filepath, "%s", list[i]);
        long long units = sizedevice(opt_filepath, 1);
        long long announced = announced_bytes(opt_filepath);
        // An unknown size of -1 divides to 0 and never passes this test. The search needs no
        // further sizing: the bound is 10485760 blocks, already above its limit of 10000000.
        if (!search && units == large_sizing_bound && announced / 512 > units) {
            units = size_beyond_bound(opt_filepath, units, announced / 512);
            char text[128];
            snprintf(text, sizeof text, "Sized beyond the bound: %lld half blocks, %.2f GB\n",
                     units, units / 2097152.0);
            finddevice_report(text);
        }
        // Clamped before the cast, since blocks are counted in an int.
        int blocks = static_cast<int>(units / 2 > INT_MAX ? INT_MAX : units / 2);
        switch (usb_size_class(blocks, search)) {
            case USB_UNREADABLE:
                break;
            case USB_FLOPPY:
                finddevice_report("Floppy device found\n");
                break;
            case USB_TOO_SMALL:
                finddevice_report("USB device too small, < 16 Mb, ignoring\n");
                break;
            case USB_TOO_LARGE:
                finddevice_report("USB device too large, > 10 Gb, possible hard drive, ignoring\n");
                break;
            case USB_ACCEPTED:
                opt_fileblocks = blocks;
                usb_announced_blocks = announced >= 0 ? announced / 1024 : blocks;
                return 0;
        }
    }
    return 1;
}
