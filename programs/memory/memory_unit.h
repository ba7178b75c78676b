// The pieces of the memory test that tests and benchmarks call directly: how large the test
// area is for a memory size, how it is allocated, and the scattered writes into it.
#pragma once

#include <stddef.h>

constexpr int MEMORY_BLOCK = 1024;                  // the writes land on the first byte of a block
constexpr double MEMORY_SIZE_LIMIT = 2147483647.0;  // larger memory is taken as this much
constexpr unsigned MEMORY_SHRINK_STEP = 1048576;    // the area shrinks by this per failed try

struct MemoryPlan {
    double memsize;      // the memory size in bytes, capped at MEMORY_SIZE_LIMIT
    int megabytes;       // memsize / 2^20, truncated
    unsigned area_size;  // half of memsize, in bytes
};

// The plan for a memory size in bytes (as velk_memsize gives it; 0 when unknown).
MemoryPlan memory_plan(double memsize);

// Allocates the area with `alloc`, starting at *size bytes and trying MEMORY_SHRINK_STEP fewer
// after every failure, the last try being one block; *size becomes the size that succeeded.
// Null, with *size 0, when not even one block could be had or *size was below one block.
char* memory_allocate(unsigned* size, void* (*alloc)(size_t));

// One random block index below `blocks` (more than 0) from two successive draws of the C
// library's rand, each reduced to 15 bits: (d1 * 32768 + d2) mod blocks.
int memory_draw_block(int blocks);

// `writes` writes of the byte 0x41 to the first byte of a randomly drawn block of the area.
void memory_scatter(char* area, int blocks, int writes);
