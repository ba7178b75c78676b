// The memory test's area and its write loop.
#include "memory_unit.h"

#include <stdlib.h>

MemoryPlan memory_plan(double memsize) {
    MemoryPlan plan;
    plan.memsize = memsize > MEMORY_SIZE_LIMIT ? MEMORY_SIZE_LIMIT : memsize > 0 ? memsize : 0;
    plan.megabytes = static_cast<int>(plan.memsize / 1048576.0);
    plan.area_size = static_cast<unsigned>(plan.memsize) >> 1;
    return plan;
}

char* memory_allocate(unsigned* size, void* (*alloc)(size_t)) {
    unsigned s = *size;
    *size = 0;
    if (s < static_cast<unsigned>(MEMORY_BLOCK)) return nullptr;
    for (;;) {
        if (void* area = alloc(s)) {
            *size = s;
            return static_cast<char*>(area);
        }
        if (s == static_cast<unsigned>(MEMORY_BLOCK)) return nullptr;
        // Never below one block: an unsigned size that wrapped past zero would ask for 4 GB.
        s = s >= MEMORY_SHRINK_STEP + MEMORY_BLOCK ? s - MEMORY_SHRINK_STEP : MEMORY_BLOCK;
    }
}

int memory_draw_block(int blocks) {
    int d1 = rand() & 0x7FFF;
    int d2 = rand() & 0x7FFF;
    // The two draws are joined into one 30-bit number. Joined with the first draw shifted by
    // 16 bits, bit 15 would always be 0 and whole stretches of the area would never be written.
    int r = (d1 << 15) | d2;
    if (r < 0) r = -r;
    return r % blocks;
}

void memory_scatter(char* area, int blocks, int writes) {
    for (int k = 0; k < writes; k++) {
        area[static_cast<size_t>(memory_draw_block(blocks)) * MEMORY_BLOCK] = 0x41;
    }
}
