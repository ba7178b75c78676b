// The pieces of the CPU test that the frame does not give: how many processes an iteration runs,
// which benchmark it runs, how a benchmark's figure is computed, and the four benchmark loops.
#pragma once

// The number of processes of iteration `iteration` (from 1): the physical and the logical
// processors in hard mode; in gentle mode one less than all of them in iterations 1, 6, 11, ...
// and one less than the physical ones in the others. Never fewer than 1, never more than the
// frame's child table holds.
int cpu_process_count(int iteration, int gentle, int physical, int logical);

enum CpuBenchmark { CPU_ADDSUB = 0, CPU_MULDIV = 1, CPU_FADDSUB = 2, CPU_FMULDIV = 3 };
// The benchmark of iteration `iteration` (from 1): add/sub, mul/div, floating add/sub, floating
// mul/div, and again from the start.
int cpu_benchmark_of(int iteration);

// Passes per call and operations counted per pass of each benchmark, in CpuBenchmark order.
extern const int cpu_passes[4];
extern const int cpu_weight[4];

// Millions of operations per second, in single precision rounded after every step in this
// order: count x passes, x weight, / elapsed, / 1,000,000. 0 for a benchmark that ended within
// its first second (elapsed 0), where the quotient would be infinite.
float cpu_figure(int count, int passes, int weight, int elapsed);

// The four loops. Each runs exactly n passes (none for n <= 0) and performs every counted
// operation of every pass on its stated storage: they are the measurement. Each returns its
// result, its variables after the passes folded into one number (v the variables in order, from
// r = 0: r = r * 1000003 + v, in 64 bits; a double counts with its bits, an int as 32 unsigned
// bits; benchm's result is x in the high and y in the low 32 bits).
extern "C" {
unsigned long long bench(int n);    // ints 1..10 in memory: five incremented, five decremented
unsigned long long benchm(int n);   // two ints in registers: four times x = x * y, x = x / y
unsigned long long fbench(int n);   // doubles 1..10 in memory: +1.0 to five, -1.0 to five
unsigned long long fbenchm(int n);  // two doubles in memory: four times x = x * y, x = x / y
}

// The result each loop gives for cpu_passes of its passes, in CpuBenchmark order, and the name
// that a wrong result is reported with.
extern const unsigned long long cpu_expected[4];
extern const char* const cpu_loop_names[4];
