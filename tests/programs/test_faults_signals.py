"""SIGHUP and SIGINT at random moments into gentle and hard runs of disk, cpu and network.

Every run gets its own test directory and one signal at a random moment after its start line:
in the pauses before the body, in the children's start pause, in the write pass, and for a few
gentle runs in the verify pass or between iterations. Whatever the moment, the run must end
within seconds with status 0, one stop line per process, the status "Stopped", no pattern file
left behind, no process left, and no log line mixed with another. The runs go side by side on a
few threads (about a minute of wall time); the seed of the moments is printed with any failure
and can be set with VELK_FAULT_SEED.
"""

import os
import random
import shlex
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from robust import (
    finish,
    in_parallel,
    kill_all,
    malformed_lines,
    processes_with,
    remove_tree,
    sandbox,
    wait_gone,
)
from velk import BIN, Sandbox, program, read_log, read_status, texts, wait_for, write_config

PEER = Path(__file__).resolve().parents[1] / "support" / "robust_ftp_peer.py"

pytestmark = pytest.mark.sanitize  # fewer runs in the sanitizer build
SANITIZED = bool(os.environ.get("VELK_SANITIZED"))
RUNS = 12 if SANITIZED else 40
SEED = int(os.environ.get("VELK_FAULT_SEED", str(int(time.time()))))


class Plan:
    def __init__(self, test, mode, sig, delay, ident, after="Starting"):
        self.test, self.mode, self.sig, self.delay, self.ident = test, mode, sig, delay, ident
        self.after = after  # the delay counts from the first log line holding this text

    def __repr__(self):
        return (f"{self.ident}: {self.test} {self.mode} {self.sig.name} {self.delay:.2f} s after"
                f" {self.after!r}")


def plans():
    rnd = random.Random(SEED)
    out = []
    sigs = [signal.SIGHUP, signal.SIGINT]
    # disk: the first 7 seconds after the start line hold the iteration pause, the children's
    # pause and the write pass; a few gentle runs reach the verify pass and the next iteration.
    for i in range(RUNS):
        mode = "Hard" if i % 2 else "Gentle"
        after = "Starting"
        if i % 10 == 0:
            delay = 0.0  # at once: right where the handler is being installed
        elif i in (2, 14, 26, 38):  # spread out, so at most two hold a whole file at once
            delay, after = rnd.uniform(0, 3), "blocks written"  # the verify pass and after it
        else:
            delay = rnd.uniform(0, 7)
        sig = sigs[i % 2 if i % 4 < 2 else 1 - i % 2]
        out.append(Plan("disk", mode, sig, delay, f"disk-{i}", after))
    # cpu (hard mode: one process per processor; every benchmark runs a minute) and network
    # (against a peer of its own), once they are built.
    for test in ("cpu", "network"):
        if not (BIN / test).exists():
            continue
        for i in range(RUNS // 4):
            mode = "Hard" if i % 2 else "Gentle"
            delay = 0.0 if i % 5 == 0 else rnd.uniform(0, 8)
            out.append(Plan(test, mode, sigs[(i // 2) % 2], delay, f"{test}-{i}"))
    return out


class Outcome:
    def __init__(self, plan, out, result, left, late):
        self.plan, self.dir, self.result, self.left, self.late = plan, out, result, left, late
        self.lines = read_log(out, plan.test)
        listing = out / "listing"
        self.files = listing.read_text().split() if listing.exists() else ["(no listing)"]


# All runs share one processor: a disk run writes as fast as it can, and on a shared processor
# the memory its files take on their small file systems stays bounded.
CPU = str(max(os.sched_getaffinity(0)))
SIZES = {"Gentle": "2100m", "Hard": "8300m"}  # room for the write pass: no run fills its disk


def one_run(plan):
    base = Path(tempfile.mkdtemp(prefix=f"velk-signal-{plan.ident}-"))
    d, out = base / "t", base / "out"
    d.mkdir()
    out.mkdir()
    pidfile = base / "pid"
    q = shlex.quote
    extra = []
    if plan.test == "network":
        extra = ["config:netmachine:127.0.0.1", "config:ftpuser:tester", "config:ftppass:pw"]
    write_config(base, plan.test, mode=plan.mode, extra=extra)
    box = sandbox(base, net=plan.test == "network")
    box.tmpfs(str(d), SIZES.get(plan.mode, "64m") if plan.test == "disk" else "64m")
    box.shell(f"cp {q(str(base))}/config {q(str(d))}/config")
    ready = base / "ready"
    if plan.test == "network":
        box.shell(
            f"(setsid /usr/bin/python3 {q(str(PEER))} normal {q(str(ready))} "
            f">{q(str(base))}/peer.out 2>&1 &)"
        ).shell(f"for i in $(seq 200); do [ -e {q(str(ready))} ] && break; sleep 0.05; done")
    # The program runs on the test directory's own small file system; when it has ended, the
    # names of the files it left, its log and its status are copied out.
    script = (
        f'"$@" & echo $! > {q(str(pidfile))}; wait $!; rc=$?; '
        f"ls -A {q(str(d))} > {q(str(out))}/listing; "
        f"cp {q(str(d))}/*.log {q(str(d))}/*.status {q(str(out))}/ 2>/dev/null; exit $rc"
    )
    # SIGINT must be at its default, also for a program started in the background.
    proc = box.popen(["bash", "-c", script, "run", "taskset", "-c", CPU, "env",
                      "--default-signal=INT", program(plan.test), str(d)])
    wait_for(lambda: pidfile.exists() and pidfile.read_text().strip(), 600, interval=0.01)
    pid = int(pidfile.read_text())
    log = Path(f"/proc/{pid}/root{d}/{plan.test}.log")
    start_line = (f"Starting {plan.test} test for duration" if plan.after == "Starting"
                  else plan.after).encode()

    def started():
        try:
            return start_line in log.read_bytes()
        except OSError:
            return False

    late = not wait_for(started, 600, interval=0.01)
    time.sleep(plan.delay)
    try:
        os.kill(pid, plan.sig)
    except OSError:
        pass
    result = finish(proc, 600)
    left = wait_gone(str(d))
    kill_all(str(d))
    kill_all(str(ready))  # the network test's peer
    return Outcome(plan, out, result, left, late)


@pytest.fixture(scope="module")
def outcomes():
    jobs = {p.ident: (lambda p=p: one_run(p)) for p in plans()}
    results = in_parallel(jobs, workers=6)
    for key, value in results.items():
        if isinstance(value, Exception):
            raise value
    yield list(results.values())
    for o in results.values():
        remove_tree(o.dir.parent)


def failures(outcomes, check):
    bad = []
    for o in outcomes:
        problem = check(o)
        if problem:
            bad.append(f"{o.plan} [{o.dir}]: {problem}")
    return bad


def message(bad):
    return f"seed {SEED}:\n" + "\n".join(bad)


def test_every_run_ends_in_time_with_status_0(outcomes):
    def check(o):
        if o.late:
            return "no start line"
        if o.result is None:
            return "did not end after the signal (600 s: a hang)"
        if o.result[0] != 0:
            return f"exit status {o.result[0]} {o.result[2][-500:]!r}"
        return None

    bad = failures(outcomes, check)
    assert not bad, message(bad)


def test_one_abort_and_one_stop_line_per_process(outcomes):
    def check(o):
        parent = texts(o.lines, child=0)
        if parent.count("ERROR: Abort received") != 1:
            return f"parent abort lines: {parent}"
        stops = [t for t in parent if t.startswith("Stopping test ")]
        if len(stops) != 1 or not parent[-1].startswith("Stopping test abnormally, "):
            return f"parent stop lines: {stops}"
        for k in range(1, 129):
            child = texts(o.lines, child=k)
            aborts = child.count("ERROR: Abort received")
            stops = sum(t.startswith("Stopping test abnormally, ") for t in child)
            if aborts > 1 or stops != aborts:
                return f"child {k}: {child}"
        return None

    bad = failures(outcomes, check)
    assert not bad, message(bad)


def test_status_reads_stopped(outcomes):
    bad = failures(
        outcomes, lambda o: None if read_status(o.dir, o.plan.test).get("running") == "Stopped"
        else f"status {read_status(o.dir, o.plan.test)}"
    )
    assert not bad, message(bad)


def test_no_pattern_file_and_no_process_left(outcomes):
    def check(o):
        files = [f for f in o.files if f.endswith(".file") or f == "(no listing)"]
        if files:
            return f"left behind: {files}"
        if o.left:
            return f"processes left: {o.left}"
        return None

    bad = failures(outcomes, check)
    assert not bad, message(bad)


def test_no_log_line_mixed_with_another(outcomes):
    bad = failures(outcomes, lambda o: malformed_lines(o.dir, o.plan.test) or None)
    assert not bad, message(bad)


def test_the_moments_reach_every_phase(outcomes):
    # Guard against a plan that only ever hits one phase: some runs were stopped before any child
    # ran, some while the four children ran, and some after the write pass had ended.
    def phase(o):
        t = texts(o.lines)
        if any("blocks written" in x or "Iteration 2" in x for x in t):
            return "verify or later"
        if any(l.child for l in o.lines):
            return "children running"
        return "before the body"

    seen = {phase(o) for o in outcomes if o.plan.test == "disk"}
    assert seen == {"before the body", "children running", "verify or later"}, seen
