// The memory test's sweep against the machine's memory read bandwidth, over areas of the same
// size, far larger than the caches.
//
// The anchors read the same amount of memory and do nearly nothing with it: a plain sum of the
// area's 64-bit words (what a read of memory costs at best), and memcmp of a zeroed area against
// one zero page (the C library's own compare). The sweep reads its filled area and compares every
// word with its fill value. The goal: the sweep at 0.5 times the better anchor's rate or more.
// Run: build/bench/bench_memory_sweep --benchmark_repetitions=5
//      --benchmark_enable_random_interleaving=true (the bytes_per_second columns give the rates).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>

#include "memory_unit.h"

namespace {

constexpr size_t AREA = 512u << 20;
constexpr size_t PAGE = 4096;

char* filled_area() {
    static char* area = [] {
        auto* a = static_cast<char*>(memory_map_area(AREA));
        memory_fill(a, AREA);
        return a;
    }();
    return area;
}

char* zeroed_area() {
    static char* area = [] {
        auto* a = static_cast<char*>(memory_map_area(AREA));
        memset(a, 0, AREA);  // written, so every page is its own and not the shared zero page
        return a;
    }();
    return area;
}

void no_wrong_byte(void*, size_t, unsigned char, unsigned char) {
    abort();
}

void sweep(benchmark::State& state) {
    const char* area = filled_area();
    for (auto _ : state) {
        benchmark::DoNotOptimize(memory_sweep(area, 0, AREA, no_wrong_byte, nullptr));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(AREA));
}

void sum_of_words(benchmark::State& state) {
    const char* area = filled_area();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t i = 0; i < AREA; i += 8) {
            uint64_t w;
            memcpy(&w, area + i, 8);
            sum += w;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(AREA));
}

void memcmp_zero_page(benchmark::State& state) {
    const char* area = zeroed_area();
    static const char zero[PAGE] = {};
    for (auto _ : state) {
        int differ = 0;
        for (size_t i = 0; i < AREA; i += PAGE) differ |= memcmp(area + i, zero, PAGE);
        benchmark::DoNotOptimize(differ);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(AREA));
}

}  // namespace

BENCHMARK(sweep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sum_of_words)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(memcmp_zero_page)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
