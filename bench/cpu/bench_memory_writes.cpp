// The memory test's write loop against a bare loop of the same two rand calls and one store, and
// against the loop as it was before areas of more than 2^30 blocks were provided for.
//
// All write one byte into a random 1024-byte block of the same area, so all meet the same cache
// and TLB misses; the bare loop finds its block with a mask over a power-of-two block count, the
// test's loop divides by its block count and looks at the clock and the stop file after every
// 1001 writes, as the test does. The goals: the test's loop costs at most 1.5 times the bare
// loop, and its rate is within 10% of the previous loop's.
// Run: build/bench/bench_memory_writes --benchmark_repetitions=5
//      --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "memory_unit.h"
#include "util.h"

namespace {

constexpr int WRITES = 1001 * 100;

std::vector<char>& area_of(int blocks) {
    static std::vector<char> area;
    if (area.size() < static_cast<size_t>(blocks) * MEMORY_BLOCK) {
        area.assign(static_cast<size_t>(blocks) * MEMORY_BLOCK, 0);
    }
    return area;
}

// The loop before: the block count in an int, and always the two draws and a 32-bit division.
void previous_scatter(char* area, long long block_count, int writes) {
    int blocks = static_cast<int>(block_count);
    for (int k = 0; k < writes; k++) {
        int d1 = rand() & 0x7FFF;
        int d2 = rand() & 0x7FFF;
        int r = (d1 << 15) | d2;
        if (r < 0) r = -r;
        area[static_cast<size_t>(r % blocks) * MEMORY_BLOCK] = 0x41;
    }
}

// Batches of 1001 scattered writes, each followed by the run-control checks, as the test does.
template <void (*scatter)(char*, long long, int)>
void batched(benchmark::State& state) {
    int blocks = static_cast<int>(state.range(0));
    char* area = area_of(blocks).data();
    for (auto _ : state) {
        for (int batch = 0; batch < WRITES / 1001; batch++) {
            scatter(area, blocks, 1001);
            benchmark::DoNotOptimize(check_done());
            benchmark::DoNotOptimize(check_stop());
            benchmark::DoNotOptimize(time(nullptr));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * WRITES);
}

void test_loop(benchmark::State& state) {
    batched<memory_scatter>(state);
}

void previous_loop(benchmark::State& state) {
    batched<previous_scatter>(state);
}

// The bare loop: two draws and one store into a block of the same area.
void bare_loop(benchmark::State& state) {
    int blocks = static_cast<int>(state.range(0));
    unsigned mask = 1;
    while (mask * 2 <= static_cast<unsigned>(blocks)) mask *= 2;
    mask -= 1;
    char* area = area_of(blocks).data();
    for (auto _ : state) {
        for (int k = 0; k < WRITES; k++) {
            int d1 = rand() & 0x7FFF;
            int d2 = rand() & 0x7FFF;
            area[static_cast<size_t>(((d1 << 15) | d2) & mask) * MEMORY_BLOCK] = 0x41;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * WRITES);
}

}  // namespace

// 64 blocks stay in the cache (the loop's own cost); 262144 blocks are a 256 MB area, 1048575
// a 1 GB one (1 KB less): most writes miss the caches there.
BENCHMARK(test_loop)->Arg(64)->Arg(262144)->Arg(1048575);
BENCHMARK(previous_loop)->Arg(64)->Arg(262144)->Arg(1048575);
BENCHMARK(bare_loop)->Arg(64)->Arg(262144)->Arg(1048576);
BENCHMARK_MAIN();
