"""penstick on faulty block devices made by an outside fault injector (nbdkit behind nbdfuse on a
loop device, tests/support/nbd.py): a stick with an unreadable region and a flipped byte behind
it, a fake-capacity stick that announces four times the data it holds, a
slow stick, and a healthy one. Every pass must find all the damage, name its extent exactly,
keep its log small and say what it verified. All runs go at once; some 20 seconds.
"""

import re
import shutil
import tempfile
from pathlib import Path

import pytest

import velk
from nbd import NbdDevice
from removable import finished, run_side_by_side, write_pattern_image

EIO = "Input/output error"
BLOCKS = 16384  # 16 MiB of pattern
FLIPPED = (12000, 0x123)  # block, offset: behind both regions
BAD = (5000, 64)  # the unreadable region: first block, blocks


def passes(texts):
    return [t for t in texts if t.startswith("pass verified ")]


class Run:
    """penstick on one device until its first pass is over (then the stop file), or, with
    `stop_on`, until a line starting so appears (then the stop file mid-pass)."""

    def __init__(self, root, name, image, stop_on=None, extra=(), **device):
        self.name, self.image, self.stop_on, self.device = name, image, stop_on, device
        self.dir = Path(root, name)
        self.dir.mkdir()
        self.extra = list(extra)

    def drive(self):
        with NbdDevice(self.image, **self.device) as dev:
            self.path = dev.path
            velk.write_config(self.dir, "penstick", runtime="5 min",
                              extra=[f"config:usbdevice:{dev.path}", *self.extra])
            proc = velk.start_program("penstick", self.dir)
            try:
                def seen():
                    texts = velk.texts(velk.read_log(self.dir, "penstick"))
                    if self.stop_on:
                        return any(t.startswith(self.stop_on) for t in texts)
                    return bool(passes(texts))

                assert velk.wait_for(lambda: proc.poll() is not None or seen(), 240, 0.05)
                (self.dir / "stop").touch()
                proc.wait(timeout=240)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        self.returncode = proc.returncode
        self.lines = velk.read_log(self.dir, "penstick")
        self.texts = velk.texts(self.lines)
        self.status = velk.read_status(self.dir, "penstick")
        self.log_bytes = (self.dir / "penstick.log").stat().st_size

    def first_pass(self):
        start = self.texts.index("Iteration 1: Starting")
        end = next(i for i, t in enumerate(self.texts) if t.startswith("tested "))
        return self.texts[start:end + 1]


@pytest.fixture(scope="module")
def runs():
    root = Path(tempfile.mkdtemp(prefix="velk-nbd-devices-"))
    try:
        good = write_pattern_image(root / "good.img", BLOCKS)
        damaged = write_pattern_image(root / "damaged.img", BLOCKS)
        with open(damaged, "r+b") as f:
            f.seek(FLIPPED[0] * 1024 + FLIPPED[1])
            f.write(b"#")
        runs = {
            "damaged": Run(root, "damaged", damaged, bad=[BAD]),
            # 16 MiB of data announced as 64 MiB: the rest reads as zeros.
            "fake": Run(root, "fake", good, filters=["truncate"], args=["truncate=64M"]),
            # Every read of the device waits 1.5 s; the limit is 1 s. The stop file comes with
            # the first slow read and must end the pass long before its end (256 MiB).
            "slow": Run(root, "slow", good, stop_on="ERROR: block ",
                        extra=["config:latencylimit:1"], filters=["truncate", "delay"],
                        args=["truncate=256M", "rdelay=1500ms"]),
            "healthy": Run(root, "healthy", good),
        }
        run_side_by_side(runs)
        yield runs
    finally:
        shutil.rmtree(root, ignore_errors=True)


def test_every_unreadable_block_and_the_flipped_byte_behind_them_are_found(runs):
    r = finished(runs, "damaged")
    t = r.first_pass()
    first, count = BAD
    i = t.index(f"ERROR: read error on block {first}: {EIO}")
    assert t[i + 1] == f"ERROR: read error on blocks {first}-{first + count - 1} ({count} blocks): {EIO}"
    # Nothing but the region was unreadable.
    assert len([x for x in t if x.startswith("ERROR: read error on block")]) == 2
    block, offset = FLIPPED
    i = t.index(f"ERROR: Block {block} not match")
    assert t[i + 1] == f"here is bad block {block}:"
    assert f"bad block {block}: 1 bytes differ at 0x{offset:03x}: 23 for 62" in t[i:]
    unreadable = count
    assert passes(t) == [
        f"pass verified {BLOCKS - unreadable} of {BLOCKS} blocks: {BLOCKS - unreadable - 1} good, "
        f"{unreadable} unreadable, 1 not matching, 0 not read; ended by end of medium"]
    # Each unreadable block is an error, and so is the bad one; the stick did not end early.
    assert int(r.status["errors"]) >= unreadable + 1
    assert not [x for x in t if x.startswith("ERROR: only ")]


def test_fake_capacity_is_found_with_a_small_log(runs):
    r = finished(runs, "fake")
    t = r.first_pass()
    dumps = [x for x in t if x.startswith("here is bad block ")]
    assert dumps == [f"here is bad block {b}:" for b in range(BLOCKS, BLOCKS + 32)]
    assert t.count(f"ERROR: blocks {BLOCKS + 32}-65535 not match ({65536 - BLOCKS - 32} blocks)") == 1
    assert passes(t) == [
        f"pass verified 65536 of 65536 blocks: {BLOCKS} good, 0 unreadable, {65536 - BLOCKS} not "
        "matching, 0 not read; ended by end of medium"]
    assert "tested 16.0 of 64.0 MB" in t
    assert not [x for x in t if x.startswith("ERROR: only ")]  # it answered for every block
    assert int(r.status["errors"]) >= 65536 - BLOCKS
    assert r.log_bytes < 200 * 1024


def test_slow_device_is_named_and_the_stop_file_ends_the_pass(runs):
    r = finished(runs, "slow")
    t = r.texts
    slow = [x for x in t if re.fullmatch(
        r"ERROR: block \d+ took \d+\.\d s to read, over the limit of 1 s", x)]
    assert slow, t[-12:]
    (verified,) = passes(t)
    m = re.fullmatch(r"pass verified (\d+) of 262144 blocks: .*, (\d+) not read; ended by stop",
                     verified)
    assert m and int(m[2]) > 0, verified
    latency = next(x for x in t if x.startswith("read latency: "))
    m = re.fullmatch(r"read latency: p50 \d+\.\d{3} ms, p99 \d+\.\d{3} ms, slowest (\d+\.\d{3}) ms "
                     r"at block \d+", latency)
    assert m and float(m[1]) >= 1000, latency
    assert r.texts[-1].startswith("Stopping test abnormally")


def test_healthy_device_has_no_false_line(runs):
    r = finished(runs, "healthy")
    t = r.first_pass()
    assert not [x for x in t if x.startswith(("ERROR", "WARNING", "NOTE"))]
    assert passes(t) == [f"pass verified {BLOCKS} of {BLOCKS} blocks: {BLOCKS} good, 0 unreadable, "
                         "0 not matching, 0 not read; ended by end of medium"]
    assert "tested 16.0 of 16.0 MB" in t
    assert r.status["errors"] == "0"
