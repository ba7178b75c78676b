// The rules of the cpu program unit: the process count and benchmark per iteration, the figure,
// and the known results of the four loops.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cpu_unit.h"
#include "driver.h"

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

}  // namespace
