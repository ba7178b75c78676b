"""penwriter run as a technician runs it: in a folder holding "res/velk.config", on sticks that are
image files named by "config:usbdevice:" or bound at the default candidate paths inside a private
/dev, and on images that are mounted inside a private mount namespace.

All runs start together in the module fixture (each spends 3 seconds in the configuration
reader's pause), so the file takes some 6 seconds.
"""

import os
import shlex
import shutil
from pathlib import Path

import pytest

import velk
from removable import (
    FLOPPY_BYTES,
    device_sandbox,
    finished,
    first_mismatch,
    pattern_block,
    penwriter_held_in_readback,
    read_held,
    run_penwriter,
    run_side_by_side,
    sparse_image,
    write_penwriter_config,
)

STICK_BLOCKS = 16000
NOT_FOUND = "ERROR: No valid USB devices found"


class Run:
    def __init__(self, root, name, usbdevice, **config):
        self.dir = Path(root, name)
        self.dir.mkdir()
        self.usbdevice = usbdevice
        write_penwriter_config(self.dir, usbdevice, **config)
        self.box = None
        self.action = None  # a run of its own kind, in place of a plain one

    def drive(self):
        if self.action is not None:
            self.returncode, self.out = self.action()
        else:
            done = run_penwriter(self.dir, sandbox=self.box)
            self.returncode, self.out, self.stderr = done.returncode, done.stdout.splitlines(), done.stderr
        return self


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    root = tmp_path_factory.mktemp("penwriter")
    runs = {}

    def stick(name, size=STICK_BLOCKS * 1024):
        return sparse_image(root / name, size)

    # The search, as penwriter reports it.
    r = runs["auto_stick_floppy"] = Run(root, "auto_stick_floppy", "auto")
    r.stick, r.floppy = stick("s128.img", 128 << 20), stick("floppy.img", FLOPPY_BYTES)
    r.box = device_sandbox({"/dev/dsk/c2b0t0d0p0": r.stick, "/dev/dsk/c3b0t0d0p0": r.floppy})

    r = runs["auto_floppy_only"] = Run(root, "auto_floppy_only", "auto")
    r.box = device_sandbox({"/dev/dsk/c2b0t0d0p0": None,
                            "/dev/dsk/c3b0t0d0p0": stick("floppy2.img", FLOPPY_BYTES),
                            "/dev/dsk/c4b0t0d0p0": None})

    r = runs["small"] = Run(root, "small", str(stick("s8.img", 8 << 20)))
    r.image = Path(r.usbdevice)
    runs["empty_key"] = Run(root, "empty_key", "")
    r = runs["auto_cap"] = Run(root, "auto_cap", "Auto")
    sparse_image(r.dir / "Auto", STICK_BLOCKS * 1024)
    runs["no_test_line"] = Run(root, "no_test_line", "auto", test_line="test:penwriter:Hard")

    # A write-protected stick: the device opens read-only and only read-only.
    r = runs["read_only"] = Run(root, "read_only", "auto")
    r.box = device_sandbox({"/dev/dsk/c2b0t0d0p0": stick("ro.img")})
    r.box.shell("mount -o remount,bind,ro /dev/dsk/c2b0t0d0p0")

    # A stick that takes less than it reads as: writes fail at 1 MB.
    r = runs["write_short"] = Run(root, "write_short", "auto")
    r.box = velk.Sandbox()
    media = str(r.box.tmp / "media")
    r.box.tmpfs(media, "1m").shell(f"truncate -s {STICK_BLOCKS * 1024} {media}/stick.img")
    device_sandbox({"/dev/dsk/c2b0t0d0p0": f"{media}/stick.img"}, r.box)

    # Read-back meets a changed stick: penwriter is held in the middle of its read-back pass
    # while the image is cut short, or a block ahead of it is overwritten.
    def held(run, change):
        def action():
            proc, reader, run.position = penwriter_held_in_readback(
                run.dir, run.usbdevice, run.image, STICK_BLOCKS)
            try:
                change(run.image)
            finally:
                result = read_held(proc, reader)
            return result
        return action

    r = runs["ends_early"] = Run(root, "ends_early", str(stick("cut.img")))
    r.image = Path(r.usbdevice)
    r.action = held(r, lambda image: os.truncate(image, 12000 * 1024))

    def overwrite_block_12000(image):
        with open(image, "r+b") as f:
            f.seek(12000 * 1024)
            f.write(b"bad block\n" * 102 + b"end!")

    r = runs["mismatch"] = Run(root, "mismatch", str(stick("bad.img")))
    r.image = Path(r.usbdevice)
    r.action = held(r, overwrite_block_12000)

    # Mounted sticks: an image with a file system, loop-mounted inside the sandbox.
    for name, usbdevice in (("mounted_image", None), ("mounted_device", "auto")):
        image = stick(f"{name}.img")
        velk_run = Run(root, name, usbdevice or str(image))
        velk_run.image, velk_run.mountpoint = image, root / f"{name}.mnt"
        velk_run.mountpoint.mkdir()
        q = shlex.quote
        box = velk_run.box = velk.Sandbox()
        box.shell(f"mkfs.ext2 -q -F {q(str(image))}")
        box.shell(f"mount -o loop {q(str(image))} {q(str(velk_run.mountpoint))}")
        if usbdevice == "auto":
            # The loop device itself, at the first candidate path.
            device_sandbox({}, box)
            box.shell(f"ln -s \"$(losetup -n -O NAME -j {q(str(image))})\" /dev/dsk/c2b0t0d0p0")
        runs[name] = velk_run

    run_side_by_side(runs)
    yield runs
    for r in runs.values():
        if r.box is not None:
            shutil.rmtree(r.box.tmp, ignore_errors=True)
    for image in [*root.glob("*.img"), root / "auto_cap" / "Auto"]:
        image.unlink()


def pid_line(out):
    assert out[0].startswith("pid:") and out[0][4:].isdigit()
    return out[1:]


# ---- the device search -----------------------------------------------------------------------


def test_auto_writes_the_first_stick_and_leaves_the_floppy_alone(runs):
    r = finished(runs, "auto_stick_floppy")
    assert r.returncode == 0, r.out
    out = pid_line(r.out)
    assert out[0] == "Burning Flash Memory Device: /dev/dsk/c2b0t0d0p0"
    assert "131072 blocks written, " in "\n".join(out)
    assert out[-1] == "Format complete"
    with open(r.stick, "rb") as f:
        assert f.read(1024) == pattern_block(0, 0)
        f.seek(131071 * 1024)
        assert f.read() == pattern_block(0, 131071)
    assert r.floppy.read_bytes() == bytes(FLOPPY_BYTES)


@pytest.mark.parametrize("name, messages", [
    ("auto_floppy_only", ["Floppy device found"]),
    ("small", ["USB device too small, < 16 Mb, ignoring"]),
    ("empty_key", []),
])
def test_no_stick_accepted_is_status_1(runs, name, messages):
    r = finished(runs, name)
    assert r.returncode == 1
    assert pid_line(r.out) == [*messages, NOT_FOUND]


def test_small_stick_is_left_unwritten(runs):
    assert finished(runs, "small").image.read_bytes() == bytes(8 << 20)


def test_capitalised_auto_is_a_path(runs):
    r = finished(runs, "auto_cap")
    assert r.returncode == 0
    assert pid_line(r.out)[0] == "Burning Flash Memory Device: Auto"
    assert first_mismatch(r.dir / "Auto", STICK_BLOCKS) is None


def test_configuration_without_the_penstick_line_is_refused(runs):
    r = finished(runs, "no_test_line")
    assert r.returncode == 1
    assert pid_line(r.out) == ["Unable to read config file",
                               'Bad data in res/velk.config: no "test:penstick:" line']


# ---- writing ---------------------------------------------------------------------------------


def test_write_protected_stick_cannot_be_created(runs):
    r = finished(runs, "read_only")
    assert r.returncode == 1
    assert pid_line(r.out) == ["Burning Flash Memory Device: /dev/dsk/c2b0t0d0p0",
                               "Unable to create /dev/dsk/c2b0t0d0p0",
                               "reason: Read-only file system"]


def test_failed_writes_name_their_block_and_why_and_the_pass_goes_on(runs):
    # The stick takes 1 MB: every write from there on fails, one line for all of them, and the
    # read-back judges what the stick holds.
    r = finished(runs, "write_short")
    assert r.returncode == 1
    out = [line for line in pid_line(r.out) if not line.endswith(" percent complete")]
    i = next(k for k, line in enumerate(out) if line.startswith("ERROR: write error on block "))
    failed = int(out[i].rsplit(" ", 1)[1])  # 1024 here: the 1 MB the stick takes
    assert 0 < failed < STICK_BLOCKS
    assert out[i + 1:i + 4] == [
        "reason: No space left on device",
        f"ERROR: write error on blocks {failed}-{STICK_BLOCKS - 1} ({STICK_BLOCKS - failed} blocks): "
        "No space left on device",
        out[i + 3]]
    assert out[i + 3].startswith(f"{failed} blocks written, ")
    assert out[i + 4].startswith("write latency: ")
    assert f"ERROR: Block {failed} not match" in out
    assert out[-2:] == [f"tested {failed / 1024:.1f} of 15.6 MB", "Format complete with errors"]


# ---- reading back ----------------------------------------------------------------------------


def readback(out):
    return out[out.index(next(l for l in out if l.startswith("Summing Flash Memory Device "))):]


def test_read_back_ending_early_is_a_failed_verification(runs):
    r = finished(runs, "ends_early")
    assert r.position < 12000 * 1024  # it was held before the cut
    assert r.returncode == 1
    tail = readback(r.out)
    assert tail[-8] == " 75 percent complete"  # after block 11999
    assert tail[-7] == "ERROR: read error on block 12000"
    assert tail[-6].startswith("12000 blocks summed, ")
    # How much of the stick was verified, and why the pass ended: the stick ended early.
    assert tail[-5] == ("pass verified 12000 of 16000 blocks: 12000 good, 0 unreadable, "
                        "0 not matching, 4000 not read; ended by end of data")
    assert tail[-4].startswith("read latency: ")
    assert tail[-3:] == ["tested 11.7 of 15.6 MB", "ERROR: only 11.7 of 15.6 MB readable",
                         "Format complete with errors"]


def test_block_differing_on_read_back_ends_the_pass_with_errors(runs):
    r = finished(runs, "mismatch")
    assert r.returncode == 1
    tail = readback(r.out)
    i = tail.index("ERROR: Block 12000 not match")
    assert tail[i + 1] == "here is bad block 12000:"
    assert tail[i + 2 : i + 104] == ["bad block"] * 102
    assert tail[i + 104] == "end!end of bad block 12000"  # the dump adds no newline
    assert tail[i + 105].startswith("bad block 12000: 1012 bytes differ at 0x000-0x04e: ")
    assert tail[i + 106].startswith("12000 blocks summed, ")
    assert tail[i + 107] == ("pass verified 12001 of 16000 blocks: 12000 good, 0 unreadable, "
                             "1 not matching, 3999 not read; ended by error maximum")
    # The stick did not end early: no "only ... readable", the bad block fails the pass.
    assert tail[i + 109:] == ["tested 11.7 of 15.6 MB", "Format complete with errors"]


# ---- mounted sticks ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["mounted_image", "mounted_device"])
def test_mounted_stick_is_refused_before_anything_is_written(runs, name):
    r = finished(runs, name)
    assert r.returncode == 1, r.out
    out = pid_line(r.out)
    device = "/dev/dsk/c2b0t0d0p0" if r.usbdevice == "auto" else r.usbdevice
    assert len(out) == 1
    prefix = f"ERROR: {device} is in use: /dev/loop"
    assert out[0].startswith(prefix) and out[0].endswith(f" is mounted on {r.mountpoint}"), out
    # Still the file system it was: nothing of the pattern reached it.
    assert first_mismatch(r.image, 1) == 0
    with open(r.image, "rb") as f:
        f.seek(1024 + 56)
        assert f.read(2) == b"\x53\xef"  # the ext2 superblock's magic number
