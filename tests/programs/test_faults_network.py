"""Fault runs of the network test against a misbehaving FTP peer (tests/support/
robust_ftp_peer.py), each in a private network namespace where the peer owns port 21: a peer
that stops answering in the middle of a store, one that resets the control connection there, peers
that cut every reply into pieces (one byte per receive, two bytes and then the rest, the code
and its separator and then one byte per receive), one that floods an endless multi-line reply,
peers that stall a welcome, a reply or a retrieve (one byte a second, an endless welcome,
silence), and one whose retrieve sends a block every 10 seconds.

The network test gives the peer 60 seconds for each reply and each block. Against a stalled
peer, a stop file ends the wait within seconds (a stop, not an error), and without one the
allowance ends the pass as an error; a hang-up ends it cleanly at any moment, with its memory
bounded meanwhile. All runs start together; the longest (the three runs that wait out the
allowance) take about 70 seconds, the slow retrieve (held to the run time and one allowance)
about 125.
"""

import fnmatch
import os
import re
import shlex
import signal
import tempfile
import time
from pathlib import Path

import pytest

from robust import (
    finish,
    in_parallel,
    kill_all,
    malformed_lines,
    remove_tree,
    result_of,
    sandbox,
    stop_lines,
    wait_gone,
)
from velk import BIN, Sandbox, program, read_log, read_status, texts, wait_for, write_config

SANITIZED = bool(os.environ.get("VELK_SANITIZED"))
# The short runs also go in the sanitizer build; the whole iteration of trickled replies only in
# the normal one.
QUICK = ["silent", "flood", "reset", "one_byte", "stop_slow_welcome", "stop_endless_welcome"]
# Peers that cut every reply into pieces: each a clean iteration.
SPLIT = ["one_byte", "two_pieces", "trickle"]
# Peers that stall a wait: ended by a stop file, and left to the allowance.
STALLS = ["slow_welcome", "endless_welcome", "silent_retrieve"]
WAITED_OUT = ["slow_reply", "endless_welcome", "silent"]
TIMED_OUT = "Timed out: no progress from 127.0.0.1 for 60 seconds"
PEER = Path(__file__).resolve().parents[1] / "support" / "robust_ftp_peer.py"


class Run:
    def __init__(self, base, outcome, left, extra):
        self.dir = base / "t"
        self.outcome = outcome
        self.left = left
        self.extra = extra
        self.lines = read_log(self.dir, "network")

    @property
    def returncode(self):
        return None if self.outcome is None else self.outcome[0]


def start(mode, extra_config=(), stop_on_dele=False, runtime="1 min"):
    base = Path(tempfile.mkdtemp(prefix=f"velk-net-{mode}-"))
    d = base / "t"
    d.mkdir()
    write_config(d, "network", mode="Gentle", runtime=runtime, extra=[
        "config:netmachine:127.0.0.1", "config:ftpuser:tester", "config:ftppass:pw",
        *extra_config])
    ready = base / "ready"
    q = shlex.quote
    env = f"STOP_ON_DELE={q(str(d / 'stop'))} " if stop_on_dele else ""
    box = sandbox(base, net=True).shell(
        f"({env}setsid /usr/bin/python3 {q(str(PEER))} {mode} {q(str(ready))} {q(str(d))} "
        f">{q(str(base))}/peer.out 2>&1 &)"
    ).shell(f"until [ -e {q(str(ready))} ]; do sleep 0.05; done")
    proc = box.popen([program("network"), str(d)])
    return base, d, proc


def end(base, d, proc, timeout, extra=None):
    outcome = finish(proc, timeout)
    left = wait_gone(str(BIN / "network") + "\0" + str(d))
    kill_all(str(d))  # the peer
    return Run(base, outcome, left, extra or {})


def vm_rss_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def hung_up_while_stuck(mode):
    """The peer goes wrong in the first pass; once it is under way (the peer says so: the welcome
    flood sent, or 200 blocks into the store that it stops reading), the program's memory is
    measured twice, a few seconds apart, and it is hung up."""
    base, d, proc = start(mode)
    assert wait_for(lambda: (base / "ready.stalled").exists() or proc.poll() is not None, 600)
    assert proc.poll() is None, texts(read_log(d, "network"))
    rss = [vm_rss_kb(proc.pid)]
    time.sleep(3)
    rss.append(vm_rss_kb(proc.pid))
    alive = proc.poll() is None
    proc.send_signal(signal.SIGHUP)
    return end(base, d, proc, 600, {"rss": rss, "alive": alive})


def reset_mid_store():
    base, d, proc = start("reset", ["config:errormax:1"])
    return end(base, d, proc, 600)


def split_replies(mode):
    """Replies cut into pieces: one iteration, ended by the stop file the peer creates at DELE.
    The run time is long enough for the retrieve to follow however slowly the replies and the
    store's last data (queued for the slow peer) go on a loaded machine."""
    base, d, proc = start(mode, stop_on_dele=True, runtime="5 min")
    return end(base, d, proc, 240)


def slow_retrieve():
    """A retrieve that makes progress too slowly to end: the run time and one allowance end it.
    extra["quiet_log_status_moved"]: while the log said nothing for 25 seconds of the program's
    own time (as its status tells it), the status file went on changing."""
    base, d, proc = start("slow_retrieve")
    wait_for(lambda: (base / "ready.stalled").exists() or proc.poll() is not None, 120)

    def elapsed():
        return int(read_status(d, "network").get("elapsed") or 0)

    first, log_size = elapsed(), (d / "network.log").stat().st_size
    moved = wait_for(lambda: elapsed() >= first + 25 or proc.poll() is not None, 100)
    moved = moved and proc.poll() is None and (d / "network.log").stat().st_size == log_size
    run = end(base, d, proc, 240)
    run.extra["quiet_log_status_moved"] = moved
    return run


def stopped_while_stalled(mode):
    """Once the peer has stalled, the stop file goes in."""
    base, d, proc = start(mode)
    assert wait_for(lambda: (base / "ready.stalled").exists() or proc.poll() is not None, 600)
    (d / "stop").touch()
    return end(base, d, proc, 600)


def waited_out(mode):
    """No stop file: the run goes on until the peer's allowance has run out."""
    base, d, proc = start(mode)
    return end(base, d, proc, 600)


@pytest.fixture(scope="module")
def runs():
    jobs = {
        "silent": lambda: hung_up_while_stuck("silent"),
        "flood": lambda: hung_up_while_stuck("flood"),
        "reset": reset_mid_store,
        "slow_retrieve": slow_retrieve,
    }
    for mode in SPLIT:
        jobs[mode] = lambda mode=mode: split_replies(mode)
    for mode in STALLS:
        jobs[f"stop_{mode}"] = lambda mode=mode: stopped_while_stalled(mode)
    for mode in WAITED_OUT:
        jobs[f"timeout_{mode}"] = lambda mode=mode: waited_out(mode)
    jobs = {k: v for k, v in jobs.items() if k in QUICK or not SANITIZED}
    results = in_parallel(jobs, workers=len(jobs))
    yield results
    for run in results.values():
        if isinstance(run, Run):
            remove_tree(run.dir.parent)


ALL = [pytest.param(name, marks=pytest.mark.sanitize) for name in QUICK] + [
    "two_pieces", "trickle", "slow_retrieve"] + [
    f"stop_{m}" for m in STALLS if f"stop_{m}" not in QUICK] + [f"timeout_{m}" for m in WAITED_OUT]


@pytest.mark.parametrize("name", ALL)
def test_run_ends_with_status_0_stopped_and_leaves_no_process(runs, name):
    run = result_of(runs, name)
    assert run.outcome is not None, f"{name}: did not end in time"
    assert run.returncode == 0, run.outcome
    assert run.left == []
    assert read_status(run.dir, "network")["running"] == "Stopped"
    assert stop_lines(run.lines) == {0: 1}
    assert malformed_lines(run.dir, "network") == []


@pytest.mark.sanitize
@pytest.mark.parametrize("name", ["silent", "flood"])
def test_stuck_pass_waits_with_bounded_memory_until_hung_up(runs, name):
    run = result_of(runs, name)
    assert run.extra["alive"], "the program ended by itself"
    before, after = run.extra["rss"]
    assert after - before < 512, run.extra["rss"]  # KB: the flood is read, never collected
    parent = texts(run.lines)
    assert parent[-2:] == ["ERROR: Abort received", "Stopping test abnormally, 1 errors"]


@pytest.mark.sanitize
def test_reset_control_connection_is_a_send_error_and_the_run_goes_on(runs):
    run = result_of(runs, "reset")
    t = texts(run.lines)
    assert any(x.startswith("Send error on block ") for x in t), t
    assert t[-1].startswith("Stopping test normally, ")  # at the error maximum


@pytest.mark.parametrize("mode", [
    pytest.param(m, marks=pytest.mark.sanitize) if m in QUICK else m for m in SPLIT])
def test_replies_cut_into_pieces_make_a_clean_iteration(runs, mode):
    # One byte per receive, a first receive of two bytes (less than a code), or the code and its
    # separator first: the replies are read whole all the same.
    run = result_of(runs, mode)
    t = texts(run.lines)
    transmitted = [x for x in t if " blocks transmitted, " in x]
    received = [x for x in t if " blocks received, " in x]
    assert len(transmitted) == 1 and len(received) == 1, t
    assert transmitted[0].split()[0] == received[0].split()[0]
    assert not any(x.startswith("ERROR") or x.startswith("Protocol error") for x in t), t
    assert t[-1] == "Stopping test abnormally, 0 errors"  # the peer's stop file, after DELE


def test_a_slow_but_progressing_retrieve_ends_an_allowance_after_the_run_time(runs):
    # The peer sends a block every 10 seconds, never quiet for the 60-second allowance: the pass
    # is ended once it has gone on 60 seconds past the run time of one minute, and not before.
    run = result_of(runs, "slow_retrieve")
    body = iteration_body(run)
    bound = "Timed out: the pass with 127.0.0.1 went on 60 seconds past the run time"
    assert " blocks transmitted, " in body[0], body
    assert body[1] == bound, body
    m = re.fullmatch(r"(\d+) blocks received, \d+ seconds, \d+\.\d\d Mb/sec", body[2])
    assert m and int(m[1]) >= 2, body  # it was still making progress
    assert body[3:] == ["ERROR: wrong # blocks received", "ERROR: errors ocurred, see above"]
    ended = next(l.elapsed for l in run.lines if l.prefixed and l.text == bound)
    assert ended >= 120
    # Meanwhile the status showed the transfer moving, so a watcher never took it for a hang.
    assert run.extra["quiet_log_status_moved"]
    assert texts(run.lines)[-1] == "Stopping test normally, 2 errors"


def iteration_body(run):
    t = texts(run.lines)
    return t[t.index("Iteration 1: Starting") + 1:t.index("Iteration 1: Complete")]


@pytest.mark.parametrize("mode", [
    pytest.param(m, marks=pytest.mark.sanitize) if f"stop_{m}" in QUICK else m for m in STALLS])
def test_stop_file_ends_a_wait_on_a_stalled_peer_within_seconds(runs, mode):
    run = result_of(runs, f"stop_{mode}")
    assert run.outcome is not None, f"{mode}: did not end in time"
    # The stop file is looked at every 2 seconds of a wait, the allowance would take a minute:
    # the stop line and no time-out in the body show which ended the wait.
    body = iteration_body(run)
    if mode == "silent_retrieve":
        assert " blocks transmitted, " in body[0], body
        assert re.fullmatch(r"0 blocks received, \d+ seconds, 0\.00 Mb/sec", body[2]), body
        body = body[1:2]
    # A stop, not an error: no delete is tried on a peer that has stopped answering.
    assert body == ["Stop requested while waiting for 127.0.0.1"]
    assert texts(run.lines)[-1] == "Stopping test abnormally, 0 errors"


@pytest.mark.parametrize("mode, lines", [
    ("slow_reply", [TIMED_OUT]),
    ("endless_welcome", [TIMED_OUT, "Welcome message missing from 127.0.0.1"]),
    ("silent", ["Send error on block *", TIMED_OUT]),
])
def test_a_stalled_peer_fails_the_pass_once_its_allowance_is_spent(runs, mode, lines):
    run = result_of(runs, f"timeout_{mode}")
    body = iteration_body(run)
    assert len(body) == len(lines) + 1, body
    assert all(fnmatch.fnmatchcase(b, l) for b, l in zip(body, lines)), body
    assert body[-1] == "ERROR: errors ocurred, see above"
    # The pass began 4 seconds after the iteration's line (two pauses of 2 seconds) and waited
    # out the whole allowance (how much later a loaded machine let it log that is not judged).
    start = next(l.elapsed for l in run.lines if l.prefixed and l.text == "Iteration 1: Starting")
    timed_out = next(l.elapsed for l in run.lines if l.prefixed and l.text == TIMED_OUT)
    assert timed_out - start - 4 >= 60
    assert texts(run.lines)[-1] == "Stopping test normally, 1 errors"
