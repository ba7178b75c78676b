"""Fault runs of the disk test: a file system that fills up, a test directory that vanishes and a
test directory that turns read-only, all while a hard-mode run is going on.

All runs start together in one module fixture (each in its own test directory, those that need
mounts in a private mount namespace), so the file costs about one minute of wall time: the
longest run is the minute-long hard run on a small file system.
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
from velk import Sandbox, program, read_log, read_status, texts, wait_for, wait_for_log, write_config

CHILDREN = (1, 2, 3, 4)
SANITIZED = bool(os.environ.get("VELK_SANITIZED"))
# The quick runs also go in the sanitizer build; the minute on a full disk only in the normal one.
QUICK = ["full_files", "vanish", "readonly"]
ALL = [pytest.param(name, marks=pytest.mark.sanitize) for name in QUICK] + ["full", "shared"]


class Run:
    """What a finished run left: exit status, the files of its test directory, leftovers."""

    def __init__(self, directory, outcome, left, seconds):
        self.dir = Path(directory)
        self.outcome = outcome  # (returncode, stdout, stderr), or None when it had to be killed
        self.left = left  # processes of the run still alive after it ended
        self.seconds = seconds
        self.lines = read_log(self.dir, "disk")

    @property
    def returncode(self):
        return None if self.outcome is None else self.outcome[0]


def _end(directory, proc, timeout, started):
    outcome = finish(proc, timeout)
    left = wait_gone(str(directory), timeout=10)
    kill_all(str(directory))
    return Run(directory, outcome, left, time.monotonic() - started)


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
    return _on_small_disk(base, "Hard", "8m", stop=False, timeout=150)


def full_pattern_files(base):
    """Hard mode on a 512 KB file system that holds everything, with a stop file from the start:
    each child would write 1000 blocks before its first stop check, but the disk holds fewer
    than that for all four together, so every child meets it in its write pass."""
    return _on_small_disk(base, "Hard", "512k", stop=True, timeout=60)


def vanishing_directory(base):
    """The test directory is removed while the four children write, then made again, empty, with a
    stop file in it (as a harness that cleans up and then stops the test would)."""
    d = base / "t"
    d.mkdir()
    write_config(d, "disk", mode="Hard")
    started = time.monotonic()
    proc = subprocess.Popen([program("disk"), str(d)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    wait_for_log(d, "disk", "Iteration 1: Starting", timeout=30)
    time.sleep(3)  # the children are in their write pass now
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
    wait_for(mounted.exists, 30)
    (d / "stop").touch()
    return _end(d, proc, 60, started)


def four_children_logging_at_once(base):
    """About a minute of hard mode in which the four children and the parent log all the time:
    the four pattern files are one shared file (on /dev/shm), so each child finds most blocks
    written by another and logs a mismatch and a dump for each, until the error maximum of 3000
    ends the run after about three iterations (each child counts at most 255 an iteration). The
    run time is longer than that, so a loaded machine that needs more than a minute for them still
    ends the run at the error maximum. All on one processor, which keeps the shared file at most
    2 GB and the log some 30 MB."""
    d = base / "t"
    d.mkdir()
    shm = Path(tempfile.mkdtemp(prefix="velk-faults-shared-", dir="/dev/shm"))
    try:
        write_config(d, "disk", mode="Hard", runtime="5 min", extra=["config:errormax:3000"])
        for k in CHILDREN:
            (d / f"disk.{k}.file").symlink_to(shm / "shared.file")
        started = time.monotonic()
        cpu = str(min(os.sched_getaffinity(0)))  # not the one the signal runs share
        proc = subprocess.Popen(["taskset", "-c", cpu, program("disk"), str(d)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return _end(d, proc, 240, started)
    finally:
        subprocess.run(["rm", "-rf", str(shm)])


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
def test_run_ends_with_status_0_and_leaves_no_process(runs, name):
    run = result_of(runs, name)
    assert run.outcome is not None, f"{name}: did not end in time"
    assert run.returncode == 0, run.outcome
    assert run.left == [], f"{name}: processes left behind"


@pytest.mark.parametrize("name", ALL)
def test_every_log_line_is_whole(runs, name):
    run = result_of(runs, name)
    assert malformed_lines(run.dir, "disk", allow_raw=name == "shared") == []


RECORD = re.compile(rb"\d{3}b\d{7}o[0-9A-F]{3}")


def test_four_children_logging_at_once_keep_every_line_and_dump_whole(runs):
    run = result_of(runs, "shared")
    assert run.seconds > 40
    lines = run.lines
    mismatches = {k: 0 for k in CHILDREN}
    for l in lines:
        if l.prefixed and l.text.startswith("ERROR: Block ") and l.child in mismatches:
            mismatches[l.child] += 1
    # A child that writes last finds mostly its own blocks; the others log all the more.
    assert sum(n > 100 for n in mismatches.values()) >= 2, mismatches
    # The dumps are other children's pattern: every raw line is one whole 16-byte record.
    raw = [l.raw.encode("latin-1") for l in lines if not l.prefixed]
    assert raw and all(RECORD.fullmatch(r) for r in raw)
    starts = sum(1 for l in lines if l.prefixed and l.text.startswith("here is bad block "))
    ends = sum(1 for l in lines if l.prefixed and l.text.startswith("end of bad block "))
    assert starts == ends == sum(mismatches.values())
    parent = texts(lines, child=0)
    assert sum(t.startswith("Iteration ") and t.endswith("Complete") for t in parent) >= 2
    assert "Maximum # of errors exceeded, aborting" in parent
    assert parent[-1].startswith("Stopping test normally, ")


@pytest.mark.parametrize("name", ALL)
def test_status_file_is_never_cut(runs, name):
    # A status update that fails (full or read-only file system) keeps the last whole one.
    run = result_of(runs, name)
    assert status_is_whole(run.dir, "disk") is not None, (run.dir / "disk.status").read_text()


def test_full_file_system_runs_its_minute_and_stops_normally_when_room_allows(runs):
    run = result_of(runs, "full")
    assert 55 <= run.seconds < 120
    # Lines may be lost while the disk is full; those written are the run's own, in order.
    t = texts(run.lines)
    assert t[:2] and t[1] == "Starting disk test for duration: 1 min"
    assert "reason: No space left on device" in t
    # Every write pass removed its file: the disk is not left full.
    assert not list(run.dir.glob("disk*.file"))


def is_subsequence(part, whole):
    it = iter(whole)
    return all(any(x == y for y in it) for x in part)


@pytest.mark.sanitize
def test_full_disk_mid_write_gives_write_error_in_every_child_and_leaves_no_file(runs):
    run = result_of(runs, "full_files")
    # A child logs after it has removed its file, but another child still writing may take that
    # room again: a child's lines can be lost, never changed or reordered. The last child to
    # fail finds the disk empty.
    told = 0
    for k in CHILDREN:
        child = texts(run.lines, child=k)
        expected = ["Write error", "reason: No space left on device"]
        if child and " blocks written, " in child[-1]:
            blocks = int(child[-1].split()[0])
            assert 0 <= blocks < 1000 and child[-1].startswith(f"{blocks} blocks written, ")
            expected.append(child[-1])
        assert is_subsequence(child, expected), child  # no verify pass after a write error
        told += child[:2] == expected[:2]
    assert told >= 1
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
    assert run.seconds < 40
    # The log went with the old directory (its file stays open); the status is written anew.
    assert read_status(run.dir, "disk")["running"] == "Stopped"
    assert sorted(p.name for p in run.dir.iterdir()) == ["disk.status", "stop"]


@pytest.mark.sanitize
def test_read_only_directory_loses_status_updates_but_keeps_logging(runs):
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
