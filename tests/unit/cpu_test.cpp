// The rules of the cpu and memory program units: the cpu test's process count and benchmark per
// iteration and its figure, and the memory test's area plan, allocation and scattered writes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cpu_unit.h"
#include "driver.h"
#include "memory_unit.h"

namespace {

TEST(CpuRules, ProcessCountPerIteration) {
    constexpr int G = 1, H = 0;
    struct Case {
        int physical, logical, gentle;
        std::vector<int> counts;  // for iterations 1, 2, 3, ...
    } cases[] = {
        {1, 0, G, {1, 1, 1, 1, 1, 1}},  // one processor: always in process
        {1, 0, H, {1, 1, 1}},
        {2, 2, G, {3, 1, 1, 1, 1, 3, 1, 1, 1, 1, 3}},  // all but one every fifth iteration
        {2, 0, H, {2, 2, 2, 2, 2, 2}},
        {2, 2, H, {4, 4, 4, 4, 4, 4}},
        {15, 0, G, {14, 14, 14, 14, 14, 14}},
        {15, 0, H, {15, 15}},
        {4, 4, G, {7, 3, 3, 3, 3, 7}},
        {0, 0, G, {1, 1, 1, 1, 1, 1}},  // no processors found: at least one process
        {0, 0, H, {1, 1}},
        {0, 3, G, {2, 1, 1, 1, 1, 2}},
        // The child table has 128 slots: never more processes than that.
        {100, 100, H, {128, 128}},
        {100, 100, G, {128, 99, 99, 99, 99, 128}},
        {129, 0, G, {128, 128}},
        {130, 5, H, {128}},
        {128, 1, G, {128, 127}},
        {2147483647, 2147483647, H, {128}},
        {2147483647, 2147483647, G, {128, 128}},
    };
    for (const Case& c : cases) {
        for (size_t i = 0; i < c.counts.size(); i++) {
            int iteration = static_cast<int>(i) + 1;
            EXPECT_EQ(cpu_process_count(iteration, c.gentle, c.physical, c.logical), c.counts[i])
                << "P=" << c.physical << " L=" << c.logical << (c.gentle ? " gentle" : " hard")
                << " iteration " << iteration;
        }
    }
}

TEST(CpuRules, BenchmarkPerIteration) {
    struct Case {
        int iteration, benchmark;
    } cases[] = {
        {1, CPU_ADDSUB},  {2, CPU_MULDIV},   {3, CPU_FADDSUB}, {4, CPU_FMULDIV},  {5, CPU_ADDSUB},
        {8, CPU_FMULDIV}, {20, CPU_FMULDIV}, {21, CPU_ADDSUB}, {99, CPU_FADDSUB},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cpu_benchmark_of(c.iteration), c.benchmark) << c.iteration;
}

TEST(CpuRules, PatternRepeatsEveryTwentyIterations) {
    for (int i = 1; i <= 40; i++) {
        EXPECT_EQ(cpu_benchmark_of(i + 20), cpu_benchmark_of(i));
        EXPECT_EQ(cpu_process_count(i + 20, 1, 4, 4), cpu_process_count(i, 1, 4, 4));
    }
}

std::string figure_text(int count, int benchmark, int elapsed) {
    char out[64];
    snprintf(out, sizeof out, "%7.2f",
             static_cast<double>(
                 cpu_figure(count, cpu_passes[benchmark], cpu_weight[benchmark], elapsed)));
    return out;
}

TEST(CpuFigure, MillionsPerSecondInSinglePrecision) {
    // 30 calls of the add/sub loop in 61 seconds.
    EXPECT_EQ(figure_text(30, CPU_ADDSUB, 61), " 737.70");
    EXPECT_EQ(figure_text(1, CPU_MULDIV, 1), "  20.00");
    EXPECT_EQ(figure_text(100, CPU_FADDSUB, 60), " 166.67");
    // Each step is rounded to single precision: 85 calls in 67 seconds print 1902.98, where a
    // computation in double precision would print 1902.99.
    EXPECT_EQ(figure_text(85, CPU_ADDSUB, 67), "1902.98");
    EXPECT_EQ(figure_text(91, CPU_ADDSUB, 61), "2237.71");
    float f = 1000.0f;
    f = f * 100000000.0f;
    f = f * 15.0f;
    f = f / 61.0f;
    f = f / 1000000.0f;
    EXPECT_EQ(cpu_figure(1000, 100000000, 15, 61), f);
    // A benchmark that ended within its first second has no rate.
    EXPECT_EQ(figure_text(3, CPU_ADDSUB, 0), "   0.00");
}

// The result a loop should give after n passes, worked out from what its variables then hold,
// without running it: ten ints or doubles starting at 1..10, the first five counted up by n and
// the others down; benchm's x = y = 30069 and fbenchm's x = y = 30069.1234 stay as they are.
unsigned long long fold(const std::vector<unsigned long long>& values) {
    unsigned long long r = 0;
    for (unsigned long long v : values) r = r * 1000003 + v;
    return r;
}
unsigned long long bits(double d) {
    unsigned long long b;
    memcpy(&b, &d, sizeof b);
    return b;
}
unsigned long long worked_out(int benchmark, int n) {
    int passes = n > 0 ? n : 0;
    std::vector<unsigned long long> v;
    switch (benchmark) {
        case CPU_ADDSUB:
            for (int k = 1; k <= 10; k++)
                v.push_back(static_cast<unsigned>(k <= 5 ? k + passes : k - passes));
            return fold(v);
        case CPU_MULDIV:
            return 30069ull << 32 | 30069ull;
        case CPU_FADDSUB:
            for (int k = 1; k <= 10; k++)
                v.push_back(bits(k <= 5 ? static_cast<double>(k) + passes
                                        : static_cast<double>(k) - passes));
            return fold(v);
        default:
            return fold({bits(30069.1234), bits(30069.1234)});
    }
}

unsigned long long (*const loop_of[4])(int) = {bench, benchm, fbench, fbenchm};

TEST(CpuLoops, GiveTheirKnownResultForAnyPassCount) {
    for (int n : {-5, 0, 1, 2, 1000}) {
        for (int b = 0; b < 4; b++) EXPECT_EQ(loop_of[b](n), worked_out(b, n)) << b << " " << n;
    }
}

TEST(CpuLoops, TheKnownResultsAreThoseOfTheTestsPassCounts) {
    // The constants the program checks against, proved from the rules and then given by the
    // loops themselves on this machine, for the pass counts the program uses.
    for (int b = 0; b < 4; b++) {
        EXPECT_EQ(cpu_expected[b], worked_out(b, cpu_passes[b])) << cpu_loop_names[b];
        EXPECT_EQ(loop_of[b](cpu_passes[b]), cpu_expected[b]) << cpu_loop_names[b];
    }
}

TEST(MemoryPlan, HalfTheMemoryCappedBelowTwoGigabytes) {
    struct Case {
        double memsize;
        double logged;
        int megabytes;
        unsigned area;
    } cases[] = {
        {536870912.0, 536870912.0, 512, 268435456u},
        {4294967296.0, 2147483647.0, 2047, 1073741823u},
        {2147483648.0, 2147483647.0, 2047, 1073741823u},
        {2147483647.0, 2147483647.0, 2047, 1073741823u},
        {1048575.0, 1048575.0, 0, 524287u},
        {2048.0, 2048.0, 0, 1024u},  // one block
        {2047.0, 2047.0, 0, 1023u},  // no whole block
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
    unsigned size = 1073741823u;
    EXPECT_EQ(memory_allocate(&size, limited_alloc), arena);
    unsigned expected = 1073741823u - 424u * 1048576u;  // the first size below 600 MB
    EXPECT_EQ(size, expected);
    ASSERT_EQ(tried.size(), 425u);
    for (size_t k = 0; k < tried.size(); k++) EXPECT_EQ(tried[k], 1073741823u - k * 1048576u);
}

TEST(MemoryAllocate, StopsAtOneBlockInsteadOfWrappingBelowZero) {
    struct Case {
        unsigned start;
        size_t limit;
        std::vector<size_t> tries;
        unsigned got;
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
        unsigned size = c.start;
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
            int b = memory_draw_block(c.blocks);
            ASSERT_GE(b, 0);
            ASSERT_LT(b, c.blocks);
            if (!hit[b]) distinct++;
            hit[b] = 1;
        }
        EXPECT_GE(distinct, 0.99 * c.blocks) << c.blocks;
    }
}

TEST(MemoryWrites, OneByteAtTheStartOfEachChosenBlock) {
    constexpr int blocks = 16;
    std::vector<char> area(blocks * MEMORY_BLOCK, 0);
    memory_scatter(area.data(), blocks, 5000);
    for (int b = 0; b < blocks; b++) {
        EXPECT_EQ(area[b * MEMORY_BLOCK], 'A') << b;
        for (int i = 1; i < MEMORY_BLOCK; i++)
            ASSERT_EQ(area[b * MEMORY_BLOCK + i], 0) << b << ":" << i;
    }
}

TEST(MemoryWrites, TheDrawsFollowTheUnseededSequence) {
    // Every run draws the same sequence: the one of a generator seeded with 1.
    srand(1);
    std::vector<int> first;
    for (int k = 0; k < 5; k++) first.push_back(memory_draw_block(1048575));
    srand(1);
    int d1 = rand() & 0x7FFF;
    int d2 = rand() & 0x7FFF;
    EXPECT_EQ(first[0], (d1 * 32768 + d2) % 1048575);
    srand(1);
    for (int k = 0; k < 5; k++) EXPECT_EQ(memory_draw_block(1048575), first[k]);
}

}  // namespace
