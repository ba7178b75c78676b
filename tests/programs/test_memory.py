"""memory as the harness runs it. The runs start in two groups, each at once in a module fixture:

- quick (seconds; they end in their first iteration): memory sizes mounted over /proc/meminfo
  that leave no block to test; bytes of a running program's area changed through
  /proc/<pid>/mem, which its sweep must report; a run inside a cgroup with a memory limit; one
  under an address-space limit on a machine that claims 4 GB;
- slow (about 70 seconds): a hard run stopped early in its second iteration and a gentle
  one-minute run, both on this machine's memory size but with little of it available (a
  MemAvailable mounted over /proc/meminfo), so that their areas stay small on a shared machine.
"""

import ctypes
import re
import subprocess
import time

import pytest

import cpu_helpers
import velk

MB = 1048576
AVAILABLE_KB = 262144  # what the slow and the poked runs are told is available: 256 MB
CGROUP_LIMIT = 192 * MB
WRITES = re.compile(r"^(\d+) writes, (\d+) seconds, (\d+\.\d\d) writes/sec$")
SWEPT = re.compile(r"^(\d+) blocks swept, (\d+) seconds, (\d+\.\d\d) Mb/sec$")
ALLOCATED = re.compile(r"^Memory allocated for test: (\d+), (\d+) mb$")


def ram_line(memsize):
    return f"RAM size: {memsize}, {memsize >> 20} mb"


def fitted(room):
    """The area for a room: seven eighths of it, in whole blocks."""
    most = room // 8 * 7
    return most - most % 1024


class Run:
    def __init__(self, directory, proc):
        self.dir = directory
        self.proc = proc
        self.status = None
        self.cpu_seconds = None
        self.memory = {}
        self.stop_seconds = None
        self.poked = []  # (position, old, new) of the bytes changed in the running area

    def log(self):
        return velk.read_log(self.dir, "memory")

    def texts(self):
        return velk.texts(self.log())

    def area(self):
        """The area size from the first "Memory allocated" line; None before it."""
        for t in self.texts():
            m = ALLOCATED.match(t)
            if m:
                return int(m[1])
        return None

    def sample_memory(self):
        if cpu_helpers.running(self.proc):
            try:
                self.memory = cpu_helpers.process_memory(self.proc.pid) or self.memory
            except OSError:
                pass

    def stop(self):
        (self.dir / "stop").touch()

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


def little_available(base, name):
    """A sandbox in which this machine's memory shows only AVAILABLE_KB available."""
    return cpu_helpers.sandbox_with(
        meminfo=cpu_helpers.meminfo_available(base / f"{name}.meminfo", AVAILABLE_KB))


def poke_area(run, positions, change):
    """Changes the bytes at `positions` of the run's area, as a memory fault would."""
    start_address = cpu_helpers.anonymous_mapping(run.proc.pid, run.area())
    for pos in positions:
        old, new = cpu_helpers.poke(run.proc.pid, start_address + pos, change)
        run.poked.append((pos, old, new))


# One gentle iteration writes at most a batch of 1001 bytes a second for about a minute.
GENTLE_WRITES_BOUND = 100 * 1001


def fill_byte(pos):
    """The fill value of byte `pos` of an area (word i holds start + i * step, little-endian)."""
    word = (0x6A09E667F3BCC909 + (pos // 8) * 0x9E3779B97F4A7C15) % (1 << 64)
    return (word >> (8 * (pos % 8))) & 0xFF


def blocks_written(blocks, writes):
    """The blocks the first `writes` scattered writes of a run land in: the program draws them
    from the C library's generator as seeded at the start (with 1), two 15-bit draws a write."""
    libc = ctypes.CDLL(None)
    libc.srand(1)
    out = set()
    for _ in range(writes):
        d1 = libc.rand() & 0x7FFF
        d2 = libc.rand() & 0x7FFF
        out.add(((d1 << 15) | d2) % blocks)
    return out


def poke_first_and_written_bytes(run):
    """The first byte of a block no write of the iteration reaches, made neither its fill value
    nor the written 0x41; and a middle byte of another block made 0x41, which only a block's
    first byte may hold."""
    blocks = run.area() // 1024
    written = blocks_written(blocks, GENTLE_WRITES_BOUND)
    first = next(b * 1024 for b in range(blocks // 2, blocks)
                 if b not in written and fill_byte(b * 1024) ^ 0x04 != 0x41)
    middle = next(blocks // 4 * 1024 + k for k in range(300, 1024) if fill_byte(blocks // 4 * 1024 + k) != 0x41)
    poke_area(run, [middle], lambda b: 0x41)
    poke_area(run, [first], lambda b: b ^ 0x04)


def finish_all(out, timeout):
    for r in out.values():
        if r.status is None:
            r.finish(timeout=timeout)


def kill_all(out):
    for r in out.values():
        if cpu_helpers.running(r.proc):
            cpu_helpers.kill_tree(r.proc)
            r.proc.wait(timeout=600)


@pytest.fixture(scope="module")
def quick(tmp_path_factory):
    base = tmp_path_factory.mktemp("memory-quick")
    cgroup = cpu_helpers.MemoryCgroup.make(CGROUP_LIMIT)
    out = {
        # The error maximum ends these runs after their first iteration.
        "small": start(base, "small", "Hard", "1 min", extra=["config:errormax:1"],
                       sandbox=meminfo(base, "small.meminfo", "MemTotal:        1 kB\n")),
        "unknown": start(base, "unknown", "Hard", "1 min", extra=["config:errormax:1"],
                         sandbox=meminfo(base, "unknown.meminfo", "MemFree: 1000 kB\n")),
        # Two bytes changed once the area is filled; then a burst of 30.
        "poke": start(base, "poke", "Hard", "5 min", sandbox=little_available(base, "poke")),
        "burst": start(base, "burst", "Hard", "5 min", sandbox=little_available(base, "burst")),
        # A block's first byte changed, and the written value where it may not stand.
        "first_bytes": start(base, "first_bytes", "Gentle", "5 min",
                             sandbox=little_available(base, "first_bytes")),
    }
    if cgroup is not None:
        # The machine's whole memory shown as available: the cgroup's limit is the tightest room
        # however little other work leaves free.
        everything = cpu_helpers.meminfo_available(base / "cgroup.meminfo",
                                                   cpu_helpers.kernel_memsize() // 1024)
        out["cgroup"] = start(base, "cgroup", "Hard", "5 min",
                              sandbox=cpu_helpers.sandbox_with(meminfo=everything).shell(cgroup.join_step()))
    if not cpu_helpers.sanitized(velk.program("memory")):
        # 4 GB of memory, no MemAvailable line, and no more than 700 MB of address space.
        out["as_limit"] = start(base, "as_limit", "Hard", "5 min",
                                sandbox=meminfo(base, "big.meminfo", "MemTotal: 4194304 kB\n"),
                                prefix=["prlimit", f"--as={700 * MB}"])
    try:
        deadline = time.monotonic() + 600  # only runs that hang take this long
        pending = {"poke", "burst", "first_bytes", "cgroup", "as_limit"} & set(out)
        while pending:
            assert time.monotonic() < deadline, f"no area allocated in {sorted(pending)}"
            for name in sorted(pending):
                run = out[name]
                if run.area() is None:
                    continue
                run.sample_memory()
                if name == "poke":
                    blocks = run.area() // 1024
                    poke_area(run, [blocks // 3 * 1024 + 517, run.area() - 1], lambda b: b ^ 0x04)
                elif name == "burst":
                    poke_area(run, range(10 * 1024 + 100, 10 * 1024 + 130), lambda b: b ^ 0xFF)
                elif name == "first_bytes":
                    poke_first_and_written_bytes(run)
                run.stop()
                pending.discard(name)
            time.sleep(0.2)
        finish_all(out, timeout=600)
        out["cgroup_dir"] = cgroup
        yield out
    finally:
        kill_all({k: v for k, v in out.items() if isinstance(v, Run)})
        if cgroup is not None:
            cgroup.remove()


@pytest.fixture(scope="module")
def slow(tmp_path_factory):
    base = tmp_path_factory.mktemp("memory-slow")
    out = {
        # Long enough for a second iteration, which the test then ends with the stop file.
        "hard": start(base, "hard", "Hard", "5 min", sandbox=little_available(base, "hard")),
        "gentle": start(base, "gentle", "Gentle", "1 min",
                        sandbox=little_available(base, "gentle")),
    }
    try:
        hard = out["hard"]
        deadline = time.monotonic() + 600  # only runs that hang take this long
        while True:
            for r in out.values():
                r.sample_memory()
            if sum(x.startswith("Memory allocated") for x in hard.texts()) >= 2:
                break
            assert time.monotonic() < deadline, "no second iteration in the hard run"
            time.sleep(0.5)
        stopped = time.monotonic()
        hard.stop()
        hard.finish(timeout=600)
        hard.stop_seconds = time.monotonic() - stopped
        finish_all(out, timeout=600)
        yield out
    finally:
        kill_all(out)


def iteration(texts, n):
    """The lines of iteration n, between its start and complete lines (exclusive)."""
    first = texts.index(f"Iteration {n}: Starting")
    return texts[first + 1 : texts.index(f"Iteration {n}: Complete", first)]


def check_figures(lines, area):
    """The two figure lines of an iteration: the writes and the sweep of the whole area.
    Returns the writes, their rate and the seconds they took."""
    writes = [WRITES.match(x) for x in lines if WRITES.match(x)]
    swept = [SWEPT.match(x) for x in lines if SWEPT.match(x)]
    assert len(writes) == 1 and len(swept) == 1, lines
    assert int(writes[0][1]) % 1001 == 0 and int(writes[0][1]) > 0
    assert int(swept[0][1]) == area // 1024
    assert float(swept[0][3]) > 0
    return int(writes[0][1]), float(writes[0][3]), int(writes[0][2])


def test_first_iteration_reports_memory_platform_room_and_area(slow):
    ram = cpu_helpers.kernel_memsize()
    area = fitted(AVAILABLE_KB * 1024)
    for name in ("hard", "gentle"):
        t = iteration(slow[name].texts(), 1)
        assert t[:4] == [
            ram_line(ram),
            "OS type: Unknown",
            f"Memory for test limited by the memory available now: {area}, {area >> 20} mb",
            f"Memory allocated for test: {area}, {area >> 20} mb",
        ], name
        assert WRITES.match(t[4]) and SWEPT.match(t[5]) and len(t) == 6, t
        check_figures(t, area)


def test_a_clean_run_of_several_iterations_finds_no_error(slow):
    area = fitted(AVAILABLE_KB * 1024)
    t = slow["hard"].texts()
    second = iteration(t, 2)
    assert second[0] == f"Memory allocated for test: {area}, {area >> 20} mb"
    check_figures(second, area)
    assert len(second) == 3
    assert sum(x.startswith("RAM size") for x in t) == 1
    assert not [x for x in t if x.startswith("ERROR")]
    assert t[-1] == "Stopping test abnormally, 0 errors"
    assert slow["gentle"].texts()[-1] == "Stopping test normally, 0 errors"


def test_stop_file_ends_the_run_within_seconds(slow):
    hard = slow["hard"]
    assert hard.status == 0
    # In the program's own seconds: the second iteration's writes ended at the stop file, not at
    # the minute they take otherwise.
    second = next(WRITES.match(x) for x in iteration(hard.texts(), 2) if WRITES.match(x))
    assert int(second[2]) < 60, (second[0], hard.stop_seconds)
    assert velk.read_status(hard.dir, "memory")["running"] == "Stopped"


def test_the_fill_touches_every_page_and_hard_mode_writes_without_pause(slow):
    area = fitted(AVAILABLE_KB * 1024)
    hard, gentle = slow["hard"], slow["gentle"]
    for run in (hard, gentle):
        assert run.memory["VmHWM"] > area
    # About a minute of writing without pause, against a few seconds in gentle mode. A loaded
    # machine gives the hard run only part of a processor, so the bound is relative to the gentle
    # run's, never a number of seconds.
    assert hard.cpu_seconds > 3 * gentle.cpu_seconds
    hard_writes, hard_rate, _ = check_figures(iteration(hard.texts(), 1), area)
    gentle_writes, gentle_rate, _ = check_figures(iteration(gentle.texts(), 1), area)
    assert hard_rate > 100 * gentle_rate and hard_writes > 100 * gentle_writes


def test_gentle_mode_writes_one_batch_per_second(slow):
    gentle = slow["gentle"]
    assert gentle.status == 0
    t = gentle.texts()
    assert "Iteration 2: Starting" not in t
    # One batch of 1001 writes a second from the fill to the end of the run time (a loaded
    # machine stretches the fill and the pauses a little); a few processor seconds at most.
    first = iteration(t, 1)
    writes, rate, seconds = check_figures(first, fitted(AVAILABLE_KB * 1024))
    assert 20 <= seconds <= 60, first
    assert 0.8 * seconds <= writes / 1001 <= seconds + 2, first
    assert 700 < rate < 1100, first
    assert gentle.cpu_seconds < 5


@pytest.mark.sanitize
@pytest.mark.parametrize(
    "name, ram_line, errors, first_error",
    [
        ("small", "RAM size: 1024, 0 mb", 1, None),
        ("unknown", "RAM size: 0, 0 mb", 2, "ERROR: Unable to determine memsize"),
    ],
)
def test_no_block_to_test_is_an_error(quick, name, ram_line, errors, first_error):
    run = quick[name]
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


def wrong_line(pos, old, new):
    return (f"ERROR: memory block {pos // 1024} offset {pos % 1024} holds 0x{new:02X}, "
            f"expected 0x{old:02X}")


@pytest.mark.sanitize
def test_the_sweep_reports_exactly_the_bytes_changed_in_the_running_area(quick):
    run = quick["poke"]
    assert run.status == 0
    assert [p for p, _, _ in run.poked] == [run.area() // 1024 // 3 * 1024 + 517, run.area() - 1]
    t = iteration(run.texts(), 1)
    i = t.index(f"Memory allocated for test: {run.area()}, {run.area() >> 20} mb")
    assert WRITES.match(t[i + 1])
    assert t[i + 2 : i + 4] == [wrong_line(*p) for p in run.poked]
    assert SWEPT.match(t[i + 4])
    assert t[i + 5 :] == ["ERROR: errors ocurred, see above"]
    assert run.texts()[-1] == "Stopping test abnormally, 2 errors"
    assert velk.read_status(run.dir, "memory")["errors"] == "2"


def test_a_first_byte_and_a_written_value_out_of_place_are_both_wrong(quick):
    run = quick["first_bytes"]
    assert run.status == 0
    t = iteration(run.texts(), 1)
    writes = next(int(WRITES.match(x)[1]) for x in t if WRITES.match(x))
    assert writes <= GENTLE_WRITES_BOUND  # no write of the run reached the changed first byte
    middle, first = run.poked
    assert first[0] % 1024 == 0 and first[2] != 0x41 and middle[2] == 0x41 and middle[0] % 1024 != 0
    assert [x for x in t if x.startswith("ERROR: memory block")] == [wrong_line(*middle), wrong_line(*first)]
    assert run.texts()[-1] == "Stopping test abnormally, 2 errors"


@pytest.mark.sanitize
def test_many_wrong_bytes_show_the_first_twenty_and_count_all(quick):
    run = quick["burst"]
    assert run.status == 0
    t = run.texts()
    wrong = [x for x in t if x.startswith("ERROR: memory block")]
    assert wrong == [wrong_line(*p) for p in run.poked[:20]]
    assert "ERROR: 10 more bytes of memory hold wrong values" in t
    assert t[-1] == "Stopping test abnormally, 30 errors"


@pytest.mark.sanitize
def test_a_cgroup_memory_limit_holds_the_area_and_the_run_lives(quick):
    cgroup = quick["cgroup_dir"]
    if cgroup is None:
        pytest.skip("no memory cgroup can be made here; the address-space run covers the limit")
    run = quick["cgroup"]
    assert run.status == 0  # ended by its stop file, not by the out-of-memory killer
    t = run.texts()
    ram = cpu_helpers.kernel_memsize()
    area = run.area()
    assert t[t.index("Iteration 1: Starting") + 1 :][:4] == [
        ram_line(ram),
        "OS type: Unknown",
        f"Memory for test limited by the cgroup memory limit: {area}, {area >> 20} mb",
        f"Memory allocated for test: {area}, {area >> 20} mb",
    ]
    assert CGROUP_LIMIT // 2 < area <= fitted(CGROUP_LIMIT)
    # Filled, so resident in full, and still inside the limit.
    assert area < run.memory["VmHWM"] < CGROUP_LIMIT
    assert cgroup.oom_kills() == 0
    check_figures(iteration(t, 1), area)
    assert t[-1] == "Stopping test abnormally, 0 errors"


def test_an_address_space_limit_holds_the_area_of_a_large_memory(quick):
    if "as_limit" not in quick:
        pytest.skip("an address-space limit cannot be put on a sanitized build")
    run = quick["as_limit"]
    assert run.status == 0
    t = run.texts()
    area = run.area()
    # More than 2 GB of memory is shown as it is.
    assert "RAM size: 4294967296, 4096 mb" in t
    assert f"Memory for test limited by the address space limit: {area}, {area >> 20} mb" in t
    # Seven eighths of what the limit leaves beside the program's own few megabytes.
    assert fitted(650 * MB) < area <= fitted(700 * MB)
    check_figures(iteration(t, 1), area)
    assert t[-1] == "Stopping test abnormally, 0 errors"
