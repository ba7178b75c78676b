// makeblock and sumr beside their anchors: a 1024-byte memcpy, and a plain byte loop.
#include <benchmark/benchmark.h>
#include <string.h>

#include "util.h"

static void BM_memcpy_1024(benchmark::State& state) {
    static char src[1025], dst[1025];
    memset(src, 'a', sizeof src);
    for (auto _ : state) {
        memcpy(dst, src, 1024);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_memcpy_1024);

static void BM_makeblock(benchmark::State& state) {
    // 1025 bytes hold 64 records of 16 bytes and the terminator that makeblock writes behind them.
    static char out[1025];
    int block = 0;
    for (auto _ : state) {
        // The block number moves on with every pass, so the calls do not repeat one and the same
        // block.
        makeblock(out, 0, block++, 1024);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_makeblock);

static void BM_sumr_1024(benchmark::State& state) {
    static char block[1025];
    makeblock(block, 0, 0, 1024);
    int c = 0;
    for (auto _ : state) {
        // Each sum is the start value of the next call, so the calls form a chain and none can be
        // dropped or moved out of the loop.
        c = sumr(c, reinterpret_cast<const unsigned char*>(block), 1024);
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_sumr_1024);

BENCHMARK_MAIN();
