"""penstick run as the harness runs it, on sticks that are image files: named through
"config:usbdevice:", or bound at the default candidate paths inside a private /dev.

All runs start together in the module fixture, each driven by its own thread (the slowest, the
ones held mid-pass, take some 15 seconds), so the file takes about that long.
"""

import os
import shutil
import signal
import time
from pathlib import Path

import pytest

import velk
from removable import (
    FLOPPY_BYTES,
    device_sandbox,
    finished,
    pattern_block,
    progress_lines,
    run_penwriter,
    run_side_by_side,
    sparse_image,
    stop_mid_pass,
    write_pattern_image,
    write_penwriter_config,
)

STICK_BLOCKS = 16000
BIG_BLOCKS = 65536  # a pass long enough to be caught in its middle


def passes(texts):
    return [t for t in texts if " blocks summed, " in t]


class Run:
    """One penstick run: test directory, optional sandbox, how it is driven, what it left."""

    def __init__(self, root, name, usbdevice, extra=(), mode="Hard"):
        self.name = name
        self.dir = Path(root, name)
        self.dir.mkdir()
        self.box = None
        self.cwd = self.dir
        velk.write_config(self.dir, "penstick", mode=mode,
                          extra=[f"config:usbdevice:{usbdevice}", *extra])
        self.steer = None  # called with the running process, ends the run
        self.stop_first = False
        self.after_penwriter = None

    def stop_after_passes(self, count):
        def steer(proc):
            assert velk.wait_for(lambda: len(passes(velk.texts(self.log()))) >= count, 60)
            (self.dir / "stop").touch()
        self.steer = steer

    def log(self):
        return velk.read_log(self.dir, "penstick")

    def drive(self):
        if self.after_penwriter is not None:
            self.penwriter = self.after_penwriter()
        if self.stop_first:
            (self.dir / "stop").touch()
        proc = velk.start_program("penstick", self.dir, sandbox=self.box, cwd=self.cwd)
        try:
            if self.steer is not None:
                self.steer(proc)
            proc.wait(timeout=600)
        finally:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGCONT)
                proc.kill()
                proc.wait()
        self.returncode = proc.returncode
        self.stderr = proc.stderr.read()
        self.lines = self.log()
        self.texts = velk.texts(self.lines)
        self.status = velk.read_status(self.dir, "penstick")
        return self


def hold_mid_pass(run, image, size, then):
    """Steering: catch the pass in the middle of the image, do `then(position)` while the
    program is stopped, and let it go on."""
    def steer(proc):
        run.position = stop_mid_pass(proc.pid, image, size)
        try:
            then(run.position)
        finally:
            os.kill(proc.pid, signal.SIGCONT)
    return steer


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    root = tmp_path_factory.mktemp("penstick")
    media = root / "media"
    media.mkdir()
    stick = write_pattern_image(media / "stick.img", STICK_BLOCKS)
    big = write_pattern_image(media / "big.img", BIG_BLOCKS)
    runs = {}

    # penwriter prepares a blank stick, then penstick verifies it pass after pass.
    r = runs["written"] = Run(root, "written", root / "written.img")
    sparse_image(root / "written.img", STICK_BLOCKS * 1024)
    write_penwriter_config(r.dir, str(root / "written.img"))
    r.after_penwriter = lambda r=r: run_penwriter(r.dir)
    r.stop_after_passes(2)

    # A stick holding the pattern of another file number, with an error maximum of 5.
    r = runs["other"] = Run(root, "other", root / "other.img", extra=["config:errormax:5"])
    write_pattern_image(root / "other.img", STICK_BLOCKS, filenum=1)

    # A stop file from the start: the pass ends at its first poll, after block 0.
    r = runs["stop_first"] = Run(root, "stop_first", stick)
    r.stop_first = True

    # A stop file made in the middle of a pass.
    r = runs["stop_mid"] = Run(root, "stop_mid", big)
    r.steer = hold_mid_pass(r, big, big.stat().st_size,
                            lambda pos, r=r: (r.dir / "stop").touch())

    # A stick that ends before the size found: cut short while a pass is under way.
    shrinking = root / "shrinking.img"
    shutil.copyfile(big, shrinking)
    r = runs["ends_early"] = Run(root, "ends_early", shrinking)

    def cut(pos, r=r):
        r.cut_at = pos // 1024 + 512
        os.truncate(shrinking, r.cut_at * 1024)

    steer_cut = hold_mid_pass(r, shrinking, shrinking.stat().st_size, cut)

    def steer_then_stop(proc, r=r, steer_cut=steer_cut):
        steer_cut(proc)
        assert velk.wait_for_log(r.dir, "penstick", "read error", timeout=600)
        (r.dir / "stop").touch()

    r.steer = steer_then_stop

    # A stick pulled out after the first pass: each later pass fails to open it.
    pulled = root / "pulled.img"
    shutil.copyfile(stick, pulled)
    r = runs["pulled"] = Run(root, "pulled", pulled)

    def pull_then_stop(proc, r=r):
        assert velk.wait_for_log(r.dir, "penstick", " blocks summed, ", timeout=600)
        pulled.unlink()
        assert velk.wait_for_log(r.dir, "penstick", "Unable to open", timeout=600)
        (r.dir / "stop").touch()

    r.steer = pull_then_stop

    # The device search, as penstick reports it (finddevice's table of cases).
    floppy = sparse_image(media / "floppy.img", FLOPPY_BYTES)
    zeros = dict(extra=["config:errormax:1"])  # a blank stick: the pass ends at block 0

    r = runs["auto_stick_floppy"] = Run(root, "auto_stick_floppy", "auto", **zeros)
    r.box = device_sandbox({"/dev/dsk/c2b0t0d0p0": sparse_image(root / "s128.img", 128 << 20),
                            "/dev/dsk/c3b0t0d0p0": floppy})

    r = runs["auto_floppy_only"] = Run(root, "auto_floppy_only", "auto")
    r.box = device_sandbox({"/dev/dsk/c2b0t0d0p0": None, "/dev/dsk/c3b0t0d0p0": floppy,
                            "/dev/dsk/c4b0t0d0p0": None})

    runs["small_8mb"] = Run(root, "small_8mb", sparse_image(media / "s8.img", 8 << 20))
    runs["small_15999"] = Run(root, "small_15999",
                              sparse_image(media / "s15999.img", 15999 * 1024))
    runs["empty_key"] = Run(root, "empty_key", "")
    r = runs["auto_cap"] = Run(root, "auto_cap", "Auto")
    r.cwd = root / "auto_cap_cwd"
    r.cwd.mkdir()
    os.symlink(stick, r.cwd / "Auto")
    r.stop_first = True
    runs["huge"] = Run(root, "huge", sparse_image(media / "s4g.img", 4 << 30), **zeros)
    # Past the large-device sizing's 10 GB: a stick named by its path is sized to its end; the
    # "auto" search keeps such a device away (a hard disk, likely).
    runs["named_16g"] = Run(root, "named_16g", sparse_image(media / "s16g.img", 16 << 30), **zeros)
    r = runs["auto_12g"] = Run(root, "auto_12g", "auto")
    r.box = device_sandbox({"/dev/dsk/c2b0t0d0p0": sparse_image(root / "s12g.img", 12 << 30),
                            "/dev/dsk/c3b0t0d0p0": None, "/dev/dsk/c4b0t0d0p0": None})

    run_side_by_side(runs)
    yield runs
    for r in runs.values():
        if r.box is not None:
            shutil.rmtree(r.box.tmp, ignore_errors=True)
    shutil.rmtree(media, ignore_errors=True)
    for image in root.glob("*.img"):
        image.unlink()


# ---- penwriter then penstick on the same stick ---------------------------------------------


def test_penwriter_prepares_the_stick_penstick_then_passes(runs):
    r = finished(runs, "written")
    out = r.penwriter.stdout.splitlines()
    assert r.penwriter.returncode == 0, r.penwriter.stdout
    path = str(Path(r.dir).parent / "written.img")
    assert out[0] == f"pid:{out[0][4:]}" and out[0][4:].isdigit()
    assert out[1] == f"Burning Flash Memory Device: {path}"
    write_progress, read_progress = out[2:103], out[106:207]
    wanted = [f"{p:3d} percent complete" for p in range(101)]
    assert write_progress == wanted and read_progress == wanted
    assert out[103].startswith(f"{STICK_BLOCKS} blocks written, ")
    assert out[104].startswith("write latency: ")
    assert out[105] == f"Summing Flash Memory Device {path}"
    assert out[207].startswith(f"{STICK_BLOCKS} blocks summed, ")
    verified = (f"pass verified {STICK_BLOCKS} of {STICK_BLOCKS} blocks: {STICK_BLOCKS} good, "
                "0 unreadable, 0 not matching, 0 not read; ended by end of medium")
    assert out[208] == verified and out[209].startswith("read latency: ")
    assert out[210:] == ["tested 15.6 of 15.6 MB", "Format complete"]

    assert r.returncode == 0
    summed = passes(r.texts)
    assert all(t.startswith(f"{STICK_BLOCKS} blocks summed, ") for t in summed[:2])
    assert r.texts.count("tested 15.6 of 15.6 MB") >= 2  # the whole stick, pass after pass
    # A pass begun after the stop file appeared ends at its first poll.
    assert all(t.startswith("1 blocks summed, ") for t in summed[2:]) and len(summed) <= 3
    assert not [t for t in r.texts if "ERROR" in t]
    assert r.status["errors"] == "0" and r.status["running"] == "Stopped"
    assert r.texts.count(f"Sizing {path}") == 1  # found once per run


def test_rates_are_megabytes_per_second_from_the_exact_time(runs):
    # The rate comes from the pass's monotonic time, the seconds shown are whole seconds of the
    # clock: the time behind the rate lies within a second of them, and is never taken as 0.
    r = finished(runs, "written")
    figure = lambda t: " blocks written, " in t or " blocks summed, " in t
    checked = [t for t in passes(r.texts) if figure(t)]
    written = [t for t in r.penwriter.stdout.splitlines() if figure(t)]
    assert checked and written, (r.texts, r.penwriter.stdout)  # penstick's passes and penwriter's
    for line in checked + written:
        blocks, seconds, rate = line.split(", ")
        count, secs = int(blocks.split()[0]), int(seconds.split()[0])
        assert rate.endswith(" Mb/sec")
        mb = float(rate.split()[0])
        assert mb + 0.01 >= count / 1024 / (secs + 1), line
        assert count == 1 or mb > 0, line  # a one-block pass may round to 0.00
        if secs >= 2:
            assert mb - 0.01 <= count / 1024 / (secs - 1), line


# ---- what a pass finds -----------------------------------------------------------------------


def test_another_file_numbers_pattern_mismatches_from_block_0_until_the_error_maximum(runs):
    r = finished(runs, "other")
    assert [t for t in r.texts if t.startswith("ERROR: Block ")] == [
        f"ERROR: Block {n} not match" for n in range(5)
    ]
    assert "Maximum # of errors exceeded, aborting" in r.texts
    assert passes(r.texts)[0].startswith("5 blocks summed, ")
    assert "ERROR: errors ocurred, see above" in r.texts
    assert r.texts[-1] == "Stopping test normally, 5 errors"  # ended after iteration 1
    # Each dump is the block as read, whole, between its two lines.
    raws = [l.raw for l in r.lines]
    for n in range(5):
        start = next(i for i, l in enumerate(r.lines) if l.text == f"here is bad block {n}:")
        assert r.lines[start + 65].text == f"end of bad block {n}"
        assert "\n".join(raws[start + 1 : start + 65]) + "\n" == pattern_block(1, n).decode()


def test_stop_file_from_the_start_ends_the_pass_after_block_0(runs):
    r = finished(runs, "stop_first")
    assert [t for t in r.texts if t.startswith("Iteration ")] == [
        "Iteration 1: Starting", "Iteration 1: Complete"]
    assert passes(r.texts)[0].startswith("1 blocks summed, ")
    assert r.texts[-1] == "Stopping test abnormally, 0 errors"


def test_stop_file_mid_pass_ends_it_at_the_next_multiple_of_1024(runs):
    r = finished(runs, "stop_mid")
    summed = int(passes(r.texts)[-1].split()[0])
    last_read = r.position // 1024 - 1  # the block the pass was at when the file appeared
    assert (summed - 1) % 1024 == 0
    assert last_read <= summed - 1 <= last_read + 1024 < BIG_BLOCKS
    assert r.texts[-1] == "Stopping test abnormally, 0 errors"


def test_stick_ending_before_its_size_is_a_failed_pass(runs):
    r = finished(runs, "ends_early")
    cut = f"ERROR: read error on block {r.cut_at}"
    first = r.texts.index(cut)
    assert r.texts[first + 1].startswith(f"{r.cut_at} blocks summed, ")
    assert r.texts[first + 2].startswith(f"pass verified {r.cut_at} of ")
    assert r.texts[first + 2].endswith("; ended by end of data")
    # The pass met the end early: less than the stick announced was verified, told once more
    # as the reason but counted once.
    tested = r.texts[first + 4]
    assert tested.startswith("tested ") and tested.endswith(" of 64.0 MB")
    assert r.texts[first + 5] == "ERROR: only " + tested[len("tested "):] + " readable"
    assert r.texts[first + 6] == "ERROR: errors ocurred, see above"
    assert int(r.status["errors"]) >= 1


def test_stick_gone_after_the_first_pass_fails_each_later_pass(runs):
    r = finished(runs, "pulled")
    path = str(Path(r.dir).parent / "pulled.img")
    assert passes(r.texts)[0].startswith(f"{STICK_BLOCKS} blocks summed, ")
    i = r.texts.index(f"Unable to open {path}")
    assert r.texts[i - 1] == f"Summing Flash Memory Device {path}"
    assert r.texts[i + 1 : i + 3] == ["reason: No such file or directory",
                                      "ERROR: errors ocurred, see above"]
    assert len(passes(r.texts)) == 1  # no summary for a pass that could not open the stick
    assert r.texts.count(f"Sizing {path}") == 1  # not searched again


# ---- the device search -----------------------------------------------------------------------

NONE_FOUND = ["No valid USB devices found", "ERROR: Abort received"]


def search_lines(r):
    """The texts from the first sizing line up to the first Summing line (or the abort)."""
    texts = r.texts
    start = next(i for i, t in enumerate(texts) if t.startswith("Sizing "))
    end = next(i for i, t in enumerate(texts) if t.startswith("Summing ") or t in NONE_FOUND)
    return texts[start:end]


def sized(r):
    return [t[len("Sizing "):] for t in search_lines(r) if t.startswith("Sizing ")]


def test_auto_takes_the_first_stick_and_sizes_no_further(runs):
    r = finished(runs, "auto_stick_floppy")
    assert sized(r) == ["/dev/dsk/c2b0t0d0p0"]
    assert "base 10 size is 262144 half blocks, 131072 k, 131 Mb   0.13 Gb" in r.texts
    assert "Summing Flash Memory Device /dev/dsk/c2b0t0d0p0" in r.texts


def test_auto_with_only_a_floppy_finds_nothing_and_aborts(runs):
    r = finished(runs, "auto_floppy_only")
    assert r.returncode == 0
    assert sized(r) == ["/dev/dsk/c2b0t0d0p0", "/dev/dsk/c3b0t0d0p0", "/dev/dsk/c4b0t0d0p0"]
    lines = search_lines(r)
    assert lines[1] == "Unable to open /dev/dsk/c2b0t0d0p0"
    assert lines.count("Floppy device found") == 1
    assert lines.index("Floppy device found") > lines.index("Sizing /dev/dsk/c3b0t0d0p0")
    assert r.texts[-3:] == [*NONE_FOUND, "Stopping test abnormally, 1 errors"]
    assert r.status["running"] == "Stopped" and r.status["errors"] == "1"


@pytest.mark.parametrize("name", ["small_8mb", "small_15999"])
def test_stick_below_16000_blocks_is_ignored(runs, name):
    r = finished(runs, name)
    lines = search_lines(r)
    assert lines[-1] == "USB device too small, < 16 Mb, ignoring"
    assert r.texts[-3:] == [*NONE_FOUND, "Stopping test abnormally, 1 errors"]


def test_empty_key_is_an_empty_path(runs):
    r = finished(runs, "empty_key")
    assert search_lines(r) == ["Sizing ", "Unable to open ", "reason: No such file or directory"]
    assert r.texts[-3:-1] == NONE_FOUND


def test_capitalised_auto_is_a_path(runs):
    r = finished(runs, "auto_cap")
    assert sized(r) == ["Auto"]
    assert "Summing Flash Memory Device Auto" in r.texts


def test_stick_of_4_gb_is_sized_whole(runs):
    r = finished(runs, "huge")
    assert "base 10 size is 8388608 half blocks, 4194304 k, 4194 Mb   4.19 Gb" in r.texts
    assert "Summing Flash Memory Device " + str(Path(r.dir).parent / "media" / "s4g.img") in r.texts
    assert "tested 0.0 of 4.0 GB" in r.texts  # a blank stick: block 0 already wrong


def test_named_stick_beyond_10_gb_is_sized_to_its_end_and_auto_refuses_one(runs):
    r = finished(runs, "named_16g")
    assert "Sized beyond the bound: 33554432 half blocks, 16.00 GB" in r.texts
    assert "tested 0.0 of 16.0 GB" in r.texts
    r = finished(runs, "auto_12g")
    assert "USB device too large, > 10 Gb, possible hard drive, ignoring" in search_lines(r)
    assert r.texts[-3:-1] == NONE_FOUND
