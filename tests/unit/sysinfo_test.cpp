// System information: the platform code, the readers of the releases' command output, and the
// Linux answers from /proc/meminfo and the CPU topology.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "util.h"

namespace {

// The version matters only for DRELM_SV: text that begins with 5 gives PLATFORM_PELMAR5, and the
// other versions tried, even an empty one or a 5 behind a space, give PLATFORM_PELMAR6. Korvane
// gets its code whatever the version says.
TEST(PlatformCode, FromSystemNameAndVersion) {
    struct Case {
        const char *sysname, *version;
        int code;
    } cases[] = {
        {"DRELM_SV", "5.1.2", PLATFORM_PELMAR5},
        {"DRELM_SV", "5", PLATFORM_PELMAR5},
        {"DRELM_SV", "6.1.2", PLATFORM_PELMAR6},
        {"DRELM_SV", "", PLATFORM_PELMAR6},  // an empty version is not a 5
        {"DRELM_SV", " 5", PLATFORM_PELMAR6},
        {"Korvane", "7.1", PLATFORM_KORVANE},
        {"Korvane", "", PLATFORM_KORVANE},
        {"Korvane", "5.0", PLATFORM_KORVANE},
        {"drelm_sv", "5.1.2", PLATFORM_UNKNOWN},  // names match byte for byte
        {"DRELM_SVR4", "5.1.2", PLATFORM_UNKNOWN},
        {"Linux", "#1 SMP", PLATFORM_UNKNOWN},
        {"", "", PLATFORM_UNKNOWN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(velk_platform_code(c.sysname, c.version), c.code)
            << c.sysname << "/" << c.version;
    }
}

// Holds on a Linux host, whose system name falls under PLATFORM_UNKNOWN in the table above.
TEST(PlatformCode, ThisMachineIsNoRelease) {
    EXPECT_EQ(velk_systag(), PLATFORM_UNKNOWN);
    EXPECT_EQ(velk_osversion(), velk_osversion());  // kept, the same text every time
}

// Zero stands for "no usable size", so a caller cannot tell an empty output from a negative or
// malformed one. Plain decimals with a fraction or exponent are taken (12.5e3 is 12500), while
// hex, inf, nan and 1e999, which is too large for a double, all give 0.
TEST(MemsizeOutput, FirstWordOfTheFirstLine) {
    struct Case {
        const char* output;
        double bytes;
    } cases[] = {
        {"   536870912 bytes of memory\n", 536870912.0},
        {"536870912", 536870912.0},
        {"536870912\n1073741824\n", 536870912.0},  // only the first line counts
        {"  2147483648.5 b\n", 2147483648.5},
        {"12.5e3 bytes\n", 12500.0},
        {"-1\n", 0},
        {"  -536870912 bytes\n", 0},
        {"no number here\n", 0},
        {"\n536870912\n", 0},
        {"", 0},
        {"0x20000000\n", 0},  // decimal text only
        {"inf\n", 0},
        {"nan\n", 0},
        {"1e999\n", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(velk_parse_memsize(c.output), c.bytes) << '"' << c.output << '"';
    }
}

// The one-CPU sentence overrides every numbered line, before it or after it: with Physical CPU 4
// ahead and 8 behind, the answer is still 1 and 0.
TEST(HwCpuOutput, PhysicalAndLogicalCounts) {
    struct Case {
        const char* output;
        int physical, logical;
    } cases[] = {
        {"Physical CPU: 1  Logical CPU: 1\n"
         "Physical CPU: 1  Logical CPU: 2\n"
         "Physical CPU: 2  Logical CPU: 1\n"
         "Physical CPU: 2  Logical CPU: 2\n",
         2, 2},
        {"Physical CPU: 1\nLogical CPU: 2\nPhysical CPU: 2\nLogical CPU: 2\n", 2, 2},
        {"Physical CPU: 3\nPhysical CPU: 1\n", 3, 0},  // the highest number, not the last
        {"Physical CPU:      7\n", 7, 0},
        {"Logical CPU: 22\nLogical CPU: 1\n", 0, 0},  // only a 2 counts
        {"There is one CPU on this system\n", 1, 0},
        {"There is one CPU on this system\nPhysical CPU: 4  Logical CPU: 2\n", 1, 0},
        {"Physical CPU: 4\nThere is one CPU on this system\nPhysical CPU: 8\n", 1, 0},
        {"CPU 0 is a processor\n", 0, 0},
        {"", 0, 0},
        {"Physical CPU: 99999999999999\n", 2147483647, 0},  // held to an int
    };
    for (const Case& c : cases) {
        // Both start at -1, which no case expects, so a result of 0 proves that the parser wrote
        // it even for empty output.
        int physical = -1, logical = -1;
        velk_parse_hwcpu(c.output, &physical, &logical);
        EXPECT_EQ(physical, c.physical) << c.output;
        EXPECT_EQ(logical, c.logical) << c.output;
    }
}

TEST(HwCpuOutput, LongLinesArriveInPieces) {
    // A line longer than 1023 characters is read in pieces; each piece is examined on its own.
    std::string output(1500, 'x');
    // The first piece takes 1023 of the x's; the second holds the other 477 and the whole phrase,
    // so the number is found. A phrase cut by the boundary would be complete in neither piece.
    output += " Physical CPU: 5\n";
    int physical = 0, logical = 0;
    velk_parse_hwcpu(output.c_str(), &physical, &logical);
    EXPECT_EQ(physical, 5);
}

// The count follows the reads and not what the lines say: a bare newline is one processor, and the
// line of 1501 characters, newline included, is two.
TEST(PsrinfoOutput, OneProcessorPerLineRead) {
    struct Case {
        std::string output;
        int count;
    } cases[] = {
        {"0\ton-line   since 01/01/2006 10:00:00\n1\ton-line   since 01/01/2006 10:00:00\n"
         "2\ton-line   since 01/01/2006 10:00:00\n3\ton-line   since 01/01/2006 10:00:00\n",
         4},
        {"0\ton-line\n1\ton-line", 2},  // a last line without its newline counts too
        {"\n", 1},
        {"", 0},
        {std::string(1500, 'x') + "\n", 2},  // two reads
    };
    for (const Case& c : cases)
        EXPECT_EQ(velk_parse_psrinfo(c.output.c_str()), c.count) << c.output;
}

// The label has to start its line, though not the first line of the text; a space before it gives
// 0. With kB the number is multiplied by 1024, so 24680696 kB is 25273032704 bytes.
TEST(Meminfo, MemTotalInBytes) {
    struct Case {
        const char* text;
        double bytes;
    } cases[] = {
        {"MemTotal:       24680696 kB\nMemFree:        24426848 kB\n", 24680696.0 * 1024},
        {"MemFree:         1000 kB\nMemTotal:        2048 kB\n", 2048.0 * 1024},
        {"MemTotal: 1 kB\n", 1024},
        {"MemTotal: 4096\n", 4096},  // no unit: bytes
        {"MemTotal: 0 kB\n", 0},
        {"MemTotal: kB\n", 0},
        {"MemTotal: -5 kB\n", 0},
        {"MemFree: 1000 kB\n", 0},
        {" MemTotal: 1000 kB\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(velk_parse_meminfo(c.text), c.bytes) << c.text;
}

// The count is of distinct CPUs below the maximum: 0,0,1 gives 2, and 12-40 with room for 16 gives
// CPUs 12 to 15, which is 4. An empty list is valid and counts 0; a malformed or descending one
// gives -1.
TEST(Cpulist, MarksAndCounts) {
    struct Case {
        const char* text;
        int count;
        const char* marked;  // the marks of CPUs 0..15 as 0/1, for the lists that parse
    } cases[] = {
        {"0-14\n", 15, "1111111111111110"},
        {"0-3,8,10-11\n", 7, "1111000010110000"},
        {"5", 1, "0000010000000000"},
        {"0,0,1", 2, "1100000000000000"},
        {"12-40\n", 4, "0000000000001111"},  // CPUs from max on are not marked
        {"", 0, "0000000000000000"},
        {"\n", 0, "0000000000000000"},
        {"3-1", -1, nullptr},
        {"0-", -1, nullptr},
        {"a", -1, nullptr},
        {"1;2", -1, nullptr},
        {"-1", -1, nullptr},
    };
    for (const Case& c : cases) {
        unsigned char marks[16];
        // Filled with 7 so that a mark the parser fails to clear shows up as a 7 in the text
        // compared below.
        memset(marks, 7, sizeof marks);
        EXPECT_EQ(velk_parse_cpulist(c.text, marks, 16), c.count) << c.text;
        // After a -1 the contents of the marks are left open, so nothing may be relied on there.
        if (c.marked == nullptr) continue;
        std::string got;
        for (unsigned char m : marks) got += static_cast<char>('0' + m);
        EXPECT_EQ(got, c.marked) << c.text;
    }
}

// A CPU topology folder laid out like /sys/devices/system/cpu, in a temporary folder.
class FakeTopology : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/velk-topology-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& rel, const std::string& text) {
        std::string path = dir_ + "/" + rel;
        // Creates each parent in turn, starting behind the temporary folder: for
        // cpu0/topology/thread_siblings_list it makes cpu0, then cpu0/topology. The result of
        // mkdir is ignored because a parent may exist from an earlier call; a real failure
        // surfaces when the file is opened.
        for (size_t slash = path.find('/', dir_.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            mkdir(path.substr(0, slash).c_str(), 0755);
        }
        FILE* f = fopen(path.c_str(), "w");
        // A failed ASSERT leaves only this helper; the calling test carries on with the failure
        // recorded.
        ASSERT_NE(f, nullptr) << path;
        fputs(text.c_str(), f);
        fclose(f);
    }
    void siblings(int cpu, const std::string& list) {
        write("cpu" + std::to_string(cpu) + "/topology/thread_siblings_list", list + "\n");
    }
    void count(int* physical, int* logical) {
        velk_kernel_cpucount(dir_.c_str(), physical, logical);
    }
    std::string dir_;
};

// CPUs c and c+4 share a core. The logical count is the threads beyond the first of each core, so
// 8 online CPUs split into 4 and 4, not 4 and 8.
TEST_F(FakeTopology, TwoThreadsPerCore) {
    write("online", "0-7\n");
    for (int c = 0; c < 8; c++)
        siblings(c, std::to_string(c % 4) + "," + std::to_string(c % 4 + 4));
    int physical = 0, logical = 0;
    count(&physical, &logical);
    EXPECT_EQ(physical, 4);
    EXPECT_EQ(logical, 4);
}

TEST_F(FakeTopology, OfflineThreadsAndCoresAreNotCounted) {
    write("online", "0-2,5-7\n");  // cpu3 (a whole core's first thread) and cpu4 are off
    // The lists still name CPUs that are off, so they have to be checked against the online list.
    // The six online CPUs form the cores {0}, {1,5}, {2,6} and {7}: four cores and two further
    // threads.
    siblings(0, "0,4");
    siblings(1, "1,5");
    siblings(2, "2,6");
    siblings(5, "1,5");
    siblings(6, "2,6");
    siblings(7, "3,7");  // cpu7 is the only online thread of its core: a core of its own
    int physical = 0, logical = 0;
    count(&physical, &logical);
    EXPECT_EQ(physical, 4);
    EXPECT_EQ(logical, 2);
}

TEST_F(FakeTopology, WithoutSiblingListsEveryProcessorIsACore) {
    write("online", "0-199\n");
    int physical = 0, logical = 0;
    count(&physical, &logical);
    EXPECT_EQ(physical, 200);
    EXPECT_EQ(logical, 0);
}

// An unreadable online list is treated like an absent one. The expected number comes from the real
// machine, while the fake folder has no sibling lists, hence no further threads.
TEST_F(FakeTopology, WithoutAnOnlineListTheKernelsProcessorCountIsUsed) {
    int physical = 0, logical = 0;
    count(&physical, &logical);
    EXPECT_EQ(physical, sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(logical, 0);
    write("online", "garbage\n");
    count(&physical, &logical);
    EXPECT_EQ(physical, sysconf(_SC_NPROCESSORS_ONLN));
}

TEST(LinuxAnswers, ThisMachine) {
    int physical = -1, logical = -1;
    EXPECT_EQ(velk_cpucount(&physical, &logical), 0);
    EXPECT_GE(physical, 1);
    EXPECT_GE(logical, 0);
    // Each online processor is counted exactly once, either as a core or as a further thread.
    EXPECT_EQ(physical + logical, sysconf(_SC_NPROCESSORS_ONLN));

    double bytes = velk_memsize();
    // Pages times page size is an independent estimate of the memory, so the answer need only lie
    // within 10 percent of it.
    double expected = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    EXPECT_GT(bytes, 0.9 * expected);
    EXPECT_LT(bytes, 1.1 * expected);
    EXPECT_EQ(velk_memsize(), bytes);  // kept for the life of the process
}

}  // namespace
