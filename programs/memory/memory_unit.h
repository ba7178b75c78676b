// The pieces of the memory test that tests and benchmarks call directly: how large the test
// area is for a memory size, how it is allocated, the fill it holds, the scattered writes into
// it, and the sweep that checks every byte of it.
//
// The area is filled once, when it is allocated, with a known value for every byte that depends
// on its position; the writes store 0x41 at the first byte of randomly drawn 1024-byte blocks.
// So at any moment every byte of a sound area holds its fill value, or 0x41 at the first byte of
// a block; the sweep reports every other byte.
#pragma once

#include <stddef.h>

constexpr int MEMORY_BLOCK = 1024;              // the writes land on the first byte of a block
constexpr size_t MEMORY_SHRINK_STEP = 1048576;  // the area shrinks by this per failed try
constexpr long long MEMORY_TWO_DRAW_BLOCKS = 1LL << 30;  // two 15-bit draws reach this many blocks

struct MemoryPlan {
    double memsize;                // the memory size in bytes, as found (0 when unknown)
    long long megabytes;           // memsize / 2^20, truncated
    unsigned long long area_size;  // half of memsize, in bytes
};

// The plan for a memory size in bytes (as velk_memsize gives it; 0 when unknown).
MemoryPlan memory_plan(double memsize);

// Allocates the area with `alloc`, starting at *size bytes and trying MEMORY_SHRINK_STEP fewer
// after every failure, the last try being one block; *size becomes the size that succeeded.
// Null, with *size 0, when not even one block could be had or *size was below one block.
char* memory_allocate(size_t* size, void* (*alloc)(size_t));

// An area of its own: anonymous private pages, page aligned, between two inaccessible guard
// pages, never freed. Null when the kernel refuses it. (The program's allocator for
// memory_allocate.)
void* memory_map_area(size_t size);

// One random block index below `blocks` (more than 0). Up to MEMORY_TWO_DRAW_BLOCKS blocks
// (an area of 1 TiB) from two successive draws of the C library's rand, each reduced to 15 bits:
// (d1 * 32768 + d2) mod blocks. A larger area takes a third draw, (that * 32768 + d3) mod
// blocks, so that every block of it can be drawn.
long long memory_draw_block(long long blocks);

// `writes` writes of the byte 0x41 to the first byte of a randomly drawn block of the area.
void memory_scatter(char* area, long long blocks, int writes);

// The fill value of the byte at `position` from the start of the area.
unsigned char memory_fill_byte(size_t position);

// Writes the fill value into every byte of the area (so every page of it is touched).
void memory_fill(char* area, size_t size);

// Called for each byte the sweep finds wrong: its position from the start of the area, the value
// it holds and the fill value it should hold.
using MemoryWrongByte = void (*)(void* context, size_t position, unsigned char held,
                                 unsigned char expected);

// Checks the bytes from `begin` (a multiple of MEMORY_BLOCK) to `end` of the area: every byte
// must hold its fill value, or 0x41 at the first byte of a block. Reports every other byte to
// `wrong`, in address order, and returns how many there were. Whole blocks are compared a word at
// a time against the fill computed per word; only the words that differ are looked at byte by
// byte.
long long memory_sweep(const char* area, size_t begin, size_t end, MemoryWrongByte wrong,
                       void* context);
