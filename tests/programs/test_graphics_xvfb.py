"""graphics with the real x11perf: on a private Xvfb, and with no X server at all.

Both one-minute runs start at once in one module fixture; the tests read their logs.
"""

import os
import subprocess
import time

import pytest

from graphics import TNAMES, XServer, graphics_config, remove, scratch, split_iterations
from velk import program, read_log, read_status, texts

# Drives a real server on a loaded machine: the one kind of test run again after a failure.
pytestmark = pytest.mark.real_server

RUNTIME = 60


class Run:
    def __init__(self, directory):
        self.dir = directory
        self.proc = None
        self.lines = []
        self.status = {}
        self.wall = None
        self.server_log = ""

    @property
    def texts(self):
        return texts(self.lines)


def start(run, x):
    graphics_config(run.dir, "/usr/bin")
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    command = [program("graphics"), str(run.dir)]
    if x is not None:
        env["DISPLAY"] = x.display
        command = x.argv(command)
    run.started = time.monotonic()
    run.proc = subprocess.Popen(
        command,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def finish(run):
    run.proc.communicate(timeout=600)
    run.wall = time.monotonic() - run.started
    run.lines = read_log(run.dir, "graphics")
    run.status = read_status(run.dir, "graphics")


@pytest.fixture(scope="module")
def runs():
    xvfb = Run(scratch("xvfb"))
    nodisplay = Run(scratch("nodisplay"))
    with XServer(private=True) as x:
        start(xvfb, x)
        start(nodisplay, None)
        finish(nodisplay)
        finish(xvfb)
        xvfb.server_log = x.log()
    yield {"xvfb": xvfb, "nodisplay": nodisplay}
    remove(xvfb.dir)
    remove(nodisplay.dir)


def failures(run):
    """What each failed benchmark printed, for the assertion message."""
    out, current = [], []
    for t in run.texts:
        if t.startswith("x11perf -") and " " not in t[len("x11perf "):]:
            current = [t]
        else:
            current.append(t)
        if t.startswith("test -") and t.endswith(" failed"):
            out.append("\n".join(current))
    return "\n\n".join(out) + f"\nXvfb: {run.server_log}"


def test_xvfb_runs_the_list_in_order_and_copies_the_output(runs):
    run = runs["xvfb"]
    assert run.proc.returncode == 0
    its = split_iterations(run.lines)
    first = its[0]
    assert len(first.started) >= 2
    assert first.started == TNAMES[: len(first.started)]
    # x11perf's own lines, with the usual prefix.
    assert all(l.prefixed and l.name == "graphics" for l in run.lines)
    assert sum(t.startswith("x11perf: x11perf - X11 performance program") for t in run.texts) == sum(
        len(it.started) for it in its
    ), failures(run)
    i = run.texts.index("x11perf -rect1")
    assert any(" reps @ " in t and t.endswith(": 1x1 rectangle") for t in run.texts[i:])


def test_xvfb_no_benchmark_fails(runs):
    run = runs["xvfb"]
    assert not any(it.failed for it in split_iterations(run.lines)), failures(run)
    assert not [t for t in run.texts if t.startswith("ERROR")]
    assert run.texts[-1] == "Stopping test normally, 0 errors"
    assert run.status["running"] == "Stopped" and run.status["errors"] == "0"


def test_xvfb_run_ends_within_one_benchmark_of_the_deadline(runs):
    run = runs["xvfb"]
    its = split_iterations(run.lines)
    # The loop's own clock starts about 3 s after the program's: one more iteration may begin,
    # and it stops after its first benchmark.
    assert len(its) in (1, 2)
    if len(its) == 2:
        assert its[1].started == ["-dot"]
    # Every benchmark after an iteration's first one begins only while time is left, and the
    # first pass ends with the benchmark that ran over the minute.
    for it in its:
        later = [l.elapsed for l in it.lines if l.text in {f"x11perf {n}" for n in it.started[1:]}]
        assert all(e <= RUNTIME for e in later)
    complete = [l.elapsed for l in run.lines if l.text == "Iteration 1: Complete"]
    assert complete and complete[0] >= RUNTIME
    # A second pass may only begin while the loop's own clock is short of the minute; that clock
    # starts with the first pass (its line's second, give or take the one the second cuts).
    loop_start = next(l.elapsed for l in run.lines if l.text == "Iteration 1: Starting")
    last_start = [l.elapsed for l in run.lines if l.text == f"x11perf {its[-1].started[-1]}"][-1]
    assert last_start <= loop_start + RUNTIME + 1, (loop_start, last_start)
    # That clock starts at least 3 s after the program's, so the loop never ends before 63 s.
    assert run.lines[-1].elapsed >= RUNTIME + 3
    # The program ends with its last line (a run that went on waiting would reach this).
    assert run.wall < run.lines[-1].elapsed + 120


def test_no_x_server_every_benchmark_fails_and_is_counted(runs):
    run = runs["nodisplay"]
    assert run.proc.returncode == 0
    its = split_iterations(run.lines)
    assert its[0].started == TNAMES
    for it in its:
        assert it.complete
        assert it.failed == it.started
    assert sum("x11perf:  unable to open display" in t for t in run.texts) == sum(
        len(it.started) for it in its
    )
    total = sum(len(it.failed) for it in its)
    assert run.texts.count("ERROR: errors ocurred, see above") == len(its)
    assert run.status["errors"] == str(total)
    assert run.texts[-1] == f"Stopping test normally, {total} errors"
    # Once the program's minute is over, a pass stops after its first benchmark; the loop ends
    # by its own clock, which started at least 3 s later than the program's.
    late = [it for it in its if it.lines[0].elapsed >= RUNTIME]
    assert all(it.started == ["-dot"] for it in late)
    loop_start = next(l.elapsed for l in run.lines if l.text == "Iteration 1: Starting")
    starts = [l.elapsed for l in run.lines if l.text.startswith("Iteration ") and l.text.endswith(": Starting")]
    assert starts[-1] <= loop_start + RUNTIME + 1, (loop_start, starts[-1])
    assert run.lines[-1].elapsed >= RUNTIME + 3
