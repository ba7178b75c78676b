// The cpu test's four loops, which now return a result that the test checks, against the loops
// as they were before, which returned nothing: the passes per second must stay the same within
// the noise, since the check happens after the passes and the passes are unchanged.
//
// The previous loops are kept here as they were, compiled with the same flags as the test's own
// (no sanitizer). Each benchmark runs one call of the loop with the test's pass count.
// Run: build/bench/bench_cpu_loops --benchmark_repetitions=5
//      --benchmark_enable_random_interleaving=true (items_per_second: passes per second).
#include <benchmark/benchmark.h>

#include "cpu_unit.h"

namespace previous {

__attribute__((noinline)) void bench(int n) {
    volatile int v[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (; n > 0; n--) {
        v[0] = v[0] + 1;
        v[1] = v[1] + 1;
        v[2] = v[2] + 1;
        v[3] = v[3] + 1;
        v[4] = v[4] + 1;
        v[5] = v[5] - 1;
        v[6] = v[6] - 1;
        v[7] = v[7] - 1;
        v[8] = v[8] - 1;
        v[9] = v[9] - 1;
    }
}

__attribute__((noinline)) void benchm(int n) {
    int x = 30069;
    int y = 30069;
    asm volatile("" : "+r"(y));
    for (; n > 0; n--) {
        x = x * y;
        asm volatile("" : "+r"(x));
        x = x / y;
        asm volatile("" : "+r"(x));
        x = x * y;
        asm volatile("" : "+r"(x));
        x = x / y;
        asm volatile("" : "+r"(x));
        x = x * y;
        asm volatile("" : "+r"(x));
        x = x / y;
        asm volatile("" : "+r"(x));
        x = x * y;
        asm volatile("" : "+r"(x));
        x = x / y;
        asm volatile("" : "+r"(x));
    }
}

__attribute__((noinline)) void fbench(int n) {
    volatile double f[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (; n > 0; n--) {
        f[0] = f[0] + 1.0;
        f[1] = f[1] + 1.0;
        f[2] = f[2] + 1.0;
        f[3] = f[3] + 1.0;
        f[4] = f[4] + 1.0;
        f[5] = f[5] - 1.0;
        f[6] = f[6] - 1.0;
        f[7] = f[7] - 1.0;
        f[8] = f[8] - 1.0;
        f[9] = f[9] - 1.0;
    }
}

__attribute__((noinline)) void fbenchm(int n) {
    volatile double x = 30069.1234;
    volatile double y = 30069.1234;
    for (; n > 0; n--) {
        x = x * y;
        x = x / y;
        x = x * y;
        x = x / y;
        x = x * y;
        x = x / y;
        x = x * y;
        x = x / y;
    }
}

}  // namespace previous

namespace {

void (*const previous_loops[4])(int) = {previous::bench, previous::benchm, previous::fbench,
                                        previous::fbenchm};
unsigned long long (*const checked_loops[4])(int) = {bench, benchm, fbench, fbenchm};

// The test's call: the loop, then the check of its result.
void checked(benchmark::State& state) {
    int b = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (checked_loops[b](cpu_passes[b]) != cpu_expected[b]) state.SkipWithError("wrong result");
    }
    state.SetItemsProcessed(state.iterations() * cpu_passes[b]);
    state.SetLabel(cpu_loop_names[b]);
}

void before(benchmark::State& state) {
    int b = static_cast<int>(state.range(0));
    for (auto _ : state) previous_loops[b](cpu_passes[b]);
    state.SetItemsProcessed(state.iterations() * cpu_passes[b]);
    state.SetLabel(cpu_loop_names[b]);
}

}  // namespace

BENCHMARK(checked)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(before)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
