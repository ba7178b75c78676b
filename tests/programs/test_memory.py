"""memory as the harness runs it. The slow runs start together in one module fixture (about 70
seconds in all): a hard run that reaches its second iteration and is then stopped, a gentle
one-minute run, and short runs on memory sizes mounted over /proc/meminfo (too small, unknown,
and too large for an address-space limit, so the allocation has to shrink)."""

import os
import subprocess
import time
from pathlib import Path

import pytest

import cpu_helpers
import velk


def expected_ram():
    return min(cpu_helpers.kernel_memsize(), 2147483647)


class Run:
    def __init__(self, directory, proc):
        self.dir = directory
        self.proc = proc
        self.status = None
        self.cpu_seconds = None
        self.memory = {}
        self.stop_seconds = None

    def log(self):
        return velk.read_log(self.dir, "memory")

    def texts(self):
        return velk.texts(self.log())

    def finish(self, timeout):
        self.status, self.cpu_seconds = cpu_helpers.wait_with_usage(self.proc, timeout)


def start(base, name, mode, runtime, extra=(), sandbox=None, prefix=()):
    d = base / name
    d.mkdir()
    velk.write_config(d, "memory", mode=mode, runtime=runtime, extra=extra)
    command = [*prefix, velk.program("memory"), str(d)]
    if sandbox is not None:
        proc = sandbox.popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return Run(d, proc)


def meminfo(base, name, text):
    path = base / name
    path.write_text(text)
    return cpu_helpers.sandbox_with(meminfo=path)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    base = tmp_path_factory.mktemp("memory")
    out = {
        # Long enough for a second iteration, which the test then ends with the stop file.
        "hard": start(base, "hard", "Hard", "5 min"),
        "gentle": start(base, "gentle", "Gentle", "1 min"),
        # The error maximum ends these runs after their first iteration.
        "small": start(base, "small", "Hard", "1 min", extra=["config:errormax:1"],
                       sandbox=meminfo(base, "small.meminfo", "MemTotal:        1 kB\n")),
        "unknown": start(base, "unknown", "Hard", "1 min", extra=["config:errormax:1"],
                         sandbox=meminfo(base, "unknown.meminfo", "MemFree: 1000 kB\n")),
    }
    if not cpu_helpers.sanitized(velk.program("memory")):
        # 4 GB of memory, but no more than 700 MB of address space: half of the (capped) memory
        # cannot be had, so the allocation shrinks until it fits.
        out["shrink"] = start(base, "shrink", "Hard", "1 min",
                              sandbox=meminfo(base, "big.meminfo", "MemTotal: 4194304 kB\n"),
                              prefix=["prlimit", f"--as={700 * 1048576}"])
    try:
        hard = out["hard"]
        shrink = out.get("shrink")
        deadline = time.monotonic() + 150
        while True:
            # The memory of the running programs, sampled while they write.
            for r in out.values():
                if cpu_helpers.running(r.proc):
                    try:
                        r.memory = cpu_helpers.process_memory(r.proc.pid) or r.memory
                    except OSError:
                        pass
            if shrink is not None and not (shrink.dir / "stop").exists():
                if any(x.startswith("Memory allocated") for x in shrink.texts()):
                    (shrink.dir / "stop").touch()
            if sum(x.startswith("Memory allocated") for x in hard.texts()) >= 2:
                break
            assert time.monotonic() < deadline, "no second iteration in the hard run"
            time.sleep(0.5)
        stopped = time.monotonic()
        (hard.dir / "stop").touch()
        hard.finish(timeout=60)
        hard.stop_seconds = time.monotonic() - stopped
        for r in out.values():
            if r.status is None:
                r.finish(timeout=120)
        yield out
    finally:
        for r in out.values():
            if cpu_helpers.running(r.proc):
                cpu_helpers.kill_tree(r.proc)


def test_first_iteration_reports_memory_platform_and_area(runs):
    ram = expected_ram()
    area = ram >> 1
    for name in ("hard", "gentle"):
        t = runs[name].texts()
        i = t.index("Iteration 1: Starting")
        assert t[i + 1 : i + 5] == [
            f"RAM size: {ram}, {ram >> 20} mb",
            "OS type: Unknown",
            f"Memory allocated for test: {area}, {area >> 20} mb",
            "Iteration 1: Complete",
        ], name


def test_second_iteration_logs_only_the_allocated_memory(runs):
    area = expected_ram() >> 1
    t = runs["hard"].texts()
    i = t.index("Iteration 2: Starting")
    assert t[i + 1 :] == [
        f"Memory allocated for test: {area}, {area >> 20} mb",
        "Iteration 2: Complete",
        "Stopping test abnormally, 0 errors",
    ]
    assert sum(x.startswith("RAM size") for x in t) == 1


def test_stop_file_ends_the_run_within_seconds(runs):
    hard = runs["hard"]
    assert hard.status == 0
    assert hard.stop_seconds < 10
    assert velk.read_status(hard.dir, "memory")["running"] == "Stopped"


def test_hard_mode_writes_over_the_whole_area_without_pause(runs):
    hard = runs["hard"]
    area = expected_ram() >> 1
    # Every page of the area has been written: the random blocks cover all of it.
    assert hard.memory["VmHWM"] > 0.95 * area
    # About a minute of writing without pause, against a few seconds in gentle mode (a loaded
    # machine gives the hard run less of a processor, so the bound is loose).
    gentle = runs["gentle"]
    assert hard.cpu_seconds > max(8, 3 * gentle.cpu_seconds)


def test_gentle_mode_writes_one_batch_per_second(runs):
    gentle = runs["gentle"]
    assert gentle.status == 0
    t = gentle.texts()
    assert t[-1] == "Stopping test normally, 0 errors"
    assert "Iteration 2: Starting" not in t
    # About 55 batches of 1001 writes: a few seconds of processor time at most, and at most
    # 55 * 1001 pages touched (where a write does not bring in a whole huge page).
    assert gentle.cpu_seconds < 5
    thp = Path("/sys/kernel/mm/transparent_hugepage/enabled")
    if not thp.exists() or "[always]" not in thp.read_text():
        assert gentle.memory["VmHWM"] < 60 * 1001 * os.sysconf("SC_PAGE_SIZE") + 64 * 1048576


@pytest.mark.parametrize(
    "name, ram_line, errors, first_error",
    [
        ("small", "RAM size: 1024, 0 mb", 1, None),
        ("unknown", "RAM size: 0, 0 mb", 2, "ERROR: Unable to determine memsize"),
    ],
)
def test_no_block_to_test_is_an_error(runs, name, ram_line, errors, first_error):
    run = runs[name]
    assert run.status == 0
    t = run.texts()
    i = t.index("Iteration 1: Starting")
    expected = [ram_line, "OS type: Unknown",
                "ERROR: No memory to test, not even one 1024-byte block",
                "ERROR: errors ocurred, see above",
                "Iteration 1: Complete",
                "Maximum # of errors exceeded, aborting",
                f"Stopping test normally, {errors} errors"]
    if first_error:
        expected.insert(0, first_error)
    assert t[i + 1 :] == expected
    assert not any(x.startswith("Memory allocated") for x in t)
    assert velk.read_status(run.dir, "memory")["errors"] == str(errors)


def test_allocation_shrinks_by_megabytes_until_it_fits(runs):
    if "shrink" not in runs:
        pytest.skip("an address-space limit cannot be put on a sanitized build")
    run = runs["shrink"]
    assert run.status == 0
    t = run.texts()
    assert "RAM size: 2147483647, 2047 mb" in t
    line = next(x for x in t if x.startswith("Memory allocated for test: "))
    size = int(line.split(": ")[1].split(",")[0])
    assert line == f"Memory allocated for test: {size}, {size >> 20} mb"
    assert size < 1073741823
    assert (1073741823 - size) % 1048576 == 0  # whole megabytes less than half the memory
    assert 400 * 1048576 < size < 700 * 1048576
    assert t[-1] == "Stopping test abnormally, 0 errors"
