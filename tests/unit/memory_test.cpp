// The memory program unit: the area plan and its fit into the room the process has, the readers
// of the kernel's texts behind that room, the allocation, the scattered writes and the sweep.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "memory_room.h"
#include "memory_unit.h"

namespace {

TEST(MemoryPlan, HalfTheMemoryOfAnySize) {
    struct Case {
        double memsize;
        double logged;
        long long megabytes;
        unsigned long long area;
    } cases[] = {
        {536870912.0, 536870912.0, 512, 268435456ull},
        // Beyond 2 GB the machine's own figure, no 32-bit cap.
        {4294967296.0, 4294967296.0, 4096, 2147483648ull},
        {25273004032.0, 25273004032.0, 24102, 12636502016ull},
        {2199023255552.0 * 4, 2199023255552.0 * 4, 8388608, 4398046511104ull},
        {2147483647.0, 2147483647.0, 2047, 1073741823ull},
        {1048575.0, 1048575.0, 0, 524287ull},
        {2048.0, 2048.0, 0, 1024ull},  // one block
        {2047.0, 2047.0, 0, 1023ull},  // no whole block
        {0, 0, 0, 0},
        {-1.0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        MemoryPlan plan = memory_plan(c.memsize);
        EXPECT_EQ(plan.memsize, c.logged) << c.memsize;
        EXPECT_EQ(plan.megabytes, c.megabytes) << c.memsize;
        EXPECT_EQ(plan.area_size, c.area) << c.memsize;
    }
}

TEST(MemoryFit, SevenEighthsOfTheTightestRoomInWholeBlocks) {
    constexpr long long MB = 1048576;
    struct Case {
        unsigned long long area;
        MemoryRooms rooms;
        unsigned long long fitted;
        const char* by;
    } cases[] = {
        {12636502016ull, {}, 12636502016ull, nullptr},  // no bound at all
        {12636502016ull, {.available = 23 * 1024 * MB}, 12636502016ull, nullptr},
        {12636502016ull, {.available = 8 * 1024 * MB}, 7 * 1024 * MB, "the memory available now"},
        {12636502016ull,
         {.available = 8 * 1024 * MB, .cgroup = 512 * MB},
         448 * MB,
         "the cgroup memory limit"},
        {1u << 30, {.address_space = 700 * MB}, 700 * MB / 8 * 7, "the address space limit"},
        {1u << 30,
         {.address_space = 700 * MB, .data = 300 * MB},
         300 * MB / 8 * 7,
         "the data size limit"},
        // The tightest one wins, whatever its place.
        {1u << 30,
         {.available = 100 * MB, .cgroup = 900 * MB, .address_space = 800 * MB},
         100 * MB / 8 * 7,
         "the memory available now"},
        // A room that is not a whole number of blocks gives whole blocks.
        {1u << 30, {.cgroup = 1000001}, 874496, "the cgroup memory limit"},
        // No room at all, or less than a block.
        {1u << 30, {.cgroup = 0}, 0, "the cgroup memory limit"},
        {1u << 30, {.data = 1000}, 0, "the data size limit"},
        // An area that fits exactly is not held.
        {448 * MB, {.cgroup = 512 * MB}, 448 * MB, nullptr},
    };
    for (const Case& c : cases) {
        const char* by = "unset";
        EXPECT_EQ(memory_fit(c.area, c.rooms, &by), c.fitted) << c.area << " " << c.fitted;
        if (c.by == nullptr) {
            EXPECT_EQ(by, nullptr) << c.fitted;
        } else {
            ASSERT_NE(by, nullptr) << c.fitted;
            EXPECT_STREQ(by, c.by);
        }
    }
}

TEST(MemoryRoomText, AvailableMemoryAndProcessSize) {
    EXPECT_EQ(memory_meminfo_available("MemTotal:       24680668 kB\nMemFree:        19239864 kB\n"
                                       "MemAvailable:   23737020 kB\nBuffers: 44416 kB\n"),
              23737020LL * 1024);
    const char* no_value[] = {
        "MemTotal:       24680668 kB\n",  // a kernel before MemAvailable
        "MemAvailable:\n",
        "MemAvailable:   abc kB\n",
        "MemAvailable:   12 MB\n",
        "MemAvailableX:  12 kB\n",
        " MemAvailable:  12 kB\n",
        "MemAvailable:   99999999999999999999 kB\n",
        "",
    };
    for (const char* t : no_value) EXPECT_EQ(memory_meminfo_available(t), -1) << t;
    EXPECT_EQ(memory_meminfo_available(nullptr), -1);

    const char* status =
        "Name:\tmemory\nVmPeak:\t  12000 kB\nVmSize:\t   9876 kB\nVmData:\t    440 kB\n";
    EXPECT_EQ(memory_status_bytes(status, "VmSize"), 9876LL * 1024);
    EXPECT_EQ(memory_status_bytes(status, "VmData"), 440LL * 1024);
    EXPECT_EQ(memory_status_bytes(status, "VmRSS"), -1);
}

// mountinfo lines of a machine with both hierarchies, the memory controller on version 1.
const char* kHybridMounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
const char* kUnifiedMounts =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";

TEST(MemoryCgroupOf, FolderOfTheMemoryController) {
    struct Case {
        const char* cgroup;
        const char* mountinfo;
        const char* dir;
        const char* top;
        bool v1;
    } cases[] = {
        {"9:name=systemd:/\n4:memory:/process_api/f0b0\n3:cpuset:/\n0::/\n", kHybridMounts,
         "/sys/fs/cgroup/memory/process_api/f0b0", "/sys/fs/cgroup/memory", true},
        {"0::/user.slice/user-0.slice/session-3.scope\n", kUnifiedMounts,
         "/sys/fs/cgroup/user.slice/user-0.slice/session-3.scope", "/sys/fs/cgroup", false},
        {"0::/\n", kUnifiedMounts, "/sys/fs/cgroup", "/sys/fs/cgroup", false},
        // A controller list of several names.
        {"5:cpu,memory:/a/b\n", "40 1 0:40 / /cg/m\\040x rw - cgroup cgroup rw,cpu,memory\n",
         "/cg/m x/a/b", "/cg/m x", true},
        // A mount of a part of the hierarchy shows only the cgroups below its root.
        {"0::/lxc/box/inner\n", "30 22 0:26 /lxc/box /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup/inner", "/sys/fs/cgroup", false},
        {"0::/lxc/boxer\n", "30 22 0:26 /lxc/box /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "", "",
         false},
        // The memory line names a hierarchy that is not mounted: no cgroup, even with v2 mounted.
        {"4:memory:/x\n0::/\n", kUnifiedMounts, "", "", false},
        {"0::/\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "", "", false},  // not mounted
        {"", kUnifiedMounts, "", "", false},
        {"0::/a/../../etc\n", kUnifiedMounts, "", "", false},
        {"garbage\n::\n0:\n", kUnifiedMounts, "", "", false},
        {"0::/\n", "short line\n30 22 0:26 / /x rw - cgroup2\n", "", "", false},
    };
    for (const Case& c : cases) {
        MemoryCgroup cg = memory_cgroup_of(c.cgroup, c.mountinfo);
        EXPECT_EQ(cg.dir, c.dir) << c.cgroup;
        EXPECT_EQ(cg.top, c.top) << c.cgroup;
        if (!cg.dir.empty()) {
            EXPECT_EQ(cg.v1, c.v1) << c.cgroup;
        }
    }
}

class MemoryCgroupRoom : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velk-cgroup-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(top_); }
    void put(const std::string& rel, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(top_ + rel).parent_path());
        std::ofstream(top_ + rel) << text;
    }
    long long room(const std::string& rel, bool v1) {
        MemoryCgroup cg;
        cg.dir = top_ + rel;
        cg.top = top_;
        cg.v1 = v1;
        return memory_cgroup_room(cg);
    }
    std::string top_;
};

TEST_F(MemoryCgroupRoom, LeastRoomOfTheCgroupAndItsParents) {
    // Version 2: the top has no limit files; the parent is limited to 1 GB with 300 MB in use,
    // 100 MB of it page cache; the process's own cgroup to 2 GB.
    put("/memory.stat", "anon 1\n");
    put("/a/memory.max", "1073741824\n");
    put("/a/memory.high", "max\n");
    put("/a/memory.current", "314572800\n");
    put("/a/memory.stat", "anon 200\nactive_file 62914560\ninactive_file 41943040\nshmem 5\n");
    put("/a/b/memory.max", "2147483648\n");
    put("/a/b/memory.high", "max\n");
    put("/a/b/memory.current", "1000\n");
    EXPECT_EQ(room("/a/b", false), 1073741824LL - (314572800LL - 104857600LL));
    // memory.high below memory.max is the limit that counts.
    put("/a/b/memory.high", "500000000\n");
    EXPECT_EQ(room("/a/b", false), 500000000LL - 1000);
    // Unlimited everywhere.
    put("/c/memory.max", "max\n");
    put("/c/memory.high", "max\n");
    put("/c/memory.current", "12345\n");
    EXPECT_EQ(room("/c", false), -1);
    // Use beyond the limit leaves no room, not a negative one.
    put("/d/memory.max", "1000\n");
    put("/d/memory.current", "5000\n");
    EXPECT_EQ(room("/d", false), 0);
    // A cgroup folder that is gone.
    EXPECT_EQ(room("/gone", false), -1);
}

TEST_F(MemoryCgroupRoom, VersionOneLimitsAndUnlimited) {
    put("/memory.limit_in_bytes", "9223372036854771712\n");
    put("/memory.usage_in_bytes", "5111808\n");
    put("/p/memory.limit_in_bytes", "9223372036854771712\n");
    put("/p/memory.usage_in_bytes", "5111808\n");
    EXPECT_EQ(room("/p", true), -1);
    put("/p/q/memory.limit_in_bytes", "268435456\n");
    put("/p/q/memory.usage_in_bytes", "20000000\n");
    put("/p/q/memory.stat",
        "cache 1\nactive_file 7\ntotal_active_file 4000000\n"
        "total_inactive_file 1000000\n");
    EXPECT_EQ(room("/p/q", true), 268435456LL - 15000000);
}

// An allocator that refuses every size above a limit and records what it was asked for.
std::vector<size_t> tried;
size_t alloc_limit = 0;
char arena[4096];
void* limited_alloc(size_t size) {
    tried.push_back(size);
    return size <= alloc_limit ? arena : nullptr;
}

TEST(MemoryAllocate, ShrinksByOneMegabyteUntilItFits) {
    tried.clear();
    alloc_limit = 600u * 1048576u;
    size_t size = 1073741823u;
    EXPECT_EQ(memory_allocate(&size, limited_alloc), arena);
    size_t expected = 1073741823u - 424u * 1048576u;  // the first size below 600 MB
    EXPECT_EQ(size, expected);
    ASSERT_EQ(tried.size(), 425u);
    for (size_t k = 0; k < tried.size(); k++) EXPECT_EQ(tried[k], 1073741823u - k * 1048576u);
}

TEST(MemoryAllocate, StopsAtOneBlockInsteadOfWrappingBelowZero) {
    struct Case {
        size_t start;
        size_t limit;
        std::vector<size_t> tries;
        size_t got;
    } cases[] = {
        {3u * 1048576u + 5u, 0, {3145733, 2097157, 1048581, 1024}, 0},
        {1048576u + 1024u, 0, {1049600, 1024}, 0},
        {1048576u + 1023u, 0, {1049599, 1024}, 0},
        {1024u, 0, {1024}, 0},
        {1023u, 4096, {}, 0},  // below one block: nothing to try
        {0u, 4096, {}, 0},
        {3u * 1048576u, 1024, {3145728, 2097152, 1048576, 1024}, 1024},
    };
    for (const Case& c : cases) {
        tried.clear();
        alloc_limit = c.limit;
        size_t size = c.start;
        char* area = memory_allocate(&size, limited_alloc);
        EXPECT_EQ(area, c.got ? arena : nullptr) << c.start;
        EXPECT_EQ(size, c.got) << c.start;
        EXPECT_EQ(tried, c.tries) << c.start;
    }
}

TEST(MemoryWrites, IndexesCoverTheWholeArea) {
    // Two 15-bit draws make one 30-bit number, so every block can be chosen: a number made of
    // the first draw shifted by 16 bits would never set bit 15 and leave half of a 262144-block
    // area (and a third of a 1048575-block one) unwritten.
    struct Case {
        int blocks, draws;
    } cases[] = {{1, 1000}, {7, 1000}, {262144, 2000000}, {1048575, 6000000}};
    for (const Case& c : cases) {
        std::vector<unsigned char> hit(c.blocks, 0);
        int distinct = 0;
        for (int k = 0; k < c.draws; k++) {
            long long b = memory_draw_block(c.blocks);
            ASSERT_GE(b, 0);
            ASSERT_LT(b, c.blocks);
            if (!hit[b]) distinct++;
            hit[b] = 1;
        }
        EXPECT_GE(distinct, 0.99 * c.blocks) << c.blocks;
    }
}

TEST(MemoryWrites, AreasBeyondOneTebibyteTakeAThirdDraw) {
    // Up to 2^30 blocks two draws per block, as ever; one block more and a third draw joins in,
    // so the blocks above 2^30 are drawn too, about as often as their share of the area.
    struct Case {
        long long blocks;
        int draws_per_block;
    } cases[] = {{1, 2}, {1LL << 30, 2}, {(1LL << 30) + 1, 3}, {3LL << 30, 3}, {1LL << 40, 3}};
    for (const Case& c : cases) {
        srand(7);
        memory_draw_block(c.blocks);
        int next = rand();
        srand(7);
        for (int k = 0; k < c.draws_per_block; k++) rand();
        EXPECT_EQ(rand(), next) << c.blocks;
    }
    constexpr long long blocks = 3LL << 30;
    int above = 0;
    long long highest = 0;
    for (int k = 0; k < 30000; k++) {
        long long b = memory_draw_block(blocks);
        ASSERT_GE(b, 0);
        ASSERT_LT(b, blocks);
        if (b >= 1LL << 30) above++;
        highest = std::max(highest, b);
    }
    EXPECT_GT(above, 30000 * 0.6);
    EXPECT_GT(highest, blocks - blocks / 100);
}

TEST(MemoryWrites, TheDrawsFollowTheUnseededSequence) {
    // Every run draws the same sequence: the one of a generator seeded with 1.
    srand(1);
    std::vector<long long> first;
    for (int k = 0; k < 5; k++) first.push_back(memory_draw_block(1048575));
    srand(1);
    int d1 = rand() & 0x7FFF;
    int d2 = rand() & 0x7FFF;
    EXPECT_EQ(first[0], (d1 * 32768 + d2) % 1048575);
    srand(1);
    for (int k = 0; k < 5; k++) EXPECT_EQ(memory_draw_block(1048575), first[k]);
    // The write loop draws the same blocks.
    constexpr int blocks = 4093;
    srand(1);
    std::vector<long long> drawn;
    for (int k = 0; k < 5; k++) drawn.push_back(memory_draw_block(blocks));
    srand(1);
    std::vector<char> area(static_cast<size_t>(blocks) * MEMORY_BLOCK, 0);
    memory_scatter(area.data(), blocks, 5);
    int written = 0;
    for (int b = 0; b < blocks; b++) written += area[b * MEMORY_BLOCK] == 'A';
    EXPECT_EQ(written, 5);
    for (long long b : drawn) EXPECT_EQ(area[b * MEMORY_BLOCK], 'A') << b;
}

// A filled area of whole blocks and a tail, and the wrong bytes a sweep reports.
struct Wrong {
    size_t position;
    unsigned held, expected;
    bool operator==(const Wrong&) const = default;
};
void record(void* context, size_t position, unsigned char held, unsigned char expected) {
    static_cast<std::vector<Wrong>*>(context)->push_back({position, held, expected});
}
std::vector<Wrong> sweep(const std::vector<char>& area, size_t begin = 0, size_t end = 0) {
    std::vector<Wrong> out;
    long long n = memory_sweep(area.data(), begin, end ? end : area.size(), record, &out);
    EXPECT_EQ(n, static_cast<long long>(out.size()));
    return out;
}

TEST(MemorySweep, ASoundAreaHoldsItsFillAndTheWrittenBytes) {
    constexpr int blocks = 64;
    std::vector<char> area(blocks * MEMORY_BLOCK + 517);
    memory_fill(area.data(), area.size());
    for (size_t p = 0; p < area.size(); p++)
        ASSERT_EQ(static_cast<unsigned char>(area[p]), memory_fill_byte(p)) << p;
    EXPECT_EQ(sweep(area), std::vector<Wrong>{});
    memory_scatter(area.data(), blocks, 5000);
    int written = 0;
    for (int b = 0; b < blocks; b++) written += area[b * MEMORY_BLOCK] == 'A';
    EXPECT_GT(written, blocks / 2);
    EXPECT_EQ(sweep(area), std::vector<Wrong>{});
    // The written byte is allowed at the first byte of a block only, the tail's one included.
    area[blocks * MEMORY_BLOCK] = 'A';
    EXPECT_EQ(sweep(area), std::vector<Wrong>{});
}

TEST(MemorySweep, ReportsExactlyTheBytesThatChanged) {
    constexpr int blocks = 40;
    const size_t size = blocks * MEMORY_BLOCK + 300;
    struct Case {
        const char* what;
        std::vector<std::pair<size_t, int>> changes;  // position, value (-1: flip bit 3)
    } cases[] = {
        {"one bit in the middle of a block", {{17 * 1024 + 517, -1}}},
        {"first and last byte of the area", {{0, 0x55}, {size - 1, -1}}},
        {"the written value where it may not stand",
         {{5 * 1024 + 1, 0x41}, {6 * 1024 + 1023, 0x41}}},
        {"the first byte of a block, neither fill nor written", {{9 * 1024, -1}}},
        {"every byte of one word",
         {{3 * 1024 + 64, -1},
          {3 * 1024 + 65, -1},
          {3 * 1024 + 66, -1},
          {3 * 1024 + 67, -1},
          {3 * 1024 + 68, -1},
          {3 * 1024 + 69, -1},
          {3 * 1024 + 70, -1},
          {3 * 1024 + 71, -1}}},
        {"last byte of one word and first of the next", {{2 * 1024 + 7, -1}, {2 * 1024 + 8, -1}}},
        {"the tail", {{blocks * 1024 + 1, -1}, {blocks * 1024 + 299, 0}}},
    };
    for (const Case& c : cases) {
        std::vector<char> area(size);
        memory_fill(area.data(), size);
        std::vector<Wrong> want;
        for (auto [pos, value] : c.changes) {
            unsigned char before = memory_fill_byte(pos);
            unsigned char after = value < 0 ? before ^ 0x08 : static_cast<unsigned char>(value);
            if (after == before || (pos % MEMORY_BLOCK == 0 && after == 0x41)) after ^= 0x80;
            area[pos] = static_cast<char>(after);
            want.push_back({pos, after, before});
        }
        EXPECT_EQ(sweep(area), want) << c.what;
    }
}

TEST(MemorySweep, ABlockCopiedOverAnotherIsFound) {
    // A cell that answers for another address shows the other address's contents: the fill
    // depends on the position, so a block copied over another is wrong nearly everywhere.
    constexpr int blocks = 16;
    std::vector<char> area(blocks * MEMORY_BLOCK);
    memory_fill(area.data(), area.size());
    memcpy(&area[9 * MEMORY_BLOCK], &area[4 * MEMORY_BLOCK], MEMORY_BLOCK);
    std::vector<Wrong> wrong = sweep(area);
    EXPECT_GE(wrong.size(), 1000u);
    for (const Wrong& w : wrong) {
        EXPECT_EQ(w.position / MEMORY_BLOCK, 9u);
        EXPECT_EQ(w.held, memory_fill_byte(w.position - 5 * MEMORY_BLOCK));
    }
}

TEST(MemorySweep, PartsOfTheAreaAddUpToTheWhole) {
    // The program sweeps in steps and looks at the stop file in between.
    constexpr int blocks = 32;
    std::vector<char> area(blocks * MEMORY_BLOCK + 100);
    memory_fill(area.data(), area.size());
    for (size_t pos : {0ul, 1024ul + 3, 8192ul + 1023, 15ul * 1024 + 9, area.size() - 50})
        area[pos] ^= 0x10;
    std::vector<Wrong> whole = sweep(area);
    ASSERT_EQ(whole.size(), 5u);
    std::vector<Wrong> parts;
    for (size_t from = 0; from < area.size(); from += 8 * MEMORY_BLOCK) {
        for (const Wrong& w : sweep(area, from, std::min(area.size(), from + 8 * MEMORY_BLOCK)))
            parts.push_back(w);
    }
    EXPECT_EQ(parts, whole);
    EXPECT_EQ(sweep(area, 2048, 2048), std::vector<Wrong>{});
}

}  // namespace
