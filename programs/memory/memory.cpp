// The memory test: takes about half of the machine's memory as one area (less when the process
// may have less, or the machine has less free), fills it with a known value for every byte, and
// keeps writing single bytes into randomly chosen 1024-byte blocks of it for about a minute per
// iteration. Hard mode writes without pause; gentle mode writes one batch of 1001 bytes per
// second. At the end of every iteration the whole area is swept: a byte that holds neither its
// fill value nor the written 0x41 is bad memory, and counts as an error.
#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include "driver.h"
#include "memory_room.h"
#include "memory_unit.h"

namespace {

constexpr int BATCH = 1001;            // writes between two looks at the clock and the stop file
constexpr int SHOWN_WRONG_BYTES = 20;  // wrong bytes logged one by one per sweep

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

double seconds_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The rates of the figure lines come from the monotonic clock: a sweep takes a second or two, so
// a rate over whole seconds would say little. The lines show the whole seconds, as every summary.
double per_second(double amount, double seconds) {
    return seconds > 0 ? amount / seconds : 0;
}

// Finds the memory size and the room, logs them, allocates and fills the area. Null when there
// is no area to test.
char* set_up_area(size_t* size) {
    MemoryPlan plan = memory_plan(velk_memsize());
    int platform = velk_systag();
    log_infof("RAM size: %.0f, %lld mb\n", plan.memsize, plan.megabytes);
    log_infof("OS type: %s", platform_word(platform));
    const char* limited_by = nullptr;
    unsigned long long area_size = memory_fit(plan.area_size, memory_rooms(), &limited_by);
    if (limited_by != nullptr) {
        log_infof("Memory for test limited by %s: %llu, %llu mb", limited_by, area_size,
                  area_size >> 20);
    }
    *size = area_size > SIZE_MAX ? SIZE_MAX - SIZE_MAX % MEMORY_BLOCK : area_size;
    char* area = memory_allocate(size, memory_map_area);
    if (area != nullptr) memory_fill(area, *size);
    return area;
}

// Writes for about a minute (or to the end of the run or a stop request) and logs the rate.
void scatter_writes(char* area, long long blocks) {
    time_t start = time(nullptr);
    double began = seconds_now();
    long long writes = 0;
    for (;;) {
        memory_scatter(area, blocks, BATCH);
        writes += BATCH;
        if (check_done() || check_stop()) break;
        if (time(nullptr) - start > 60) break;
        if (config_gentle) velk_sleep(1);
    }
    log_infof("%lld writes, %d seconds, %4.2f writes/sec\n", writes, elapsed_since(start),
              per_second(static_cast<double>(writes), seconds_now() - began));
}

struct WrongBytes {
    long long seen = 0;
};

void log_wrong_byte(void* context, size_t position, unsigned char held, unsigned char expected) {
    auto* wrong = static_cast<WrongBytes*>(context);
    if (++wrong->seen > SHOWN_WRONG_BYTES) return;
    log_infof("ERROR: memory block %lld offset %d holds 0x%02X, expected 0x%02X\n",
              static_cast<long long>(position / MEMORY_BLOCK),
              static_cast<int>(position % MEMORY_BLOCK), held, expected);
}

// Sweeps the whole area and logs what it found and its rate; returns the count of wrong bytes.
// A stop request does not cut the sweep short: the iteration's writes are checked in full (a
// sweep runs at memory speed, seconds for the largest areas of today).
long long sweep_area(const char* area, size_t size) {
    time_t start = time(nullptr);
    double began = seconds_now();
    WrongBytes wrong;
    memory_sweep(area, 0, size, log_wrong_byte, &wrong);
    if (wrong.seen > SHOWN_WRONG_BYTES) {
        log_infof("ERROR: %lld more bytes of memory hold wrong values\n",
                  wrong.seen - SHOWN_WRONG_BYTES);
    }
    log_infof("%lld blocks swept, %d seconds, %4.2f Mb/sec\n",
              static_cast<long long>(size / MEMORY_BLOCK), elapsed_since(start),
              per_second(static_cast<double>(size) / 1048576.0, seconds_now() - began));
    return wrong.seen;
}

}  // namespace

// One iteration: the first call finds the memory size and the room, allocates and fills the
// area, which every later call reuses. Returns 1 when there is no area to test (memory size
// unknown or below one block, or not even one block could be allocated), else the count of wrong
// bytes the sweep found.
int do_memory() {
    static int set_up = 0;
    static size_t area_size = 0;
    static long long blocks = 0;
    static char* area = nullptr;

    if (!set_up) {
        area = set_up_area(&area_size);
        blocks = static_cast<long long>(area_size / MEMORY_BLOCK);
        set_up = 1;
    }
    if (area == nullptr || blocks <= 0) {
        log_info("ERROR: No memory to test, not even one 1024-byte block\n");
        return 1;
    }

    log_infof("Memory allocated for test: %zu, %zu mb", area_size, area_size >> 20);
    scatter_writes(area, blocks);
    long long wrong = sweep_area(area, area_size);
    return wrong > INT_MAX ? INT_MAX : static_cast<int>(wrong);
}

int main(int argc, char** argv) {
    return looping_main(argc, argv, {.name = "memory", .body = do_memory});
}
