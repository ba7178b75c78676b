// Opening, positioning and sizing block devices, on image files of chosen sizes. Sparse files
// make the big ones cheap: a probe of a hole reads zeros like any other data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "optical_devices.h"
#include "util.h"

namespace {

// Runs the device helpers against image files in a temporary directory and compares their results,
// log lines and number of reads with fixed tables. The fixture puts this no-op in place of the
// library's sleep, then writes a config and has parse_config accept it, which ties the log to that
// directory. The sizing and positioning tests make an image, hand its path to sizedevice or
// osdep_opendevice, and read the log or the device back. Two closing tests need no files: they
// check which device path and cdrecord option go with a platform.
unsigned no_sleep(unsigned) {
    return 0;
}

// Read system calls made by this process so far. Reading the counter is one read itself, which
// the kernel counts after it has produced the figures.
long read_calls() {
    // Gives -1 when the counter cannot be read or has no syscr field; the sizing test then skips
    // its probe count instead of failing.
    int fd = open("/proc/self/io", O_RDONLY);
    if (fd < 0) return -1;
    char text[1024];
    // One byte stays free for the terminator that strstr and atol depend on.
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* p = strstr(text, "syscr:");
    return p != nullptr ? atol(p + 6) : -1;
}

class BlockDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/velk-blockdev-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        velk_reset_state();
        velk_sleep = no_sleep;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before parse_config opens it.
        std::ofstream(dir_ + "/config") << "config:runtime:1 min\ntest:blockdev:Gentle\n";
        ASSERT_EQ(parse_config("blockdev", dir_.c_str()), 1);
    }

    void TearDown() override {
        velk_reset_state();
        // The hook outlives the fixture, so the real sleep goes back in before another test runs
        // in this process.
        velk_sleep = ::sleep;
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // An image of `units` readable 512-byte units, sparse.
    std::string image(long long units) {
        std::string path = dir_ + "/img" + std::to_string(units);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        // Growing the file by ftruncate writes no data. The product is computed in long long:
        // 21000000 units are 10752000000 bytes, far past an int.
        EXPECT_EQ(ftruncate(fd, units * 512), 0);
        close(fd);
        return path;
    }

    // The message texts of the log, behind their prefixes.
    std::vector<std::string> log_texts() {
        std::ifstream in(dir_ + "/blockdev.log");
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            // Cuts at the first separator, so a message that itself contains " : " stays whole
            // behind it.
            size_t at = line.find(" : ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 3));
        }
        return out;
    }

    std::string dir_;
};

TEST_F(BlockDevice, SizesImagesOfChosenSizes) {
    // The flag picks the search bound: 4096000 units are 2097152000 bytes, just under 2 GiB, and
    // 20971520 units are exactly 10 GiB. A larger image sizes as the bound itself, not as an
    // error.
    struct Case {
        long long units;
        int large;
        int expected;
    } cases[] = {
        {0, 0, 1},  // an empty drive that opens but reads nothing
        {1, 0, 1},
        {700, 0, 1},  // below 1000 units the search gives up
        {700, 1, 1},
        {999, 0, 999},  // where it happens to meet the size exactly
        {1000, 0, 1000},
        {1000, 1, 1000},
        {2880, 0, 2880},
        {1298000, 0, 1298000},
        {1298000, 1, 1298000},
        {4096000, 0, 4096000},
        {4096000, 1, 4096000},
        {5000000, 0, 4096000},  // the bound of the small-device search
        {5000000, 1, 5000000},
        {20971520, 1, 20971520},
        {21000000, 1, 20971520},  // the bound of the large-device search
    };
    for (const Case& c : cases) {
        std::string path = image(c.units);
        // Two back-to-back calls measure what the counter adds to itself. If the first gives N,
        // the second gives N + 1, so overhead is 1; the later difference around sizedevice holds
        // its probes plus that same 1, which is taken off again.
        long before = read_calls();
        long overhead = read_calls() - before;
        before = read_calls();
        int size = sizedevice(path.c_str(), c.large);
        long probes = read_calls() - before - overhead;
        EXPECT_EQ(size, c.expected) << c.units << " units, large " << c.large;
        if (c.units >= 1000 && before >= 0) {
            // The count depends on the bound, not on the image's size. It fits a search by
            // halving: 2^22 = 4194304 is the first power of two to cover 4096000, and 2^25 =
            // 33554432 the first to cover 20971520.
            EXPECT_EQ(probes, c.large ? 25 : 22) << c.units << " units, large " << c.large;
        }
        unlink(path.c_str());
    }
    EXPECT_EQ(log_error_count(), 0);
}

TEST_F(BlockDevice, LogsTheSizeInBothConventions) {
    // The conventions part at the step from k to Mb: 1298000 half blocks are 649000 k in both,
    // then 649000 / 1000 = 649 Mb against 649000 / 1024 = 633 Mb, fractions dropped.
    struct Case {
        long long units;
        const char* base10;
        const char* base16;
    } cases[] = {
        {2880, "base 10 size is 2880 half blocks, 1440 k, 1 Mb   0.00 Gb",
         "base 16 size is 2880 half blocks, 1440 k, 1 Mb   0.00 Gb"},
        {1298000, "base 10 size is 1298000 half blocks, 649000 k, 649 Mb   0.65 Gb",
         "base 16 size is 1298000 half blocks, 649000 k, 633 Mb   0.63 Gb"},
        {0, "base 10 size is 1 half blocks, 0 k, 0 Mb   0.00 Gb",
         "base 16 size is 1 half blocks, 0 k, 0 Mb   0.00 Gb"},
    };
    for (const Case& c : cases) {
        std::string path = image(c.units);
        // The log grows from case to case, so the lines of this call are found behind the count
        // taken before it.
        size_t first = log_texts().size();
        sizedevice(path.c_str(), 0);
        std::vector<std::string> lines = log_texts();
        ASSERT_EQ(lines.size(), first + 3);
        EXPECT_EQ(lines[first], "Sizing " + path);
        EXPECT_EQ(lines[first + 1], c.base10);
        EXPECT_EQ(lines[first + 2], c.base16);
    }
}

TEST_F(BlockDevice, MissingDeviceSizesAsZeroWithoutAnError) {
    std::string path = dir_ + "/no-such-device";
    for (int large : {0, 1}) {
        EXPECT_EQ(sizedevice(path.c_str(), large), 0);
    }
    std::vector<std::string> lines = log_texts();
    // Three lines for each of the two calls. The failure to open is logged as plain text, which is
    // why the error count stays 0.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Sizing " + path);
    EXPECT_EQ(lines[1], "Unable to open " + path);
    EXPECT_EQ(lines[2], "reason: No such file or directory");
    EXPECT_EQ(log_error_count(), 0);
    EXPECT_LT(osdep_opendevice(path.c_str()), 0);
}

TEST_F(BlockDevice, LargePositioningReachesBeyondTwoGibibytes) {
    std::string path = image(5000000);
    // Unit 4194304 starts at 4194304 * 512 = 2147483648 bytes, one more than a signed 32-bit
    // offset can hold; the unit before it is the last one below that limit.
    struct Mark {
        int unit;
        char text[16];
    } marks[] = {{4194303, "below 2 GiB"}, {4194304, "at 2 GiB"}, {4999999, "last unit"}};
    int wfd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(wfd, 0);
    for (const Mark& m : marks) {
        // The cast comes before the multiplication, which would overflow an int at the second
        // mark. The whole 16-byte array is written, zeros included, so what is read back is a
        // terminated string.
        ASSERT_EQ(pwrite(wfd, m.text, sizeof m.text, static_cast<off_t>(m.unit) * 512),
                  static_cast<ssize_t>(sizeof m.text));
    }
    close(wfd);

    int fd = osdep_opendevice(path.c_str());
    ASSERT_GE(fd, 0);
    for (const Mark& m : marks) {
        // Success returns the unit asked for, not a byte offset; the read that follows proves
        // where the descriptor really stands.
        ASSERT_EQ(osdep_seekblk(fd, m.unit, 1), m.unit);
        char got[16] = "";
        ASSERT_EQ(read(fd, got, sizeof got), static_cast<ssize_t>(sizeof got));
        EXPECT_STREQ(got, m.text);
    }
    // The 32-bit path reaches the last unit below 2 GiB and no further.
    ASSERT_EQ(osdep_seekblk(fd, 4194303, 0), 4194303);
    char got[16] = "";
    ASSERT_EQ(read(fd, got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_STREQ(got, "below 2 GiB");
    EXPECT_EQ(osdep_seekblk(fd, 4194304, 0), -1);
    EXPECT_EQ(osdep_seekblk(fd, 5000000, 0), -1);
    EXPECT_EQ(osdep_seekblk(fd, -1, 1), -1);
    close(fd);
}

TEST(OpticalDevices, ReadBackDeviceIsFixedPerRelease) {
    EXPECT_STREQ(optical_readback_device(PLATFORM_KORVANE), "/dev/cdrom/cdrom1");
    for (int platform : {PLATFORM_UNKNOWN, PLATFORM_PELMAR5, PLATFORM_PELMAR6}) {
        EXPECT_STREQ(optical_readback_device(platform), "/dev/cd0") << platform;
    }
}

TEST(OpticalDevices, BurnerDeviceOption) {
    // Just the exact word "auto" is looked up by platform, and of these platforms PLATFORM_PELMAR6
    // alone gets an option for it. Other values, the empty one and "Auto" included, follow "-dev="
    // unchanged.
    struct Case {
        const char* cddevice;
        int platform;
        const char* option;  // null: no option at all
    } cases[] = {
        {"auto", PLATFORM_PELMAR5, nullptr},
        {"auto", PLATFORM_KORVANE, nullptr},
        {"auto", PLATFORM_UNKNOWN, nullptr},
        {"auto", PLATFORM_PELMAR6, "-dev=1,0,0"},
        {"0,0,0", PLATFORM_PELMAR6, "-dev=0,0,0"},  // a bus address is taken as it stands
        {"0,0,0", PLATFORM_UNKNOWN, "-dev=0,0,0"},
        {"", PLATFORM_PELMAR5, "-dev="},  // no "config:cddevice:" line
        {"Auto", PLATFORM_PELMAR6, "-dev=Auto"},
        {"0,0,0;touch /tmp/x", PLATFORM_UNKNOWN, "-dev=0,0,0;touch /tmp/x"},
    };
    for (const Case& c : cases) {
        // The buffer starts non-empty so that the check for "" proves the function clears it when
        // there is no option.
        char out[1024] = "junk";
        int has = cdrecord_device_option(c.cddevice, c.platform, out, sizeof out);
        EXPECT_EQ(has, c.option != nullptr ? 1 : 0) << c.cddevice << " " << c.platform;
        EXPECT_STREQ(out, c.option != nullptr ? c.option : "") << c.cddevice << " " << c.platform;
    }
}

}  // namespace
