"""certify with stand-in programs: tests that die, hang or count errors, set-up errors, the
password's path, and `certify prepare`. The stand-ins write the same files as the real programs
(tests/support/certify_standin.py)."""

import json
import re
import signal
import time
import os
import shutil
import stat
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from certify_runs import record_of, run_certify, standins, validate_junit, validate_report
from removable import pattern_block
from fake_sysfs import FakeMachine
from velk import BIN, descendants, program, wait_for_log


def certify():
    return program("certify")


@pytest.fixture(scope="module")
def failing_run(tmp_path_factory):
    """Three stand-ins at once: one counts errors up to the maximum, one dies on a signal, one
    goes silent; a fourth passes."""
    tmp = tmp_path_factory.mktemp("failing")
    programs = standins(tmp / "bin", {
        "disk": {"iteration_seconds": 1, "figure": "1000 blocks written, 1 seconds, 0.98 Mb/sec",
                 "iterations": 3},
        "cpu": {"iteration_seconds": 1, "figure": " 737.70 MIPS (add/sub)", "error_at": [2, 3, 4]},
        "memory": {"iteration_seconds": 1, "die_at": 2},
        "floppy": {"iteration_seconds": 1, "hang_at": 2},
        # As a program whose log filled up: it says so on standard error and ends with status 3.
        "cdrom": {"iteration_seconds": 1, "iterations": 1, "exit": 3,
                  "say": "cdrom: cannot write /t/cdrom.log: No space left on device"},
    })
    out = tmp / "out"
    out.mkdir()
    # A machine without drives: the floppy stand-in gets no device to be confirmed.
    proc = run_certify(["--time", "1 min", "--mode", "gentle", "--errormax", "2", "--stall", "5",
                        "--dir", tmp / "t", "--programs", programs, "--json", out / "run.json",
                        "--junit", out / "run.xml", "disk", "cpu", "memory", "floppy", "cdrom"],
                       box=FakeMachine(tmp / "machine").sandbox())
    report = json.loads((out / "run.json").read_text())
    return proc, {t["name"]: t for t in report["tests"]}, ET.parse(out / "run.xml"), tmp


def test_failures_are_reported_as_such(failing_run):
    proc, tests, _, _ = failing_run
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert tests["disk"]["verdict"] == "PASS"
    assert [len(i["figures"]) for i in tests["disk"]["iterations"]] == [1, 1, 1]
    cpu = tests["cpu"]
    assert cpu["verdict"] == "FAIL" and cpu["errors"] == 2
    assert cpu["how_stopped"] == "error maximum reached"
    assert [e["text"] for e in cpu["error_lines"]] == ["ERROR: errors ocurred, see above"] * 2
    assert tests["memory"]["verdict"] == "FAIL"
    assert tests["memory"]["signal"] == 11
    assert tests["memory"]["how_stopped"].startswith("died on signal 11")
    floppy = tests["floppy"]
    assert floppy["verdict"] == "FAIL" and floppy["how_stopped"].startswith("hung: no progress for")
    # Plain lines (not a terminal): each change, and every error line as it appeared.
    assert "memory: DIED on signal 11" in proc.stdout
    assert "floppy: HUNG" in proc.stdout
    assert "cpu: iteration 2 started" in proc.stdout
    assert "cpu:" in proc.stdout and "ERROR: errors ocurred, see above" in proc.stdout
    assert tests["cdrom"]["verdict"] == "FAIL"
    assert tests["cdrom"]["how_stopped"] == "exited with status 3 (log lines or status updates were lost)"


def test_the_record_holds_what_certify_started_saw_and_judged(failing_run):
    proc, tests, _, tmp = failing_run
    record = record_of(proc.stdout)
    for name in ("disk", "cpu", "memory", "floppy", "cdrom"):
        assert f"{name}: started {tmp}/bin/{name} {tmp}/t (pid " in record
        t = tests[name]
        assert f"{name}: stopped: {t['how_stopped']}, {t['errors']} errors, {t['verdict']}" in record
    assert record.count("cpu: log at ") == 2 and "ERROR: errors ocurred, see above" in record
    # The programs' output goes to the record (and nowhere into the test directory).
    assert record.count("cdrom output: cdrom: cannot write /t/cdrom.log: No space left on device") == 2
    assert "cdrom: exited with status 3 (log lines or status updates were lost)" in record
    assert "disk: exited with status 0" in record and "memory: DIED on signal 11" in record
    assert "floppy: HUNG" in record
    assert not list((tmp / "t").glob("*.out"))
    assert record.rstrip().endswith("exit status 1")


def test_junit_failures_hold_the_error_lines(failing_run):
    _, _, junit, tmp = failing_run
    validate_junit(tmp / "out" / "run.xml")
    cases = {c.get("name"): c for c in junit.getroot().iter("testcase")}
    assert set(cases) == {"disk", "cpu", "memory", "floppy", "cdrom"}
    assert cases["disk"].find("failure") is None
    failure = cases["cpu"].find("failure")
    assert "ERROR: errors ocurred, see above" in failure.text
    assert re.fullmatch(r"cpu: FAIL: 2 errors at \d+ s, the log names no cause", failure.get("message"))
    assert cases["memory"].find("failure").get("message").startswith("memory: FAIL: died on signal 11")
    suite = junit.getroot().find("testsuite")
    assert suite.get("tests") == "5" and suite.get("failures") == "4"


def test_no_process_is_left(failing_run):
    _, _, _, tmp = failing_run
    # The hung stand-in was hung up; nothing of the run still runs.
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                cmd = (entry / "cmdline").read_bytes()
            except OSError:
                continue
            assert str(tmp).encode() not in cmd


@pytest.mark.parametrize("args, words", [
    (["--bogus"], "--bogus"),
    (["--password", "sesame", "disk"], "--password"),
    (["--time", "2 min", "disk"], "is not a run time"),
    (["--time", "1 Hr", "disk"], "is not a run time"),
    (["--mode", "wild", "disk"], "--mode"),
    (["--errormax", "-1", "disk"], "--errormax"),
    (["nosuchtest"], "unknown test \"nosuchtest\""),
    (["disk", "disk"], "named twice"),
    (["network"], "needs --peer"),
    (["--user", "bob\ntest:disk:Hard", "disk"], "line break"),
    (["--io-size", "1500", "disk"], '--io-size "1500" is not an I/O size; use a whole number of KiB'),
    (["--io-size", "-1k", "disk"], '--io-size "-1k" is not an I/O size'),
])
def test_usage_errors(tmp_path, args, words):
    programs = standins(tmp_path / "bin", {"disk": {}, "network": {}})
    proc = run_certify(["--programs", programs, "--dir", tmp_path / "t", *args])
    assert proc.returncode == 2
    assert words in proc.stderr
    assert not (tmp_path / "t" / "disk.log").exists()


def test_unusable_directories(tmp_path):
    programs = standins(tmp_path / "bin", {"disk": {}})
    a_file = tmp_path / "file"
    a_file.write_text("x")
    old = tmp_path / "old"
    old.mkdir()
    (old / "stop").write_text("")
    earlier = tmp_path / "earlier"
    earlier.mkdir()
    (earlier / "disk.log").write_text("disk:3: 10:00:00 : old\n")
    for d, words in [(a_file, "is a regular file, not a folder; name a folder"), (old, "stop file"),
                     (earlier, "disk.log of an earlier run"), (a_file / "sub", "is a regular file, not a folder")]:
        proc = run_certify(["--programs", programs, "--dir", d, "disk"])
        assert proc.returncode == 2, d
        assert words in proc.stderr
    proc = run_certify(["--programs", tmp_path / "none", "--dir", tmp_path / "t", "disk"])
    assert proc.returncode == 2 and "--programs" in proc.stderr and "none does not exist" in proc.stderr
    proc = run_certify(["--programs", tmp_path, "--dir", tmp_path / "t", "disk"])
    assert proc.returncode == 2 and "disk is not built" in proc.stderr


def test_password_goes_only_into_the_private_config(tmp_path):
    programs = standins(tmp_path / "bin", {"network": {"iteration_seconds": 1, "iterations": 1}})
    pw = tmp_path / "pw"
    pw.write_text("open sesame\n")
    proc = run_certify(["--programs", programs, "--dir", tmp_path / "t", "--time", "1 min", "--peer", "127.0.0.1",
                        "--user", "velk", "--password-file", pw, "--json", tmp_path / "r.json",
                        "--junit", tmp_path / "r.xml", "--html", tmp_path / "r.html", "network"])
    assert proc.returncode == 0, proc.stdout + proc.stderr
    config = tmp_path / "t" / "config"
    assert "config:ftppass:open sesame\n" in config.read_text()
    assert "config:netmachine:127.0.0.1\n" in config.read_text()
    assert stat.S_IMODE(config.stat().st_mode) == 0o600
    for text in [proc.stdout, proc.stderr] + [(tmp_path / f).read_text() for f in ("r.json", "r.xml", "r.html")]:
        assert "sesame" not in text


def test_io_size_and_direct_reach_the_config_the_plan_and_every_report(tmp_path):
    """The default and the given values, as the test directory's config, --plan, the JSON (valid
    against its schema), JUnit and the HTML page carry them."""
    programs = standins(tmp_path / "bin", {"disk": {"iteration_seconds": 1, "iterations": 1}})
    plan = run_certify(["--programs", programs, "--dir", tmp_path / "p", "--plan", "disk"])
    assert plan.returncode == 0, plan.stdout + plan.stderr
    assert "  config:iosize:1048576\n  config:direct:0\n" in plan.stdout
    args = ["--programs", programs, "--time", "1 min", "--io-size", "64K", "--direct", "disk"]
    plan = run_certify(["--dir", tmp_path / "p", "--plan", *args])
    assert "  config:iosize:65536\n  config:direct:1\n" in plan.stdout
    out = tmp_path / "out"
    out.mkdir()
    proc = run_certify(["--dir", tmp_path / "t", "--json", out / "r.json", "--junit", out / "r.xml",
                        "--html", out / "r.html", *args])
    assert proc.returncode == 0, proc.stdout + proc.stderr
    config = (tmp_path / "t" / "config").read_text().splitlines()
    assert [line for line in config if line.startswith(("config:iosize:", "config:direct:"))] == [
        "config:iosize:65536", "config:direct:1"]
    report = validate_report(out / "r.json")
    assert (report["plan"]["io_size"], report["plan"]["direct"]) == (65536, True)
    validate_junit(out / "r.xml")
    props = {p.get("name"): p.get("value") for p in ET.parse(out / "r.xml").iter("property")}
    assert (props["io_size"], props["direct"]) == ("65536", "true")
    assert "64.0 KiB a read or write, direct I/O" in (out / "r.html").read_text()


GOOD_STICK = (["Burning Flash Memory Device: /dev/sdz\n"] + [f"{p:3d} percent complete\n" for p in range(101)] +
              ["16000 blocks written, 8 seconds, 1.95 Mb/sec\n", "Summing Flash Memory Device /dev/sdz\n"] +
              [f"{p:3d} percent complete\n" for p in range(101)] +
              ["16000 blocks summed, 4 seconds, 3.91 Mb/sec\n", "Format complete\n"])


def moved_block():
    return "".join(f"000b0000033o{k * 16:03X}\n" for k in range(64))


BAD_STICK = (["Burning Flash Memory Device: /dev/sdz\n", "100 percent complete\n",
              "16000 blocks written, 8 seconds, 1.95 Mb/sec\n", "Summing Flash Memory Device /dev/sdz\n",
              "ERROR: Block 40 not match\n", "here is bad block 40:\n", moved_block(), "end of bad block 40\n",
              "40 blocks summed, 0 seconds, 0.00 Mb/sec\n", "Format complete with errors\n"])


@pytest.mark.parametrize("lines, code, status, words", [
    (GOOD_STICK, 0, 0, "penwriter PASS"),
    (BAD_STICK, 1, 1, "bad block 40: a whole block from another place: block 33 of file 0, 7 blocks before"),
])
def test_prepare_usb(tmp_path, lines, code, status, words):
    programs = standins(tmp_path / "bin", {"penwriter": {"stdout": lines, "exit": code}})
    folder = tmp_path / "stick"
    folder.mkdir()
    image = tmp_path / "sdz.img"  # certify writes only a device it can identify
    image.write_bytes(bytes(16000 * 1024))
    proc = run_certify(["prepare", "usb", "--dir", folder, "--usbdevice", image, "--yes", "--programs", programs])
    assert proc.returncode == status, proc.stdout + proc.stderr
    assert words in proc.stdout
    config = (folder / "res" / "velk.config").read_text()
    assert "test:penstick:" in config and f"config:usbdevice:{image}\n" in config
    # Not a terminal: the progress in steps of ten.
    if code == 0:
        assert proc.stdout.count(" percent complete") == 2 * 11


def test_prepare_writes_the_io_lines_or_adds_them_to_the_folders_own_config(tmp_path):
    """A folder without res/velk.config gets one with the I/O lines; a folder's own keeps its
    lines, and penwriter reads an option given after them (so it wins), nothing when none is."""
    programs = standins(tmp_path / "bin", {"penwriter": {"stdout": GOOD_STICK, "exit": 0}})
    image = tmp_path / "sdz.img"
    image.write_bytes(bytes(16000 * 1024))
    fresh = tmp_path / "fresh"
    fresh.mkdir()
    proc = run_certify(["prepare", "usb", "--dir", fresh, "--usbdevice", image, "--io-size", "4k",
                        "--direct", "--yes", "--programs", programs])
    assert proc.returncode == 0, proc.stdout + proc.stderr
    config = (fresh / "res" / "velk.config").read_text()
    assert "config:iosize:4096\nconfig:direct:1\n" in config and "test:penstick:" in config

    own = tmp_path / "own"
    (own / "res").mkdir(parents=True)
    theirs = f"config:runtime:1 hr\ntest:penstick:Hard\nconfig:usbdevice:{image}\nconfig:iosize:8192\n"
    (own / "res" / "velk.config").write_text(theirs)

    def shown(*options):
        plan = run_certify(["prepare", "usb", "--dir", own, "--usbdevice", image, "--plan",
                            "--programs", programs, *options])
        assert plan.returncode == 0, plan.stdout + plan.stderr
        config = plan.stdout.split(" would read (")[1].split("devices it reads:")[0]
        return [line.strip() for line in config.splitlines()[1:]]

    assert shown() == theirs.splitlines()
    assert shown("--io-size", "1M", "--direct") == [*theirs.splitlines(), "config:iosize:1048576",
                                                    "config:direct:1"]
    assert (own / "res" / "velk.config").read_text() == theirs
    bad = run_certify(["prepare", "usb", "--dir", own, "--usbdevice", tmp_path / "none.img",
                       "--io-size", "1G", "--programs", programs])
    assert bad.returncode == 2 and '--io-size "1G" is not an I/O size' in bad.stderr, bad.stderr


def test_prepare_with_folders_relative_to_where_certify_runs(tmp_path):
    """The program is found in --programs as named there, though it runs inside --dir."""
    standins(tmp_path / "bin", {"penwriter": {"stdout": GOOD_STICK, "exit": 0}})
    (tmp_path / "stick").mkdir()
    (tmp_path / "sdz.img").write_bytes(bytes(16000 * 1024))
    proc = run_certify(["prepare", "usb", "--dir", "stick", "--programs", "bin", "--usbdevice", "sdz.img", "--yes"],
                       cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "penwriter PASS" in proc.stdout


def test_sigterm_asks_for_a_stop_like_ctrl_c(tmp_path):
    programs = standins(tmp_path / "bin", {"disk": {"iteration_seconds": 1}})
    directory = tmp_path / "t"
    proc = subprocess.Popen([certify(), "--programs", str(programs), "--dir", str(directory), "--time", "5 min",
                             "--json", str(tmp_path / "r.json"), "disk"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    log = directory / "disk.log"
    deadline = time.monotonic() + 600  # only a run that hangs takes this long
    while time.monotonic() < deadline and "Iteration 1: Starting" not in (log.read_text() if log.exists() else ""):
        time.sleep(0.1)
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=600)
    assert proc.returncode == 0, out + err
    assert "stop requested" in out and (directory / "stop").exists()
    disk = json.loads((tmp_path / "r.json").read_text())["tests"][0]
    assert (disk["how_stopped"], disk["verdict"]) == ("stopped by the person", "STOPPED")


def test_a_test_that_ignores_the_stop_is_hung_up_one_allowance_later(tmp_path):
    programs = standins(tmp_path / "bin", {"cpu": {"busy_at": 1, "ignore_stop": True}})
    directory = tmp_path / "t"
    proc = subprocess.Popen([certify(), "--programs", str(programs), "--dir", str(directory), "--time", "5 min",
                             "--stall", "5", "--json", str(tmp_path / "r.json"), "cpu"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    wait_for_log(directory, "cpu", "Iteration 1: Starting")
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 1, out + err
    cpu = json.loads((tmp_path / "r.json").read_text())["tests"][0]
    assert cpu["verdict"] == "FAIL"
    assert re.fullmatch(r"hung: not ended \d+ s after the stop file", cpu["how_stopped"]), cpu["how_stopped"]


def start_xvfb():
    """A private X server on a free display number; returns (process, ":N")."""
    for n in range(140, 240):
        if not Path(f"/tmp/.X11-unix/X{n}").exists() and not Path(f"/tmp/.X{n}-lock").exists():
            xvfb = subprocess.Popen(["Xvfb", f":{n}", "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 600
            while time.monotonic() < deadline and xvfb.poll() is None:
                if Path(f"/tmp/.X11-unix/X{n}").exists():
                    return xvfb, f":{n}"
                time.sleep(0.1)
            xvfb.kill()
            xvfb.wait()
    pytest.skip("no X display could be started")


@pytest.mark.skipif(shutil.which("Xvfb") is None, reason="Xvfb is not installed")
def test_default_plan_adds_graphics_when_a_display_answers_and_network_with_a_peer(tmp_path):
    behaviour = {"iteration_seconds": 1, "iterations": 1}
    programs = standins(tmp_path / "bin", {t: behaviour for t in ("disk", "cpu", "memory", "graphics", "network")})

    def planned(name, env, *extra):
        proc = run_certify(["--programs", programs, "--dir", tmp_path / name, "--time", "1 min",
                            "--json", tmp_path / f"{name}.json", *extra], env=env)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return json.loads((tmp_path / f"{name}.json").read_text())["plan"]["tests"]

    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    assert planned("plain", env) == ["disk", "cpu", "memory"]
    assert planned("gone", dict(env, DISPLAY=":239")) == ["disk", "cpu", "memory"]  # nobody answers
    xvfb, display = start_xvfb()
    try:
        assert planned("x", dict(env, DISPLAY=display), "--peer", "127.0.0.1") == [
            "disk", "cpu", "memory", "graphics", "network"]
    finally:
        xvfb.kill()
        xvfb.wait()


def test_a_hang_up_of_certify_hangs_the_programs_up(tmp_path):
    """Its terminal gone (SIGHUP), certify hangs up the programs it started, which would not hear
    of it in their own process groups, and still writes its report."""
    programs = standins(tmp_path / "bin", {"disk": {"iteration_seconds": 1}})
    directory = tmp_path / "t"
    proc = subprocess.Popen([certify(), "--programs", str(programs), "--dir", str(directory), "--time", "5 min",
                             "--json", str(tmp_path / "r.json"), "disk"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    log = directory / "disk.log"
    deadline = time.monotonic() + 600  # only a run that hangs takes this long
    while time.monotonic() < deadline and "Iteration 1: Starting" not in (log.read_text() if log.exists() else ""):
        time.sleep(0.1)
    proc.send_signal(signal.SIGHUP)
    out, err = proc.communicate(timeout=600)
    assert "ERROR: Abort received" in log.read_text()
    disk = json.loads((tmp_path / "r.json").read_text())["tests"][0]
    assert disk["how_stopped"] == "hung up by the person"
    assert proc.returncode == 0, out + err


def test_progress_is_not_silence_and_the_run_time_bounds_every_test(tmp_path):
    """With a quiet allowance of 5 s: two stand-ins go on reading without a log line past their run
    time of a minute. Reading is progress, so neither is hung for silence; one allowance after the
    run time certify creates the stop file, which one honours (stopped, FAIL: it ran over) and the
    other ignores (hung up one allowance later). A third ends in time and passes."""
    programs = standins(tmp_path / "bin", {
        "cpu": {"iteration_seconds": 1, "figure": " 737.70 MIPS (add/sub)", "busy_at": 3},
        "memory": {"iteration_seconds": 1, "busy_at": 3, "ignore_stop": True},
        "disk": {"iteration_seconds": 1},
    })
    proc = run_certify(["--programs", programs, "--time", "1 min", "--stall", "5", "--dir",
                        tmp_path / "t", "--json", tmp_path / "r.json", "cpu", "memory", "disk"],
                       timeout=300)
    tests = {t["name"]: t for t in json.loads((tmp_path / "r.json").read_text())["tests"]}
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "HUNG: no log line" not in proc.stdout
    cpu, memory, disk = tests["cpu"], tests["memory"], tests["disk"]
    assert re.search(r"certify: (cpu|memory) is still running \d+ s after its run time; stopping the "
                     r"tests: created .*/t/stop", proc.stdout), proc.stdout
    assert cpu["verdict"] == "FAIL"
    assert re.fullmatch(r"ran over its run time by \d+ s: stopped by certify", cpu["how_stopped"])
    assert memory["verdict"] == "FAIL"
    assert re.fullmatch(r"hung: not ended \d+ s after certify's stop, \d+ s past its run time",
                        memory["how_stopped"]), memory["how_stopped"]
    assert "memory: HUNG: not ended" in proc.stdout
    assert (disk["verdict"], disk["how_stopped"]) == ("PASS", "ran its time")
    # Not stopped before its allowance was over.
    assert int(re.search(r"by (\d+) s", cpu["how_stopped"]).group(1)) >= 5


def dump_lines(block, data):
    return [f"ERROR: Block {block} not match", f"here is bad block {block}:", {"raw": data},
            f"end of bad block {block}"]


@pytest.fixture(scope="module")
def damaged_media(tmp_path_factory):
    """Two data stand-ins write what the programs write of damaged media, in both of their passes:
    penstick a fake stick (256 MiB announced, 64 MiB real: 32 dumps of blocks holding the records
    of blocks 192 MiB further on, then one extent), floppy a region of unreadable blocks with a
    block behind it whose dump stops at a zero byte, followed by the list of the bytes that differ."""
    tmp = tmp_path_factory.mktemp("media")
    stick = []
    for b in range(32):
        stick += dump_lines(b, pattern_block(0, b + 196608).decode())
    stick.append("ERROR: blocks 32-196607 not match (196576 blocks)")
    cut = pattern_block(0, 1200)
    floppy = ["Read error on floppy, block 100", "reason: Input/output error",
              "ERROR: read error on blocks 100-163 (64 blocks): Input/output error",
              *dump_lines(1200, cut[:100].decode()),
              f"bad block 1200: 2 bytes differ at 0x064-0x065: 00 00 for {cut[100]:02x} {cut[101]:02x}"]
    programs = standins(tmp / "bin", {
        "penstick": {"iteration_seconds": 1, "iterations": 2, "lines_at": {"1": stick, "2": stick},
                     "figure": "262144 blocks summed, 1 seconds, 256.00 Mb/sec",
                     "coverage": "pass verified 262144 of 262144 blocks: 65536 good, 0 unreadable, "
                                 "196608 not matching, 0 not read; ended by end of medium"},
        "floppy": {"iteration_seconds": 1, "iterations": 2, "lines_at": {"1": floppy, "2": floppy},
                   "coverage": "pass verified 1376 of 1440 blocks: 1375 good, 64 unreadable, 1 not "
                               "matching, 0 not read; ended by end of medium"},
    })
    proc = run_certify(["--time", "1 min", "--dir", tmp / "t", "--programs", programs, "--json",
                        tmp / "run.json", "penstick", "floppy"],
                       box=FakeMachine(tmp / "machine").sandbox())
    report = json.loads((tmp / "run.json").read_text())
    return proc, {t["name"]: t for t in report["tests"]}


@pytest.mark.sanitize
def test_a_fake_stick_fails_with_what_was_verified_and_what_wrapped(damaged_media):
    proc, tests = damaged_media
    assert proc.returncode == 1, proc.stdout + proc.stderr
    stick = tests["penstick"]
    assert stick["verdict"] == "FAIL"
    assert stick["how_stopped"] == ("ran its time, verified 64.0 of 256.0 MB; 192.0 MB wrapped onto "
                                    "the first 64 MB")
    assert stick["why"] == "penstick: FAIL: 196608 bad blocks (0-196607), see the decode"
    groups = stick["bad_block_summary"]
    assert [g["block"] for g in groups] == list(range(32))
    assert all(g["iterations"] == [1, 2] for g in groups)


@pytest.mark.sanitize
def test_a_read_error_region_hides_nothing_behind_it(damaged_media):
    proc, tests = damaged_media
    floppy = tests["floppy"]
    assert floppy["verdict"] == "FAIL"
    assert floppy["why"] == ("floppy: FAIL: 64 unreadable blocks (100-163), 1 bad block (1200), see "
                             "the decode")
    # The dump stops at the first of the two zero bytes; the list after it shows them.
    [block] = floppy["bad_block_summary"]
    assert "with 2 bytes changed: offset 0x064 holds 0x00 for" in block["readings"][0]["diagnosis"]
