// The process count and benchmark choice of each iteration, and the figure of a benchmark.
#include "cpu_unit.h"
#include "driver.h"

const int cpu_passes[4] = {100000000, 2000000, 10000000, 10000000};
const int cpu_weight[4] = {15, 10, 10, 10};

int cpu_process_count(int iteration, int gentle, int physical, int logical) {
    long long n = ((iteration - 1) % 5 == 0 || !gentle) ? static_cast<long long>(physical) + logical
                                                        : physical;
    if (gentle) n -= 1;
    if (n < 1) n = 1;
    // The child table has MAX_CHILDREN slots: a larger machine runs that many processes.
    if (n > MAX_CHILDREN) n = MAX_CHILDREN;
    return static_cast<int>(n);
}

int cpu_benchmark_of(int iteration) {
    return ((iteration - 1) % 4 + 4) % 4;
}

float cpu_figure(int count, int passes, int weight, int elapsed) {
    if (elapsed <= 0) return 0;
    float f = static_cast<float>(count);
    f = f * static_cast<float>(passes);
    f = f * static_cast<float>(weight);
    f = f / static_cast<float>(elapsed);
    f = f / 1000000.0f;
    return f;
}
