"""Fault runs of the disk test: a file system that fills up, a test directory that vanishes and a
test directory that turns read-only, all while a hard-mode run is going on, and a minute of four
children logging a mismatch in every block they read.

All runs start together in one module fixture (each in its own test directory, those that need
mounts in a private mount namespace), so the file costs about one minute and a quarter of wall
time: the longest runs are the minute-long hard run on a small file system and the two
iterations of mismatches.
"""

import os
import re
import shlex
import tempfile
import subprocess
import time
from pathlib import Path

import pytest

from robust import (
    finish,
    start_on_small_disk,
    remove_tree,
    sandbox,
    in_parallel,
    kill_all,
    malformed_lines,
    processes_with,
    result_of,
    status_is_whole,
    stop_lines,
    wait_gone,
)
from faultfs import FaultFS
from velk import Sandbox, program, read_log, read_status, texts, wait_for, wait_for_log, write_config

CHILDREN = (1, 2, 3, 4)
SANITIZED = bool(os.environ.get("VELK_SANITIZED"))
# The quick runs also go in the sanitizer build; the minute on a full disk only in the normal one.
QUICK = ["full_files", "vanish", "readonly"]
ALL = [pytest.param(name, marks=pytest.mark.sanitize) for name in QUICK] + ["full", "shared"]


class Run:
    """What a finished run left: exit status, the files of its test directory, leftovers."""

    def __init__(self, directory, outcome, left, seconds, named):
        self.dir = Path(directory)
        self.named = named  # the test directory as the program was given it
        self.outcome = outcome  # (returncode, stdout, stderr), or None when it had to be killed
        self.left = left  # processes of the run still alive after it ended
        self.seconds = seconds
        self.lines = read_log(self.dir, "disk")

    @property
    def returncode(self):
        return None if self.outcome is None else self.outcome[0]


def _end(directory, proc, timeout, started, files=None):
    """Waits for the run on `directory` (its files read from `files`, when they are elsewhere)."""
    outcome = finish(proc, timeout)
    left = wait_gone(str(directory))
    kill_all(str(directory))
    return Run(files or directory, outcome, left, time.monotonic() - started, str(directory))


def _on_small_disk(base, mode, size, stop, timeout):
    started = time.monotonic()
    proc, out = start_on_small_disk(base, "disk", ["config:runtime:1 min", f"test:disk:{mode}"],
                                    size, stop=stop)
    run = _end(base / "small", proc, timeout, started)
    run.dir = out
    run.lines = read_log(out, "disk")
    return run


def full_file_system(base):
    """A minute of hard mode on an 8 MB file system that holds everything: the four children fill
    it at once in every iteration, and each removes its file after the write error, so the log
    and the status file compete for what space is left while the others still write."""
    return _on_small_disk(base, "Hard", "8m", stop=False, timeout=600)


def on_faultfs(base, rules):
    """A test directory "t" served by faultfs from base/src with `rules`: (fs, its path as the
    program names it, its path on the source). The source stays after the mount goes."""
    fs = FaultFS(source=base / "src").start()
    (fs.source / "t").mkdir()
    fs.rules(*rules)
    return fs, fs.mounted("t"), fs.source / "t"


def full_pattern_files(base):
    """The pattern files meet a full medium at block 128 (faultfs: ENOSPC), the log and status
    have room, and a stop file is there from the start: each child would write 1000 blocks before
    its first stop check, so every child meets the full medium in its write pass."""
    fs, mounted, d = on_faultfs(base, ["fail-write t/disk.*.file 128- ENOSPC"])
    try:
        write_config(d, "disk", mode="Hard")
        (d / "stop").touch()
        started = time.monotonic()
        proc = fs.sandbox().popen([program("disk"), mounted])
        return _end(mounted, proc, 60, started, d)
    finally:
        fs.stop()


def pattern_file_size(directory, k):
    try:
        return (directory / f"disk.{k}.file").stat().st_size
    except FileNotFoundError:
        return 0


def vanishing_directory(base):
    """The test directory is removed while the four children write, then made again, empty, with a
    stop file in it (as a harness that cleans up and then stops the test would)."""
    d = base / "t"
    d.mkdir()
    write_config(d, "disk", mode="Hard")
    started = time.monotonic()
    proc = subprocess.Popen([program("disk"), str(d)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    # The children are in their write pass once each of their pattern files holds data.
    assert wait_for(lambda: all(pattern_file_size(d, k) > 0 for k in CHILDREN), 600), \
        texts(read_log(d, "disk"))
    subprocess.run(["rm", "-rf", str(d)], check=True)
    d.mkdir()
    (d / "stop").touch()
    return _end(d, proc, 60, started)


def read_only_directory(base):
    """The test directory becomes read-only (a read-only mount over it inside the namespace) just
    after the first iteration starts; the stop file comes from outside, where it stays writable."""
    d = base / "t"
    d.mkdir()
    write_config(d, "disk", mode="Hard")
    q = shlex.quote(str(d))
    mounted = base / "ro-mounted"
    box = sandbox(base).shell(
        f"( while ! grep -qs 'Iteration 1: Starting' {q}/disk.log; do sleep 0.05; done; "
        f"mount --bind -o ro {q} {q}; touch {shlex.quote(str(mounted))} ) &"
    )
    started = time.monotonic()
    proc = box.popen([program("disk"), str(d)])
    # The children start 2 seconds after the iteration line, the mount comes well before; the
    # stop file, seen after the iteration, makes it the only one.
    assert wait_for(mounted.exists, 600), texts(read_log(d, "disk"))
    (d / "stop").touch()
    return _end(d, proc, 60, started)


# Every block of every pattern file reads back with the first digit of record 6's block number
# changed to 9: a whole record still, but the wrong block.
CHANGED_OFFSET, CHANGED_TO = 6 * 16 + 4, ord("9")


def four_children_logging_at_once(base):
    """About a minute of hard mode in which the four children log all at once: faultfs changes
    a byte of every block they read back, so each child logs a mismatch and a dump for every
    block of its verify pass until the error maximum of 2040 ends it (or the end of what it
    wrote). A child's count reaches the parent capped at 255, so the first iteration ends with
    1020 errors, the second with 2040 and the maximum, whatever the speed. All on one
    processor, which keeps the write passes (30 seconds each) to some hundred MB a file."""
    fs, mounted, d = on_faultfs(
        base, [f"corrupt t/disk.*.file 0- {CHANGED_OFFSET} {CHANGED_TO} every"])
    try:
        # The error maximum ends the run, never the run time (five minutes), whatever the load.
        write_config(d, "disk", mode="Hard", runtime="5 min", extra=["config:errormax:2040"])
        started = time.monotonic()
        cpu = str(min(os.sched_getaffinity(0)))  # not the one the signal runs share
        proc = fs.sandbox().popen(["taskset", "-c", cpu, program("disk"), mounted])
        return _end(mounted, proc, 290, started, d)
    finally:
        fs.stop()
        for k in CHILDREN:
            (d / f"disk.{k}.file").unlink(missing_ok=True)


@pytest.fixture(scope="module")
def runs():
    # Folders of our own: pytest's numbered temporary folders are pruned by other pytest sessions
    # running on the same machine at the same time.
    root = Path(tempfile.mkdtemp(prefix="velk-faults-disk-"))
    jobs = {
        name: (lambda f=f, name=name: f(Path(tempfile.mkdtemp(prefix=f"{name}-", dir=root))))
        for name, f in [
            ("full", full_file_system),
            ("full_files", full_pattern_files),
            ("vanish", vanishing_directory),
            ("readonly", read_only_directory),
            ("shared", four_children_logging_at_once),
        ]
        if name in QUICK or not SANITIZED
    }
    yield in_parallel(jobs, workers=len(jobs))
    remove_tree(root)


@pytest.mark.parametrize("name", ALL)
def test_run_ends_with_its_status_and_leaves_no_process(runs, name):
    run = result_of(runs, name)
    assert run.outcome is not None, f"{name}: did not end in time"
    assert run.left == [], f"{name}: processes left behind"
    # A status update that could not be written (read-only, or full and no room freed in time)
    # is told on standard error, and the exit status tells the harness.
    lost = [line for line in run.outcome[2].splitlines() if ": cannot write " in line]
    if name == "readonly" or (name == "full" and lost):
        assert run.returncode == 3, run.outcome
        assert lost and all(line.startswith(f"disk: cannot write {run.named}/disk.")
                            for line in lost)
    else:
        assert run.returncode == 0, run.outcome
        assert lost == []


@pytest.mark.parametrize("name", ALL)
def test_every_log_line_is_whole(runs, name):
    run = result_of(runs, name)
    assert malformed_lines(run.dir, "disk", allow_raw=name == "shared") == []


RECORD = re.compile(rb"(\d{3})b(\d{7})o([0-9A-F]{3})")


def whole_dumps(raw_lines):
    """The blocks of the dumps in a run of raw lines, each checked whole: 64 records of one file
    and block, at the offsets 000 ... 3F0 in order, record 6 with its changed digit."""
    assert len(raw_lines) % 64 == 0, len(raw_lines)
    out = []
    for first in range(0, len(raw_lines), 64):
        records = [RECORD.fullmatch(r) for r in raw_lines[first:first + 64]]
        assert all(records), raw_lines[first:first + 64]
        assert [int(m[3], 16) for m in records] == list(range(0, 1024, 16))
        block = records[0][2]
        assert all(m[1] == records[0][1] for m in records)
        assert all(m[2] == block for k, m in enumerate(records) if k != 6)
        assert records[6][2] == b"9" + block[1:]
        out.append(int(block))
    return out


def test_four_children_logging_at_once_keep_every_line_and_dump_whole(runs):
    run = result_of(runs, "shared")
    assert run.returncode == 0, run.outcome
    lines = run.lines
    total = 0
    for k in CHILDREN:
        child = texts(lines, child=k)
        # Every block a child wrote reads back changed: its verify pass ends at its error maximum
        # (2040 less the parent's count: 2040 in the first iteration, 1020 in the second) or at
        # the end of what it wrote in its 30 seconds, if a loaded machine let it write fewer.
        written = [int(t.split()[0]) for t in child if " blocks written, " in t]
        assert len(written) == 2 and min(written) >= 255, (k, written)
        # The first 32 bad blocks of a pass are dumped, the rest are one extent line.
        bad = [min(written[0], 2040), min(written[1], 1020)]
        expected = sum(min(n, 32) for n in bad)
        mismatches = [t for t in child if t.startswith("ERROR: Block ")]
        assert len(mismatches) == expected, (k, written, len(mismatches))
        assert [t for t in child if t.startswith("ERROR: blocks ")] == [
            f"ERROR: blocks 32-{n - 1} not match ({n - 32} blocks)" for n in bad if n > 32]
        maxima = (written[0] >= 2040) + (written[1] >= 1020)
        assert child.count("Maximum # of errors exceeded, aborting") == maxima
        starts = [t for t in child if t.startswith("here is bad block ")]
        ends = [t for t in child if t.startswith("end of bad block ")]
        assert len(starts) == len(ends) == len(mismatches)
        total += expected
    # Raw lines come only as whole dumps (one write each), however the five processes interleave.
    dumped, raw = [], []
    for l in lines + [None]:
        if l is not None and not l.prefixed:
            raw.append(l.raw.encode("latin-1"))
        elif raw:
            dumped += whole_dumps(raw)
            raw = []
    assert len(dumped) == total
    parent = texts(lines, child=0)
    assert sum(t.startswith("Iteration ") and t.endswith("Complete") for t in parent) == 2
    assert parent.count("Maximum # of errors exceeded, aborting") == 1
    assert parent[-1] == "Stopping test normally, 2040 errors"


@pytest.mark.parametrize("name", ALL)
def test_status_file_is_never_cut(runs, name):
    # A status update that fails (full or read-only file system) keeps the last whole one.
    run = result_of(runs, name)
    assert status_is_whole(run.dir, "disk") is not None, (run.dir / "disk.status").read_text()


def test_full_file_system_runs_its_minute_and_stops_normally_when_room_allows(runs):
    run = result_of(runs, "full")
    # It ran its minute (however slowly a loaded machine lets it finish the last iteration).
    assert run.seconds >= 55
    # Lines may be lost while the disk is full; those written are the run's own, in order.
    t = texts(run.lines)
    assert t[:2] and t[1] == "Starting disk test for duration: 1 min"
    assert "reason: No space left on device" in t
    # Every write pass removed its file: the disk is not left full.
    assert not list(run.dir.glob("disk*.file"))


@pytest.mark.sanitize
def test_full_disk_mid_write_gives_write_error_in_every_child_and_leaves_no_file(runs):
    run = result_of(runs, "full_files")
    for k in CHILDREN:
        child = texts(run.lines, child=k)
        # No verify pass after a write error, and the file is gone (nothing to look at in it).
        assert child[:2] == ["Write error", "reason: No space left on device"], child
        assert len(child) == 4 and child[2].startswith("128 blocks written, "), child
        assert child[3].startswith("write latency: "), child
    parent = texts(run.lines, child=0)
    for k in CHILDREN:
        assert parent.count(f"ERROR: Child {k} had errors, see above") == 1
    assert parent[-1] == "Stopping test abnormally, 4 errors"
    assert read_status(run.dir, "disk")["running"] == "Stopped"
    assert sorted(p.name for p in run.dir.iterdir()) == ["config", "disk.log", "disk.status",
                                                         "stop"]


@pytest.mark.sanitize
def test_vanished_directory_ends_at_the_stop_file_of_the_new_one(runs):
    run = result_of(runs, "vanish")
    # The log went with the old directory (its file stays open); the status is written anew. Its
    # own seconds show the stop file ended the run, not the minute of run time.
    status = read_status(run.dir, "disk")
    assert status["running"] == "Stopped" and int(status["elapsed"]) < 60, status
    assert sorted(p.name for p in run.dir.iterdir()) == ["disk.status", "stop"]


@pytest.mark.sanitize
def test_read_only_directory_loses_status_updates_but_keeps_logging_and_says_so(runs):
    run = result_of(runs, "readonly")
    child_lines = {k: texts(run.lines, child=k) for k in CHILDREN}
    for k in CHILDREN:
        assert child_lines[k] == [f"Unable to create {run.dir}/disk.{k}.file",
                                  "reason: Read-only file system"]
    parent = texts(run.lines, child=0)
    assert parent[-1] == "Stopping test abnormally, 4 errors"
    assert stop_lines(run.lines) == {0: 1}
    # The status could not be rewritten after the mount: it still shows the first iteration.
    status = read_status(run.dir, "disk")
    assert status["running"] == "Running" and status["iteration"] == "1"
    assert run.outcome[2] == (f"disk: cannot write {run.dir}/disk.status: "
                              "Read-only file system\n")
