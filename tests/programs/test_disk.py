"""The disk test run as a technician runs it: a test directory, a config, real signals."""

import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from robust import start_on_small_disk
from velk import (
    descendants,
    living,
    program,
    read_log,
    read_status,
    run_program,
    start_program,
    texts,
    wait_for,
    write_config,
)


def first_record(path):
    try:
        with open(path, "rb") as f:
            return f.read(16)
    except OSError:
        return None


def run_until_files_seen(directory, names, action):
    """Starts disk, waits until every pattern file exists and holds its first record, notes
    those records, then does `action(proc)` (create the stop file, or hang up)."""
    proc = start_program("disk", directory)
    paths = [Path(directory, n) for n in names]
    seen = {}

    def all_seen():
        for p in paths:
            rec = first_record(p)
            if rec and len(rec) == 16:
                seen[p.name] = rec
        return len(seen) == len(paths)

    assert wait_for(all_seen, 600, interval=0.05), f"pattern files never appeared: {seen}"
    kids = descendants(proc.pid)
    action(proc)
    out, err = proc.communicate(timeout=600)
    return proc.returncode, seen, kids, out


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """A gentle and a hard run side by side, each stopped by the stop file once its pattern files
    exist, and a hard run hung up the same way."""
    base = tmp_path_factory.mktemp("disk")
    dirs = {k: base / k for k in ("gentle", "hard", "hangup")}
    for k, d in dirs.items():
        d.mkdir()
        write_config(d, "disk", mode="Gentle" if k == "gentle" else "Hard")
    hard_names = [f"disk.{k}.file" for k in range(1, 5)]
    results = {}

    def go(key, names, action):
        results[key] = run_until_files_seen(dirs[key], names, action)

    threads = [
        threading.Thread(target=go, args=("gentle", ["disk.file"], lambda p: Path(dirs["gentle"], "stop").touch())),
        threading.Thread(target=go, args=("hard", hard_names, lambda p: Path(dirs["hard"], "stop").touch())),
        threading.Thread(target=go, args=("hangup", hard_names, lambda p: p.send_signal(signal.SIGHUP))),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return dirs, results


def test_gentle_run_writes_file_number_0_and_removes_the_file(runs):
    dirs, results = runs
    rc, seen, _, _ = results["gentle"]
    assert rc == 0
    assert seen == {"disk.file": b"000b0000000o000\n"}
    assert not Path(dirs["gentle"], "disk.file").exists()
    lines = read_log(dirs["gentle"], "disk")
    t = texts(lines)
    assert t[1] == "Starting disk test for duration: 1 min"
    assert t[2] == "Iteration 1: Starting"
    written = [x for x in t if " blocks written, " in x]
    summed = [x for x in t if " blocks summed, " in x]
    assert len(written) == 1 and len(summed) == 1
    assert re.fullmatch(r"\d+ blocks written, \d+ seconds, \d+\.\d\d Mb/sec", written[0])
    assert re.fullmatch(r"\d+ blocks summed, \d+ seconds, \d+\.\d\d Mb/sec", summed[0])
    assert t[-2:] == ["Iteration 1: Complete", "Stopping test abnormally, 0 errors"]
    assert all(l.child == 0 for l in lines)
    st = read_status(dirs["gentle"], "disk")
    assert st["running"] == "Stopped" and st["iteration"] == "1" and st["errors"] == "0"


def test_hard_run_writes_four_files_side_by_side(runs):
    dirs, results = runs
    rc, seen, kids, _ = results["hard"]
    assert rc == 0
    assert seen == {f"disk.{k}.file": f"00{k}b0000000o000\n".encode() for k in range(1, 5)}
    assert len(kids) == 4
    assert not list(Path(dirs["hard"]).glob("disk*.file"))
    lines = read_log(dirs["hard"], "disk")
    for k in range(1, 5):
        mine = texts(lines, child=k)
        assert len([x for x in mine if " blocks written, " in x]) == 1, mine
        assert len([x for x in mine if " blocks summed, " in x]) == 1, mine
    parent = texts(lines, child=0)
    assert "ERROR" not in "".join(parent)
    assert parent[-1] == "Stopping test abnormally, 0 errors"


def test_hangup_in_hard_mode_stops_every_process_and_removes_every_file(runs):
    dirs, results = runs
    rc, _, kids, _ = results["hangup"]
    assert rc == 0
    lines = read_log(dirs["hangup"], "disk")
    for who in range(0, 5):
        mine = texts(lines, child=who)
        assert mine.count("ERROR: Abort received") == 1, (who, mine)
        stops = [x for x in mine if x.startswith("Stopping test ")]
        assert len(stops) == 1 and stops[0].startswith("Stopping test abnormally"), (who, mine)
    assert texts(lines, child=0)[-1] == "Stopping test abnormally, 1 errors"
    assert not list(Path(dirs["hangup"]).glob("disk*.file"))
    assert living(kids) == []
    assert read_status(dirs["hangup"], "disk")["running"] == "Stopped"


def test_stop_file_from_the_start_ends_both_passes_at_1000_blocks(testdir):
    write_config(testdir, "disk", mode="Gentle")
    Path(testdir, "stop").touch()
    r = run_program("disk", testdir, timeout=600)
    assert r.returncode == 0
    t = texts(read_log(testdir, "disk"))
    assert [x.split(",")[0] for x in t if " blocks written, " in x or " blocks summed, " in x] == [
        "1000 blocks written", "1000 blocks summed"]
    # The file holds the 1000 blocks written: the pass covered them all.
    assert ("pass verified 1000 of 1000 blocks: 1000 good, 0 unreadable, 0 not matching, 0 not "
            "read; ended by end of medium") in t
    assert t[-1] == "Stopping test abnormally, 0 errors"
    assert not Path(testdir, "disk.file").exists()


@pytest.mark.parametrize("args", [[], ["a", "b"]])
def test_usage_line_and_status_1(tmp_path, args):
    r = subprocess.run([program("disk")] + args, cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 1
    assert r.stdout == "Usage: disk test_directory\n"
    assert list(tmp_path.iterdir()) == []


def test_config_without_the_test_line_is_refused(testdir):
    write_config(testdir, "disk", test_line="test:cpu:Gentle")
    r = run_program("disk", testdir, timeout=600)
    assert r.returncode == 0
    t = texts(read_log(testdir, "disk"))
    assert t == [f"ERROR: Bad data in {testdir}/config", 'no "test:disk:" line']
    st = read_status(testdir, "disk")
    assert st["running"] == "Starting" and st["errors"] == "1"


def test_missing_config_is_refused(testdir):
    r = run_program("disk", testdir, timeout=600)
    assert r.returncode == 0
    assert texts(read_log(testdir, "disk")) == [f"ERROR: Unable to open {testdir}/config",
                                                "reason: No such file or directory"]


def test_write_error_ends_the_write_pass(testdir):
    # A file size limit of 512 KiB makes the kernel refuse the 513th block (EFBIG; SIGXFSZ is
    # ignored), while the log and the status, far below it, stay writable.
    write_config(testdir, "disk", mode="Gentle")
    Path(testdir, "stop").touch()
    r = subprocess.run(["prlimit", "--fsize=524288", "env", "--ignore-signal=XFSZ",
                        program("disk"), str(testdir)], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    t = texts(read_log(testdir, "disk"))
    assert "Write error" in t
    assert [x for x in t if " blocks written, " in x][0].startswith("512 blocks written, ")


def test_full_file_system_is_a_write_error(tmp_path):
    # The whole test directory on a 512 KiB file system, a stop file from the start: the write
    # pass meets the full disk before its first stop check (1000 blocks).
    proc, out = start_on_small_disk(tmp_path, "disk", ["config:runtime:1 min", "test:disk:Gentle"],
                                    "512k", stop=True)
    stdout, stderr = proc.communicate(timeout=600)
    assert proc.returncode == 0, stderr
    t = texts(read_log(out, "disk"))
    i = t.index("Write error")
    assert t[i + 1] == "reason: No space left on device"
    written = t[i + 2]
    assert " blocks written, " in written and 0 < int(written.split()[0]) < 1000
    assert not any(" blocks summed, " in x for x in t)
    assert t[i + 3].startswith("write latency: ")
    assert t[i + 4] == "ERROR: errors ocurred, see above"
    assert t[-1] == "Stopping test abnormally, 1 errors"
    assert read_status(out, "disk")["errors"] == "1"
    # The file of the failed pass is gone: the disk is not left full.
    assert sorted(p.name for p in out.iterdir()) == ["config", "disk.log", "disk.status", "stop"]


def test_ignored_interrupt_stays_ignored_and_hangup_removes_the_gentle_file(testdir):
    write_config(testdir, "disk", mode="Gentle")
    proc = start_program("disk", testdir, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert wait_for(lambda: first_record(testdir / "disk.file"), 600, interval=0.05)
    # The kernel's own word that the interrupt is ignored, then the interrupt itself.
    ignored = next(l for l in Path(f"/proc/{proc.pid}/status").read_text().splitlines()
                   if l.startswith("SigIgn:"))
    assert int(ignored.split()[1], 16) & (1 << (signal.SIGINT - 1)), ignored
    proc.send_signal(signal.SIGINT)
    proc.send_signal(signal.SIGHUP)
    assert proc.wait(timeout=600) == 0
    t = texts(read_log(testdir, "disk"))
    assert t[-2:] == ["ERROR: Abort received", "Stopping test abnormally, 1 errors"]
    assert not (testdir / "disk.file").exists()
    assert read_status(testdir, "disk")["running"] == "Stopped"
