// The USB device search's candidate lists and size classes. The programs' tests run the search
// itself on image files; the list of the release that uses /dev/fd1 and /dev/fd0 can only be
// reached here, since this machine is not that release.
#include <gtest/gtest.h>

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
        UsbSizeClass want;
    } cases[] = {
        {0, USB_UNREADABLE},      {1, USB_TOO_SMALL},        {1439, USB_TOO_SMALL},
        {1440, USB_FLOPPY},       {1441, USB_TOO_SMALL},     {8192, USB_TOO_SMALL},
        {15999, USB_TOO_SMALL},   {16000, USB_ACCEPTED},     {2048000, USB_ACCEPTED},
        {10000000, USB_ACCEPTED}, {10000001, USB_TOO_LARGE},
    };
    for (const Case& c : cases) EXPECT_EQ(usb_size_class(c.blocks), c.want) << c.blocks;
}

}  // namespace
