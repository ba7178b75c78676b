// The USB device search's candidate lists and size classes. The programs' tests run the search
// itself on image files; the list of the release that uses /dev/fd1 and /dev/fd0 can only be
// reached here, since this machine is not that release.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "finddevice.h"
#include "util.h"

// The search writes the chosen device into its program's globals; the unit tests link no
// program, so they bring their own (weak, should another unit also define them).
__attribute__((weak)) char opt_filepath[1024];
__attribute__((weak)) int opt_fileblocks;

namespace {

std::vector<std::string> listed(const char* configured, int platform) {
    std::vector<std::string> out;
    const char* const* list = usb_candidates(configured, platform);
    for (int i = 0; i < usb_max_candidates && list[i] != nullptr; i++) out.push_back(list[i]);
    return out;
}

TEST(UsbCandidates, AutoSearchesTheListOfTheRelease) {
    const std::vector<std::string> dsk = {"/dev/dsk/c2b0t0d0p0", "/dev/dsk/c3b0t0d0p0",
                                          "/dev/dsk/c4b0t0d0p0"};
    EXPECT_EQ(listed("auto", PLATFORM_PELMAR5), (std::vector<std::string>{"/dev/fd1", "/dev/fd0"}));
    EXPECT_EQ(listed("auto", PLATFORM_UNKNOWN), dsk);
    EXPECT_EQ(listed("auto", PLATFORM_KORVANE), dsk);
    EXPECT_EQ(listed("auto", PLATFORM_PELMAR6), dsk);
}

TEST(UsbCandidates, AnyOtherValueIsTheOnePath) {
    for (const char* value : {"/dev/dsk/c5b0t0d0p0", "Auto", "auto ", "", "AUTO"}) {
        EXPECT_EQ(listed(value, PLATFORM_PELMAR5), std::vector<std::string>{value}) << value;
        EXPECT_EQ(listed(value, PLATFORM_UNKNOWN), std::vector<std::string>{value}) << value;
    }
}

TEST(UsbSizeClass, Boundaries) {
    struct Case {
        int blocks;
        UsbSizeClass searched, named;  // found by the "auto" search, named by its path
    } cases[] = {
        {0, USB_UNREADABLE, USB_UNREADABLE},
        {1, USB_TOO_SMALL, USB_TOO_SMALL},
        {1439, USB_TOO_SMALL, USB_TOO_SMALL},
        {1440, USB_FLOPPY, USB_FLOPPY},
        {1441, USB_TOO_SMALL, USB_TOO_SMALL},
        {15999, USB_TOO_SMALL, USB_TOO_SMALL},
        {16000, USB_ACCEPTED, USB_ACCEPTED},
        {2048000, USB_ACCEPTED, USB_ACCEPTED},
        {10000000, USB_ACCEPTED, USB_ACCEPTED},
        // A hard disk is kept from the search, never from a device named on purpose.
        {10000001, USB_TOO_LARGE, USB_ACCEPTED},
        {16777216, USB_TOO_LARGE, USB_ACCEPTED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usb_size_class(c.blocks, true), c.searched) << c.blocks;
        EXPECT_EQ(usb_size_class(c.blocks, false), c.named) << c.blocks;
    }
}

// "tested X of Y": the unit follows the announced size, the tested figure never rounds up.
TEST(UsbAmounts, TestedAndAnnounced) {
    struct Case {
        long long good, announced;
        const char* text;
    } cases[] = {
        {16LL << 20, 16LL << 20, "tested 16.0 of 16.0 GB"},  // a 16 GiB stick, whole
        {2048000, 16LL << 20, "tested 1.9 of 16.0 GB"},      // what the small sizing reached
        {65536, 262144, "tested 64.0 of 256.0 MB"},          // the 64 MiB of a fake stick
        {0, 262144, "tested 0.0 of 256.0 MB"},               // its block 0 already wrong
        {16000, 16000, "tested 15.6 of 15.6 MB"},            // the smallest stick taken
        {15999, 16000, "tested 15.6 of 15.6 MB"},            // one block short, rounded down
        {1048575, 1048576, "tested 0.9 of 1.0 GB"},          // never rounded up to the whole
        {15623, 15625, "tested 15.2 of 15.3 MB"},
    };
    for (const Case& c : cases) {
        UsbAmounts a = usb_amounts(c.good, c.announced);
        char text[64];
        snprintf(text, sizeof text, "tested %.1f of %.1f %s", a.tested, a.announced, a.unit);
        EXPECT_STREQ(text, c.text) << c.good << " of " << c.announced;
    }
}

}  // namespace
