"""cpu as the harness runs it. The slow runs start side by side in one module fixture (about 80
seconds in all):

- hard: a whole "1 min" run in hard mode;
- gentle: a "5 min" run in gentle mode, stopped with the stop file a few seconds into its second
  iteration;
- hangup: a hard run hung up once all its children are started;
- wide: a hard run on a fake topology of 65 cores with 2 threads each (130 processors, more than
  the 128 child slots), hung up once its children are started;
  (both have a run time of five minutes, which only a run the hang-up missed can reach);
- single: a gentle run on a fake topology of one processor, stopped a few seconds in;
- nofork: a hard run as an unprivileged user of its own allowed only two processes, so every
  fork but the first fails; stopped with the stop file once the child that did start has begun.

A quick group of its own runs a test build whose known results are all off by one
(cpu_wrong_results), so that every call of a loop is reported: in two children on a fake
two-core topology, and in the test process on a one-processor one; and a build whose known
results differ only above bit 32 (cpu_wrong_high_bits), in the test process.

The processor counts expected are read from the kernel here, so the tests hold on any machine.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import cpu_helpers
import velk

PHYSICAL, LOGICAL = cpu_helpers.kernel_cpu_counts()
PASSES = {"MIPS (add/sub)": 100000000, "MIPS (mul/div)": 2000000,
          "MFLOPS (add/sub)": 10000000, "MFLOPS (mul/div)": 10000000}
WEIGHT = {"MIPS (add/sub)": 15, "MIPS (mul/div)": 10, "MFLOPS (add/sub)": 10,
          "MFLOPS (mul/div)": 10}
FIGURE = re.compile(r"^( *\d+\.\d\d) (MIPS|MFLOPS) \((add/sub|mul/div)\)$")
TIME = re.compile(r"^time (\d+) count (\d+)$")
WRONG = re.compile(r"^ERROR: integer add/subtract gave a wrong result in process (\d+), "
                   r"expected 0x([0-9A-F]{16}), got 0x([0-9A-F]{16})$")


class Run:
    def __init__(self, directory, proc):
        self.dir = directory
        self.proc = proc
        self.status = None
        self.most_children = 0
        self.signalled = None
        self.stopped = None
        self.ended = None

    def log(self):
        return velk.read_log(self.dir, "cpu")

    def children_now(self):
        if not (self.dir / "cpu.log").exists():
            return 0  # not started yet: a sandbox may still be setting up with helpers of its own
        kids = len(velk.descendants(self.proc.pid))
        self.most_children = max(self.most_children, kids)
        return kids

    def stop(self):
        (self.dir / "stop").touch()
        self.stopped = time.monotonic()

    def hang_up(self):
        self.proc.send_signal(signal.SIGHUP)
        self.signalled = time.monotonic()


def start(directory, mode, runtime, sandbox=None, prefix=()):
    velk.write_config(directory, "cpu", mode=mode, runtime=runtime)
    command = [*prefix, velk.program("cpu"), str(directory)]
    kw = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc = sandbox.popen(command, **kw) if sandbox is not None else subprocess.Popen(command, **kw)
    return Run(directory, proc)


def processes(physical, logical, gentle, iteration):
    """How many processes an iteration runs (the rule is also a unit-test table)."""
    n = physical + logical if (iteration - 1) % 5 == 0 or not gentle else physical
    return min(max(n - (1 if gentle else 0), 1), 128)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    base = tmp_path_factory.mktemp("cpu")
    for name in ("hard", "gentle", "hangup", "wide", "single"):
        (base / name).mkdir()
    # The unprivileged run needs a folder it may write: outside pytest's private tree.
    open_base = Path(tempfile.mkdtemp(prefix="velk-cpu-"))
    os.chmod(open_base, 0o755)
    nofork_dir = open_base / "nofork"
    nofork_dir.mkdir()
    os.chmod(nofork_dir, 0o777)
    topology = cpu_helpers.fake_topology(base / "topology", 65, 2)
    one_cpu = cpu_helpers.fake_topology(base / "one_cpu", 1, 1)
    # A user of its own, with no other processes, so that exactly one child can be forked.
    uid = 60000 + os.getpid() % 5000

    out = {
        "hard": start(base / "hard", "Hard", "1 min"),
        "gentle": start(base / "gentle", "Gentle", "5 min"),
        "hangup": start(base / "hangup", "Hard", "5 min"),
        "wide": start(base / "wide", "Hard", "5 min",
                      sandbox=cpu_helpers.sandbox_with(topology=topology)),
        "single": start(base / "single", "Gentle", "1 min",
                        sandbox=cpu_helpers.sandbox_with(topology=one_cpu)),
        "nofork": start(nofork_dir, "Hard", "1 min",
                        prefix=["prlimit", "--nproc=2", "setpriv", f"--reuid={uid}",
                                f"--regid={uid}", "--clear-groups"]),
    }
    try:
        deadline = time.monotonic() + 600  # only runs that hang take this long
        iteration2 = None
        forks_failed = None
        single_started = None
        while any(cpu_helpers.running(r.proc) for r in out.values()):
            assert time.monotonic() < deadline, "the runs did not end"
            for r in out.values():
                if cpu_helpers.running(r.proc):
                    r.children_now()
            for name, want in (("hangup", PHYSICAL + LOGICAL), ("wide", 128)):
                r = out[name]
                # Hung up once every child is there, before they have had their 2-second pause.
                if r.signalled is None and want > 1 and r.children_now() >= want:
                    r.hang_up()
                if r.signalled is None and want <= 1 and "Iteration 1: Starting" in velk.texts(r.log()):
                    r.hang_up()
            gentle = out["gentle"]
            if gentle.stopped is None and "Iteration 2: Starting" in velk.texts(gentle.log()):
                iteration2 = iteration2 or time.monotonic()
                if time.monotonic() - iteration2 > 6:
                    gentle.stop()
            single = out["single"]
            if single.stopped is None and "Iteration 1: Starting" in velk.texts(single.log()):
                single_started = single_started or time.monotonic()
                if time.monotonic() - single_started > 5:
                    single.stop()
            nofork = out["nofork"]
            if nofork.stopped is None and any("Unable to start child" in t for t in velk.texts(nofork.log())):
                forks_failed = forks_failed or time.monotonic()
                if time.monotonic() - forks_failed > 4:
                    nofork.stop()
            for r in out.values():
                if r.ended is None and not cpu_helpers.running(r.proc):
                    r.ended = time.monotonic()
            time.sleep(0.1)
        for r in out.values():
            r.ended = r.ended or time.monotonic()
            r.status = r.proc.wait(timeout=600)
        yield out
    finally:
        for r in out.values():
            if cpu_helpers.running(r.proc):
                cpu_helpers.kill_tree(r.proc)
        shutil.rmtree(open_base, ignore_errors=True)


def iteration_lines(lines, n):
    """The log lines of iteration n, between its start and complete lines (exclusive)."""
    t = [l for l in lines if l.prefixed]
    first = next(i for i, l in enumerate(t) if l.text == f"Iteration {n}: Starting")
    last = next(i for i, l in enumerate(t) if l.text == f"Iteration {n}: Complete")
    return t[first + 1 : last]


def benchmark_lines(lines):
    """{child number: (elapsed, count, benchmark, figure text)} from the time and figure lines;
    each process logs exactly one pair."""
    out = {}
    by_child = {}
    for l in lines:
        by_child.setdefault(l.child, []).append(l.text)
    for c, t in by_child.items():
        assert len(t) == 2, (c, t)
        tm, fig = TIME.match(t[0]), FIGURE.match(t[1])
        assert tm and fig, t
        out[c] = (int(tm[1]), int(tm[2]), f"{fig[2]} ({fig[3]})", fig[1])
    return out


def check_figures(results):
    for c, (elapsed, count, bench, figure) in results.items():
        expected = cpu_helpers.cpu_figure(count, PASSES[bench], WEIGHT[bench], elapsed)
        assert figure == f"{expected:7.2f}", (c, elapsed, count, bench, figure)
        assert count >= 1


def expected_children(n):
    """The child numbers that log the benchmark lines of an iteration of n processes."""
    return set(range(1, n + 1)) if n > 1 else {0}


def test_processor_lines(runs):
    for name in ("hard", "gentle", "hangup", "nofork"):
        t = velk.texts(runs[name].log())
        i = t.index(f"Starting cpu test for duration: {'5 min' if name in ('gentle', 'hangup') else '1 min'}")
        lines = [f"{PHYSICAL} Physical CPU's detected"]
        if LOGICAL:
            lines.append(f"{LOGICAL} logical CPU's detected")
        assert t[i + 1 : i + 1 + len(lines)] + [t[i + 1 + len(lines)]] == lines + ["Iteration 1: Starting"]


def test_hard_run_loads_every_processor_for_the_minute(runs):
    run = runs["hard"]
    assert run.status == 0
    lines = run.log()
    n = processes(PHYSICAL, LOGICAL, False, 1)
    results = benchmark_lines(iteration_lines(lines, 1))
    assert set(results) == expected_children(n)
    assert run.most_children == (n if n > 1 else 0)
    assert {r[2] for r in results.values()} == {"MIPS (add/sub)"}
    check_figures(results)
    # The benchmark runs until the run time is over, about 53 seconds after the children's start.
    for l in iteration_lines(lines, 1):
        if TIME.match(l.text):
            assert l.elapsed >= 60
            assert int(TIME.match(l.text)[1]) >= 40
    t = velk.texts(lines)
    assert "Iteration 2: Starting" not in t
    assert t[-1] == "Stopping test normally, 0 errors"
    assert velk.read_status(run.dir, "cpu")["errors"] == "0"


def test_gentle_iterations_choose_their_process_count_and_benchmark(runs):
    run = runs["gentle"]
    assert run.status == 0
    lines = run.log()
    for iteration, bench in ((1, "MIPS (add/sub)"), (2, "MIPS (mul/div)")):
        n = processes(PHYSICAL, LOGICAL, True, iteration)
        results = benchmark_lines(iteration_lines(lines, iteration))
        assert set(results) == expected_children(n), iteration
        assert {r[2] for r in results.values()} == {bench}
        check_figures(results)
    # The first benchmark ran its full minute; the second ended at the stop request, after the
    # call in progress, well before its own minute.
    assert all(r[0] >= 60 for r in benchmark_lines(iteration_lines(lines, 1)).values())
    assert all(r[0] < 50 for r in benchmark_lines(iteration_lines(lines, 2)).values())


def ended_before_its_run_time(run, minutes):
    """In the log's own seconds: the run's last line came before its run time was over."""
    lines = [l for l in run.log() if l.prefixed]
    assert lines and lines[-1].elapsed < minutes * 60, (lines[-1:], run.ended - (run.signalled or run.stopped))


def test_stop_file_ends_the_run_within_seconds(runs):
    run = runs["gentle"]
    ended_before_its_run_time(run, 5)
    t = velk.texts(run.log())
    assert t[-2:] == ["Iteration 2: Complete", "Stopping test abnormally, 0 errors"]
    assert velk.read_status(run.dir, "cpu")["running"] == "Stopped"


def abort_lines(lines):
    aborts = sorted(l.child for l in lines if l.text == "ERROR: Abort received")
    stops = sorted(l.child for l in lines if l.text.startswith("Stopping test abnormally"))
    return aborts, stops


def test_hangup_reaches_every_child(runs):
    run = runs["hangup"]
    assert run.status == 0
    ended_before_its_run_time(run, 5)
    n = processes(PHYSICAL, LOGICAL, False, 1)
    procs = sorted(expected_children(n) | {0})
    aborts, stops = abort_lines(run.log())
    assert aborts == procs
    assert stops == procs
    assert velk.descendants(run.proc.pid) == []


def test_more_processors_than_child_slots_run_128_children(runs):
    run = runs["wide"]
    assert run.status == 0
    t = velk.texts(run.log())
    assert "65 Physical CPU's detected" in t
    assert "65 logical CPU's detected" in t
    assert run.most_children == 128
    ended_before_its_run_time(run, 5)
    aborts, stops = abort_lines(run.log())
    assert aborts == list(range(0, 129))
    assert stops == list(range(0, 129))
    assert not [x for x in t if "Unable to start child" in x]


def test_failed_forks_are_logged_and_the_run_goes_on(runs):
    n = processes(PHYSICAL, LOGICAL, False, 1)
    if n < 2:
        pytest.skip("one processor: the benchmark runs in the test process")
    run = runs["nofork"]
    assert run.status == 0
    lines = run.log()
    body = iteration_lines(lines, 1)
    failed = sorted(int(l.text.rsplit(" ", 1)[1]) for l in body
                    if l.text.startswith("ERROR: Unable to start child "))
    started = [1]
    assert failed == list(range(2, n + 1))
    # The children that did start ran their benchmark to the stop request.
    results = benchmark_lines([l for l in body if l.child != 0])
    assert sorted(results) == started
    check_figures(results)
    t = velk.texts(lines)
    assert not [x for x in t if x.startswith("ERROR: Child")]
    assert t[-1] == f"Stopping test abnormally, {len(failed)} errors"


def test_one_processor_runs_the_benchmark_in_the_test_process(runs):
    run = runs["single"]
    assert run.status == 0
    assert run.most_children == 0
    lines = run.log()
    t = velk.texts(lines)
    assert "1 Physical CPU's detected" in t
    assert not [x for x in t if "logical CPU's" in x]
    assert all(l.child == 0 for l in lines if l.prefixed)
    results = benchmark_lines(iteration_lines(lines, 1))
    assert set(results) == {0}
    assert results[0][2] == "MIPS (add/sub)"
    check_figures(results)
    assert t[-2:] == ["Iteration 1: Complete", "Stopping test abnormally, 0 errors"]


# How far each test build's known results are from the true ones.
SKEW = {"cpu_wrong_results": 1, "cpu_wrong_high_bits": 1 << 40}


@pytest.fixture(scope="module")
def wrong(tmp_path_factory):
    base = tmp_path_factory.mktemp("cpu-wrong")
    for build in SKEW:
        assert (velk.BIN.parent / "tests" / build).exists(), f"{build} is not built"
    two = cpu_helpers.fake_topology(base / "two_cpu", 2, 1)
    one = cpu_helpers.fake_topology(base / "one_cpu", 1, 1)
    out = {}
    for name, mode, topology, build in (("children", "Hard", two, "cpu_wrong_results"),
                                        ("single", "Gentle", one, "cpu_wrong_results"),
                                        ("high", "Gentle", one, "cpu_wrong_high_bits")):
        binary = velk.BIN.parent / "tests" / build
        d = base / name
        d.mkdir()
        velk.write_config(d, "cpu", mode=mode, runtime="5 min")
        proc = cpu_helpers.sandbox_with(topology=topology).popen(
            [binary, d], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out[name] = Run(d, proc)
        out[name].skew = SKEW[build]
    try:
        # Stopped once every process has reported two wrong results.
        want = {"children": {1, 2}, "single": {0}, "high": {0}}
        deadline = time.monotonic() + 600  # only runs that hang take this long
        while any(r.stopped is None for r in out.values()):
            assert time.monotonic() < deadline, "no wrong results reported"
            for name, r in out.items():
                lines = [l for l in r.log() if l.prefixed and WRONG.match(l.text)]
                if r.stopped is None and all(
                        sum(l.child == c for l in lines) >= 2 for c in want[name]):
                    r.stop()
            time.sleep(0.2)
        for r in out.values():
            r.status, _ = cpu_helpers.wait_with_usage(r.proc, 600)
        yield out
    finally:
        for r in out.values():
            if cpu_helpers.running(r.proc):
                cpu_helpers.kill_tree(r.proc)


@pytest.mark.sanitize
@pytest.mark.parametrize("name, processes", [("children", [1, 2]), ("single", [0]), ("high", [0])])
def test_every_wrong_result_is_reported_and_counted(wrong, name, processes):
    run = wrong[name]
    assert run.status == 0
    lines = run.log()
    body = iteration_lines(lines, 1)
    total = 0
    for c in processes:
        own = [l.text for l in body if l.child == c]
        reports = [WRONG.match(t) for t in own if WRONG.match(t)]
        # Every call of the loop was checked, and each one's result reported with both values:
        # the known one (off by the build's skew) and the one the processor gave.
        calls = int(next(TIME.match(t) for t in own if TIME.match(t))[2])
        assert len(reports) == calls >= 2, own
        for m in reports:
            assert int(m[1]) == c
            assert int(m[2], 16) == (int(m[3], 16) + run.skew) % (1 << 64)
        assert len({m[3] for m in reports}) == 1
        total += calls
        if c != 0:
            assert f"ERROR: Child {c} had errors, see above" in velk.texts(lines, 0)
    if processes == [0]:
        assert "ERROR: errors occurred, see above" in velk.texts(lines, 0)
    assert velk.read_status(run.dir, "cpu")["errors"] == str(total)
    assert velk.texts(lines)[-1] == f"Stopping test abnormally, {total} errors"
