// The process count and benchmark choice of each iteration, and the figure of a benchmark.
#include "cpu_unit.h"
#include "driver.h"

const int cpu_passes[4] = {100000000, 2000000, 10000000, 10000000};
const int cpu_weight[4] = {15, 10, 10, 10};

// A test build sets this to 1 to see wrong results reported: every known result is then off.
#ifndef VELK_CPU_EXPECTED_SKEW
#define VELK_CPU_EXPECTED_SKEW 0
#endif

// After its passes: bench holds 1..5 + 100,000,000 and 6..10 - 100,000,000; fbench 1..5 +
// 10,000,000 and 6..10 - 10,000,000 (exact in doubles); benchm x = y = 30069, since x * y / y is
// x again; fbenchm x = y = 30069.1234, the double nearest to it, which x * y / y gives back
// exactly in IEEE arithmetic rounded to nearest (checked with exact fractions), pass after pass.
const unsigned long long cpu_expected[4] = {
    0xD3F6DD2B9E7D2E39ull + VELK_CPU_EXPECTED_SKEW,
    0x0000757500007575ull + VELK_CPU_EXPECTED_SKEW,
    0x4A71D62320000000ull + VELK_CPU_EXPECTED_SKEW,
    0xC40FC71F97262394ull + VELK_CPU_EXPECTED_SKEW,
};

const char* const cpu_loop_names[4] = {"integer add/subtract", "integer multiply/divide",
                                       "floating add/subtract", "floating multiply/divide"};

int cpu_process_count(int iteration, int gentle, int physical, int logical) {
    long long n = ((iteration - 1) % 5 == 0 || !gentle) ? static_cast<long long>(physical) + logical
                                                        : physical;
    if (gentle) n -= 1;
    if (n < 1) n = 1;
    // The child table has MAX_CHILDREN slots: a larger machine runs that many processes.
    if (n > MAX_CHILDREN) n = MAX_CHILDREN;
    return static_cast<int>(n);
}

int cpu_benchmark_of(int iteration) {
    return ((iteration - 1) % 4 + 4) % 4;
}

float cpu_figure(int count, int passes, int weight, int elapsed) {
    if (elapsed <= 0) return 0;
    float f = static_cast<float>(count);
    f = f * static_cast<float>(passes);
    f = f * static_cast<float>(weight);
    f = f / static_cast<float>(elapsed);
    f = f / 1000000.0f;
    return f;
}
