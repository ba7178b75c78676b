"""A fake-capacity USB stick, the commonest USB fault: it announces 256 MiB and holds 64 MiB, and
every block beyond 64 MiB lands on the first 64 MiB again. The image is served by the
fault-injecting FUSE file system (its capacity rule, every request reaching it) and attached to a
loop device, which certify hands to penwriter and penstick through their fixed path.

penwriter writes all 256 MiB in order, so each of the first 64 MiB ends up holding the block
written last onto it, from 192 MiB further on: the read-back fails at block 0, penstick fails in
the same way, and certify decodes each bad block as a block from another place on the medium, a
multiple of 64 MiB away. The file takes some 15 seconds (penwriter's 256 MiB through FUSE).
"""

import json
import subprocess

import pytest

import velk
from fake_sysfs import Loop
from faultfs import FaultFS

REAL_BLOCKS = 65536  # 64 MiB
ANNOUNCED_BLOCKS = 4 * REAL_BLOCKS


@pytest.fixture(scope="module")
def fake_stick(tmp_path_factory):
    # Every request reaches the daemon (no page cache of its own hides the wrap); one thread
    # serves the loop device's requests, which come one at a time, fastest.
    fs = FaultFS(options=["-s", "-o", "direct_io"])
    with open(fs.source / "stick.img", "wb") as f:
        f.truncate(REAL_BLOCKS * 1024)
    fs.start()
    fs.rules("capacity stick.img 256M 64M")
    loop = Loop(fs.mounted("stick.img"), namespace_of=fs.proc.pid)
    root = tmp_path_factory.mktemp("fake")
    try:
        assert loop.size == ANNOUNCED_BLOCKS * 1024
        prepared = subprocess.run(
            [velk.program("certify"), "prepare", "usb", "--dir", str(root), "--usbdevice", loop.node,
             "--yes", "--force"], capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
        run = subprocess.run(
            [velk.program("certify"), "--time", "1 min", "--errormax", "5", "--usbdevice", loop.node,
             "--dir", str(root / "t"), "--json", str(root / "r.json"), "penstick"],
            capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
        yield prepared, run, json.loads((root / "r.json").read_text())["tests"][0], root
    finally:
        loop.detach()
        fs.stop()


def distance_of(diagnosis, block):
    """The block a "whole block from another place" names, less the block where it was read."""
    prefix = "a whole block from another place: block "
    assert diagnosis.startswith(prefix), diagnosis
    return int(diagnosis[len(prefix):].split()[0]) - block


def test_penwriter_read_back_fails_and_says_how_little_of_the_stick_is_real(fake_stick):
    prepared, _, _, _ = fake_stick
    assert prepared.returncode == 1, prepared.stdout + prepared.stderr
    out = prepared.stdout.splitlines()
    assert f"{ANNOUNCED_BLOCKS} blocks written, " in prepared.stdout  # all of it took the writes
    bad = next(line for line in out if line.startswith("bad block 0: "))
    assert distance_of(bad[len("bad block 0: "):], 0) % REAL_BLOCKS == 0
    # The stick did not end early, it answers for every block: the bad blocks fail it, with no
    # claim that only part of it is readable.
    assert out[-3:] == ["tested 0.0 of 256.0 MB", "Format complete with errors",
                        "certify: penwriter FAIL"]


def test_penstick_fails_on_blocks_from_64_mib_further_on(fake_stick):
    _, run, test, root = fake_stick
    assert run.returncode == 1, run.stdout + run.stderr
    assert test["verdict"] == "FAIL"
    texts = velk.texts(velk.read_log(root / "t", "penstick"))
    assert "Summing Flash Memory Device /dev/dsk/c2b0t0d0p0" in texts
    assert "base 10 size is 524288 half blocks, 262144 k, 262 Mb   0.26 Gb" in texts  # as announced
    assert "tested 0.0 of 256.0 MB" in texts
    blocks = test["bad_blocks"]
    assert [b["block"] for b in blocks] == [0, 1, 2, 3, 4]
    for b in blocks:
        d = distance_of(b["diagnosis"], b["block"])
        assert b["kind"] == "moved" and d > 0 and d % REAL_BLOCKS == 0, b
