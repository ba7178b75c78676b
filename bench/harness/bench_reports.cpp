// Report writing per 100,000 iterations: the JSON, JUnit and HTML of a run whose test logged one
// figure per iteration, beside the anchor of reading those iterations' log lines into the test's
// record (what certify does while the run goes). A writer that grows faster than the log it
// reports shows as a ratio that climbs with the iterations.
//
//     build/bench/bench_reports [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>

#include "logread.h"
#include "report.h"
#include "run.h"

using namespace certify;

namespace {

// The log of a cpu-like test of `iterations` short iterations, one figure each.
std::string log_of(long iterations) {
    std::string log = "cpu:3: 10:00:00 : Starting cpu test for duration: 120 hr\n";
    char line[320];
    for (long i = 1; i <= iterations; i++) {
        long at = 3 + i / 4;
        std::snprintf(line, sizeof line,
                      "cpu:%ld: 10:00:00 : Iteration %ld: Starting\ncpu:%ld: 10:00:00 : "
                      "%7.2f MIPS (add/sub)\ncpu:%ld: 10:00:00 : Iteration %ld: Complete\n",
                      at, i, at, 700.0 + static_cast<double>(i % 50), at, i);
        log += line;
    }
    return log + "cpu:999999: 10:00:00 : Stopping test normally, 0 errors\n";
}

TestRecord record_of(const std::string& log) {
    TestRecord r;
    r.name = "cpu";
    for (const auto& l : read_log_text(log, "cpu")) r.feed(l);
    r.finish();
    r.exit_code = 0;
    r.judge();
    return r;
}

RunResult run_of(long iterations) {
    RunResult run;
    run.plan.tests = {"cpu"};
    run.plan.hostname = "bench";
    run.started_at = 1800000000;
    run.ended_at = run.started_at + iterations / 4;
    run.tests.push_back(record_of(log_of(iterations)));
    return run;
}

void BM_ReadLog(benchmark::State& state) {
    std::string log = log_of(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(record_of(log));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <std::string (*Write)(const RunResult&)>
void BM_Write(benchmark::State& state) {
    RunResult run = run_of(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(Write(run));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// What certify does at the end of a run: the JSON written piece by piece (here only counted),
// the page document made once for JUnit and HTML.
void BM_AllReports(benchmark::State& state) {
    RunResult run = run_of(state.range(0));
    for (auto _ : state) {
        size_t bytes = 0;
        write_json(run, [&](std::string_view piece) {
            bytes += piece.size();
            return true;
        });
        auto page = page_document(run);
        bytes += junit_of_document(page).size() + html_of_document(page).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_ReadLog)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write<to_json>)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write<to_junit>)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write<to_html>)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllReports)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
