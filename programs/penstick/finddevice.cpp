// The USB flash device search: candidates, sizing and the size classes.
#include "finddevice.h"

#include <stdio.h>
#include <string.h>

#include "util.h"

void (*finddevice_report)(const char* text) = log_info;

namespace {

const char* const pelmar5_candidates[] = {"/dev/fd1", "/dev/fd0", nullptr};
const char* const default_candidates[] = {"/dev/dsk/c2b0t0d0p0", "/dev/dsk/c3b0t0d0p0",
                                          "/dev/dsk/c4b0t0d0p0", nullptr};
const char* configured_candidate[] = {nullptr, nullptr};

}  // namespace

const char* const* usb_candidates(const char* configured, int platform) {
    if (strcmp(configured, "auto") != 0) {
        configured_candidate[0] = configured;
        return configured_candidate;
    }
    return platform == PLATFORM_PELMAR5 ? pelmar5_candidates : default_candidates;
}

UsbSizeClass usb_size_class(int blocks) {
    if (blocks <= 0) return USB_UNREADABLE;
    if (blocks == 1440) return USB_FLOPPY;
    if (blocks < 16000) return USB_TOO_SMALL;
    if (blocks > 10000000) return USB_TOO_LARGE;
    return USB_ACCEPTED;
}

int finddevice() {
    const char* const* list = usb_candidates(config_usbdevice, velk_systag());
    for (int i = 0; i < usb_max_candidates && list[i] != nullptr; i++) {
        snprintf(opt_filepath, sizeof opt_filepath, "%s", list[i]);
        int blocks = sizedevice(opt_filepath, 0) / 2;
        switch (usb_size_class(blocks)) {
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
                return 0;
        }
    }
    return 1;
}
