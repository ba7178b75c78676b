// The memory test's area and its write loop.
#include "memory_unit.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

MemoryPlan memory_plan(double memsize) {
    MemoryPlan plan;
    // Sizes are held in 64 bits: the memory of a machine is not capped at a 32-bit figure.
    plan.memsize = memsize > 0 ? memsize : 0;
    if (plan.memsize > 9.0e18)
        plan.memsize = 9.0e18;  // beyond any machine; keeps the casts defined
    plan.megabytes = static_cast<long long>(plan.memsize / 1048576.0);
    plan.area_size = static_cast<unsigned long long>(plan.memsize) >> 1;
    return plan;
}

char* memory_allocate(size_t* size, void* (*alloc)(size_t)) {
    size_t s = *size;
    *size = 0;
    if (s < static_cast<size_t>(MEMORY_BLOCK)) return nullptr;
    for (;;) {
        if (void* area = alloc(s)) {
            *size = s;
            return static_cast<char*>(area);
        }
        if (s == static_cast<size_t>(MEMORY_BLOCK)) return nullptr;
        // Never below one block: a size that wrapped past zero would ask for everything.
        s = s >= MEMORY_SHRINK_STEP + MEMORY_BLOCK ? s - MEMORY_SHRINK_STEP : MEMORY_BLOCK;
    }
}

void* memory_map_area(size_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - 3 * page) return nullptr;
    size_t span = (size + page - 1) / page * page;
    // One inaccessible page before and after: a run past either end faults instead of reading or
    // writing a neighbour, and the area stays a mapping of its own, never merged into another.
    void* p = mmap(nullptr, span + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    char* area = static_cast<char*>(p) + page;
    if (mprotect(area, span, PROT_READ | PROT_WRITE) != 0) {
        munmap(p, span + 2 * page);
        return nullptr;
    }
    return area;
}

namespace {

inline int draw15() {
    return rand() & 0x7FFF;
}

// The two draws joined into one 30-bit number. (Joined with the first draw shifted by 16 bits,
// bit 15 would always be 0 and whole stretches of the area would never be written.)
inline int draw30() {
    int d1 = draw15();
    int d2 = draw15();
    return (d1 << 15) | d2;
}

}  // namespace

long long memory_draw_block(long long blocks) {
    if (blocks <= MEMORY_TWO_DRAW_BLOCKS) return draw30() % static_cast<int>(blocks);
    long long r = (static_cast<long long>(draw30()) << 15) | draw15();
    return r % blocks;
}

void memory_scatter(char* area, long long blocks, int writes) {
    if (blocks <= MEMORY_TWO_DRAW_BLOCKS) {
        // The common case, with the 32-bit division of the draw kept out of the wide path.
        int n = static_cast<int>(blocks);
        for (int k = 0; k < writes; k++) {
            area[static_cast<size_t>(draw30() % n) * MEMORY_BLOCK] = 0x41;
        }
        return;
    }
    for (int k = 0; k < writes; k++) {
        area[static_cast<size_t>(memory_draw_block(blocks)) * MEMORY_BLOCK] = 0x41;
    }
}
