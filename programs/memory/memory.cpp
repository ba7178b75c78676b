// The memory test: takes about half of the machine's memory as one area and keeps writing single
// bytes into randomly chosen 1024-byte blocks of it for about a minute per iteration. Hard mode
// writes without pause; gentle mode writes one batch of 1001 bytes per second.
#include <stdlib.h>
#include <time.h>

#include "driver.h"
#include "memory_unit.h"

namespace {

constexpr int BATCH = 1001;  // writes between two looks at the clock and the stop file

const char* platform_word(int platform) {
    switch (platform) {
        case PLATFORM_PELMAR5:
            return "PELMAR5";
        case PLATFORM_KORVANE:
            return "Korvane 7";
        case PLATFORM_PELMAR6:
            return "PELMAR6";
        default:
            return "Unknown";
    }
}

}  // namespace

// One iteration: the first call finds the memory size and allocates the area, which every later
// call reuses. Returns 1 when there is no area to test (memory size unknown or below one block,
// or not even one block could be allocated), else 0: the writes find no errors.
int do_memory() {
    static int set_up = 0;
    static unsigned area_size = 0;
    static int blocks = 0;
    static char* area = nullptr;

    if (!set_up) {
        MemoryPlan plan = memory_plan(velk_memsize());
        int platform = velk_systag();
        log_infof("RAM size: %.0f, %d mb\n", plan.memsize, plan.megabytes);
        log_infof("OS type: %s", platform_word(platform));
        area_size = plan.area_size;
        area = memory_allocate(&area_size, malloc);
        blocks = static_cast<int>(area_size >> 10);
        set_up = 1;
    }
    if (area == nullptr || blocks <= 0) {
        log_info("ERROR: No memory to test, not even one 1024-byte block\n");
        return 1;
    }

    log_infof("Memory allocated for test: %d, %d mb", static_cast<int>(area_size),
              static_cast<int>(area_size >> 20));
    time_t start = time(nullptr);
    for (;;) {
        memory_scatter(area, blocks, BATCH);
        if (check_done() || check_stop()) return 0;
        if (time(nullptr) - start > 60) return 0;
        if (config_gentle) velk_sleep(1);
    }
}

int main(int argc, char** argv) {
    return looping_main(argc, argv, {.name = "memory", .body = do_memory});
}
