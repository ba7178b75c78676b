// The CPU test: keeps every processor busy with four fixed instruction-mix loops and logs a
// throughput figure for each. Every iteration chooses how many processes run (all processors in
// hard mode, one fewer in gentle mode, fewer still in most gentle iterations) and which of the
// four benchmarks they run; each benchmark repeats its loop for about a minute, and every call's
// result is checked against the one the loop must give: a wrong one is a processor fault.
#include <time.h>

#include "cpu_unit.h"
#include "driver.h"

// How many processes the current iteration runs; set at the start of every iteration.
int HARD_CHILDREN = 1;

namespace {

// The benchmark flags of the current iteration, in table order; exactly one is set.
int selected[4];

void cpu_run_test();
int cpu_body();

const LoopingProgram cpu_program = {
    .name = "cpu",
    .body = cpu_body,
    .hard_children = MAX_CHILDREN,  // at most; cpu_run_test chooses the number per iteration
    .run_test = cpu_run_test,
    .gentle_summary = "errors occurred, see above\n",
};

unsigned long long (*const loops[4])(int) = {bench, benchm, fbench, fbenchm};

void log_figure(int benchmark, float figure) {
    double f = figure;
    switch (benchmark) {
        case CPU_ADDSUB:
            log_infof("%7.2f MIPS (add/sub)\n", f);
            break;
        case CPU_MULDIV:
            log_infof("%7.2f MIPS (mul/div)\n", f);
            break;
        case CPU_FADDSUB:
            log_infof("%7.2f MFLOPS (add/sub)\n", f);
            break;
        default:
            log_infof("%7.2f MFLOPS (mul/div)\n", f);
            break;
    }
}

bool run_over() {
    return check_done() || check_stop();
}

// In the process that saw it (0: the test process itself, else the child's number).
void log_wrong_result(int benchmark, unsigned long long result) {
    log_infof("ERROR: %s gave a wrong result in process %d, expected 0x%016llX, got 0x%016llX\n",
              cpu_loop_names[benchmark], child, cpu_expected[benchmark], result);
}

}  // namespace

// Runs each selected benchmark, in table order, for at least 60 seconds (a call of its loop in
// progress is never cut short) and logs its time, its count of calls and its figure. Every call's
// result is checked against the known one; each wrong result is logged and counted. Ends early,
// after the call in progress, when the run time is over, a stop is requested or the error
// maximum is reached. Returns the count of wrong results.
int do_cpu(int addsub, int muldiv, int faddsub, int fmuldiv) {
    const int flags[4] = {addsub, muldiv, faddsub, fmuldiv};
    int errors = 0;
    for (int b = 0; b < 4; b++) {
        if (!flags[b]) continue;
        time_t start = time(nullptr);
        int elapsed = 0;
        int count = 0;
        bool too_many = false;
        while (elapsed < 60) {
            unsigned long long result = loops[b](cpu_passes[b]);
            elapsed = static_cast<int>(time(nullptr) - start);
            count++;
            if (result != cpu_expected[b]) {
                log_wrong_result(b, result);
                errors++;
                too_many = check_errormax(errors) != 0;
            }
            if (too_many || run_over()) break;
        }
        log_infof("time %d count %d\n", elapsed, count);
        log_figure(b, cpu_figure(count, cpu_passes[b], cpu_weight[b], elapsed));
        if (too_many || run_over()) return errors;
    }
    return errors;
}

namespace {

int cpu_body() {
    return do_cpu(selected[0], selected[1], selected[2], selected[3]);
}

void cpu_run_test() {
    int physical = 0;
    int logical = 0;
    velk_cpucount(&physical, &logical);
    log_infof("%d Physical CPU's detected\n", physical);
    if (logical != 0) log_infof("%d logical CPU's detected\n", logical);

    while (!check_done()) {
        int iteration = log_iteration_start();
        HARD_CHILDREN = cpu_process_count(iteration, config_gentle, physical, logical);
        int benchmark = cpu_benchmark_of(iteration);
        for (int b = 0; b < 4; b++) selected[b] = b == benchmark;
        if (HARD_CHILDREN == 1) {
            run_body_here(cpu_body, cpu_program.gentle_summary);
        } else {
            // The children are numbered 1..HARD_CHILDREN in slot order; the abort handler walks
            // exactly those slots.
            run_body_in_children(HARD_CHILDREN, cpu_body);
        }
        log_iteration_end();
        if (check_stop()) break;
        if (check_errormax(0)) break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    return looping_main(argc, argv, cpu_program);
}
