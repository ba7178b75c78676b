"""The data programs move several blocks per call (config:iosize:, and config:direct:) and still
give what a run of one block per call gives: the medium a writing program leaves holds the same
bytes, and every pass reports the same lines, its errors and dumps named by their exact block
however many blocks the call that met them moved.

Every run here has a twin without an I/O size (one block per read; penwriter and floppy write a
page at the least), and their lines are compared, the seconds, rates and latency figures left
out. The media:

- disk: its test directory on faultfs, so the file can be looked at: a byte of block 601 reads
  back changed (the file is kept) and the file system takes no block from 1000 on, so every run's
  write pass meets its stop after block 999, however many blocks its last call asked for;
- floppy: diskette images bound at its device paths, as test_floppy.py makes them;
- penwriter: an image of 16003 blocks, a tail of three blocks behind the last whole page;
- faults inside a call of 1 MiB: unreadable blocks from the middle of a call on faultfs and on
  an nbdkit device, changed bytes in the middle of a call, writes that fail in the middle of a
  call (disk, penwriter, floppy's track), a stick of 16000 blocks (no whole number of calls) and
  a diskette that ends in the middle of a block.

All runs go at once; some 10 seconds.
"""

import re
import shutil
import tempfile
from pathlib import Path

import pytest

import velk
from faultfs import FaultFS
from medium import killed_if_left
from nbd import NbdDevice
from removable import (
    FLOPPY_BYTES,
    finished,
    pattern_block,
    pattern_bytes,
    run_side_by_side,
    sparse_image,
    start_penwriter,
    write_pattern_image,
    write_penwriter_config,
)

pytestmark = pytest.mark.sanitize

EIO = "Input/output error"
FLOPPY = ("/dev/rfd0135ds18", "/dev/fd0135ds18")
IOSIZES = {
    "absent": [],
    "1k": ["config:iosize:1024"],
    "5k": ["config:iosize:5120"],  # five blocks: calls that end off a page
    "64k": ["config:iosize:65536"],
    "1m": ["config:iosize:1048576"],
    "1m-direct": ["config:iosize:1048576", "config:direct:1"],
}
BATCHED = ["1m", "1m-direct"]
PEN_BLOCKS = 16003
STICK_BLOCKS = 16000  # 15 calls of 1 MiB and one of 640 blocks

# Faults on the faultfs mount: a changed byte and a full disk for disk's runs, unreadable blocks
# from the middle of a page and a changed byte on the stick, a write that fails in the middle of a
# track and one in the middle of a block run.
RULES = [
    "corrupt disk-*/disk.file 601 100 0x5a every",
    "fail-write disk-*/disk.file 1000-",
    "fail-write dw-*/disk.file 700",
    "fail-read stick.img 5001-5066",
    "corrupt stick.img 12000 17 0x5a every",
    "fail-write fw-*.img 903",
    "fail-write pw-*.img 3001",
]
NBD_BAD = (5000, 64)
NBD_FLIPPED = (12000, 0x123)
SHORT_DAMAGED = 500  # the short diskette: a changed block, then half a block after block 999


FIGURE = re.compile(r"(\d+ blocks (?:written|summed)), \d+ seconds, \d+\.\d\d [MK]b/sec")


def steady(lines, device=None):
    """The lines any I/O size must give alike: the figures' seconds and rates, the latency lines
    and the warnings of slow requests left out, the medium's own path (each run has one) named
    DEVICE."""
    out = []
    for line in lines:
        if device is not None:
            line = line.replace(device, "DEVICE")
        if line.startswith(("read latency: ", "write latency: ", "WARNING: block ")):
            continue
        m = FIGURE.fullmatch(line)
        out.append(m[1] if m else line)
    return out


def between(lines, first, last):
    """From the first line starting with `first` to the next one starting with `last`."""
    start = next(i for i, t in enumerate(lines) if t.startswith(first))
    end = next(i for i, t in enumerate(lines) if i > start and t.startswith(last))
    return lines[start:end + 1]


class Looping:
    """A looping program until its first iteration (or pass) is over: its lines from there, the
    status errors at the end. `stop_after`: the stop file comes once a line starts so; None: it
    is there from the start."""

    def __init__(self, test, directory, config, box=None, run_dir=None, stop_after=None,
                 section=("Iteration 1: Starting", "Iteration 1: Complete"), device=None):
        self.test, self.dir, self.box = test, Path(directory), box
        self.run_dir = run_dir or str(directory)
        self.stop_after, self.section, self.device = stop_after, section, device
        # disk in gentle mode writes one file; floppy then rests before its next pass, so a stop
        # file made after the first iteration ends the run before anything more is read.
        mode = "Hard" if test == "penstick" else "Gentle"
        velk.write_config(self.dir, test, mode=mode, runtime="15 min", extra=config)

    def drive(self):
        if self.stop_after is None:
            (self.dir / "stop").touch()
        command = [velk.program(self.test), self.run_dir]
        proc = self.box.popen(command) if self.box else velk.start_program(self.test, self.dir)
        with killed_if_left(proc):
            if self.stop_after is not None:
                seen = lambda: any(t.startswith(self.stop_after) for t in self.texts())
                assert velk.wait_for(lambda: proc.poll() is not None or seen(), 600), self.texts()
                (self.dir / "stop").touch()
            proc.communicate(timeout=600)
        self.returncode = proc.returncode
        self.all = self.texts()
        self.lines = steady(between(self.all, *self.section), self.device)
        self.errors = velk.read_status(self.dir, self.test)["errors"]

    def texts(self):
        # Prefixed lines by their text, the lines of a dump as they are.
        return [l.text if l.prefixed else l.raw for l in velk.read_log(self.dir, self.test)]


class Penwriter:
    """penwriter to its end: its output lines (the pid line left out) and exit status."""

    def __init__(self, directory, device, config, box=None):
        self.dir, self.box, self.device = Path(directory), box, device
        write_penwriter_config(self.dir, device, extra=config)

    def drive(self):
        if self.box is None:
            proc = start_penwriter(self.dir)
        else:
            proc = self.box.popen([velk.program("penwriter")], cwd=self.dir)
        with killed_if_left(proc):
            out, _ = proc.communicate(timeout=600)
        self.returncode = proc.returncode
        self.all = out.splitlines()[1:]
        self.lines = steady(self.all, self.device)
        self.errors = self.returncode


class OnNbd(Looping):
    """penstick on an nbdkit device with bad regions, made when the run starts."""

    def __init__(self, directory, image, config):
        self.image, self.config = image, config
        super().__init__("penstick", directory, config, stop_after="tested ",
                         section=("Summing Flash Memory Device", "tested "))

    def drive(self):
        with NbdDevice(self.image, bad=[NBD_BAD]) as dev:
            self.device = dev.path
            velk.write_config(self.dir, "penstick", mode="Hard", runtime="15 min",
                              extra=[f"config:usbdevice:{dev.path}", *self.config])
            super().drive()


def floppy_box(image, blockdev=None, fs=None):
    """A sandbox with the diskette at floppy's raw device path and `blockdev` (or the same image)
    at its block device path."""
    if fs is not None:
        return (fs.sandbox().place(fs.mounted(image), FLOPPY[0])
                .place(fs.mounted(blockdev or image), FLOPPY[1]))
    return velk.Sandbox().place(image, FLOPPY[0]).place(blockdev or image, FLOPPY[1])


@pytest.fixture(scope="module")
def runs():
    root = Path(tempfile.mkdtemp(prefix="velk-io-sizes-"))
    fs = None
    try:
        source = root / "source"
        source.mkdir()
        write_pattern_image(source / "stick.img", STICK_BLOCKS)
        for name in ("absent", *BATCHED):
            sparse_image(source / f"fw-{name}.img", FLOPPY_BYTES)
            sparse_image(source / f"pw-{name}.img", STICK_BLOCKS * 1024)
        fs = FaultFS(source).start()
        fs.rules(*RULES)
        damaged = write_pattern_image(root / "damaged.img", STICK_BLOCKS)
        with open(damaged, "r+b") as f:
            f.seek(NBD_FLIPPED[0] * 1024 + NBD_FLIPPED[1])
            f.write(b"#")
        short = bytearray(pattern_bytes(1000) + pattern_block(0, 1000)[:512])
        at = SHORT_DAMAGED * 1024 + 100
        short[at:at + 4] = b"XXXX"
        (root / "short.img").write_bytes(bytes(short))

        runs = {}

        def folder(name):
            path = root / name
            path.mkdir()
            return path

        def on_fs(name):
            (source / name).mkdir()
            return fs.path(name)

        for io, config in IOSIZES.items():
            runs[f"disk-{io}"] = Looping("disk", on_fs(f"disk-{io}"), config, box=fs.sandbox(),
                                         run_dir=fs.mounted(f"disk-{io}"))
            image = sparse_image(root / f"floppy-{io}.img", FLOPPY_BYTES)
            r = runs[f"floppy-{io}"] = Looping("floppy", folder(f"floppy-{io}"), config,
                                               box=floppy_box(image),
                                               stop_after="Iteration 1: Complete")
            r.image = image
            image = sparse_image(root / f"pen-{io}.img", PEN_BLOCKS * 1024)
            r = runs[f"penwriter-{io}"] = Penwriter(folder(f"penwriter-{io}"), str(image), config)
            r.image = image
        for io in ("absent", *BATCHED):
            config = IOSIZES[io]
            runs[f"penstick-faultfs-{io}"] = Looping(
                "penstick", folder(f"penstick-faultfs-{io}"),
                [f"config:usbdevice:{fs.mounted('stick.img')}", *config], box=fs.sandbox(),
                stop_after="tested ", section=("Summing Flash Memory Device", "tested "))
            runs[f"penstick-nbd-{io}"] = OnNbd(folder(f"penstick-nbd-{io}"), damaged, config)
            runs[f"disk-write-{io}"] = Looping("disk", on_fs(f"dw-{io}"), config,
                                               box=fs.sandbox(), run_dir=fs.mounted(f"dw-{io}"))
            runs[f"penwriter-write-{io}"] = Penwriter(folder(f"penwriter-write-{io}"),
                                                      fs.mounted(f"pw-{io}.img"), config,
                                                      box=fs.sandbox())
            runs[f"floppy-write-{io}"] = Looping("floppy", folder(f"floppy-write-{io}"), config,
                                                 box=floppy_box(f"fw-{io}.img", fs=fs),
                                                 stop_after="Iteration 1: Complete")
            written = sparse_image(root / f"short-{io}.img", FLOPPY_BYTES)
            runs[f"floppy-short-{io}"] = Looping("floppy", folder(f"floppy-short-{io}"), config,
                                                 box=floppy_box(written, root / "short.img"),
                                                 stop_after="Iteration 1: Complete")
        run_side_by_side(runs)
        for name, run in runs.items():
            if name.startswith("disk-") and not name.startswith("disk-write-"):
                kept = source / name / "disk.file"
                run.file = kept.read_bytes() if kept.exists() else None
        yield runs
    finally:
        if fs is not None:
            fs.stop()
        shutil.rmtree(root, ignore_errors=True)


def twins(runs, name, io):
    """The run of `name` at I/O size `io`, and its twin without an I/O size."""
    return finished(runs, f"{name}-{io}"), finished(runs, f"{name}-absent")


def coverage(of, good, unreadable=0, bad=0, ended="end of medium"):
    return (f"pass verified {good + bad} of {of} blocks: {good} good, {unreadable} unreadable, "
            f"{bad} not matching, {of - good - unreadable - bad} not read; ended by {ended}")


# ---- the same medium and the same passes whatever the I/O size ------------------------------


@pytest.mark.parametrize("io", IOSIZES)
def test_disk_leaves_the_same_file_and_its_pass_the_same_lines(runs, io):
    r, ref = twins(runs, "disk", io)
    assert r.returncode == 0, r.all[-5:]
    assert r.lines == ref.lines
    assert r.errors == ref.errors == "1"
    # The write pass met the full disk and its stop at block 1000 in every run, however many
    # blocks the call that took it there asked for.
    assert r.file == pattern_bytes(1000)
    # The block as it read, byte 100 changed, between its two lines.
    changed = bytearray(pattern_block(0, 601))
    changed[100] = 0x5A
    assert ref.lines == [
        "Iteration 1: Starting", "1000 blocks written", "ERROR: Block 601 not match",
        "here is bad block 601:", *changed.decode().splitlines(), "end of bad block 601",
        "bad block 601: 1 bytes differ at 0x064: 5a for 30", "1000 blocks summed",
        coverage(1000, 999, bad=1), "ERROR: errors ocurred, see above", "Iteration 1: Complete"]


@pytest.mark.parametrize("io", IOSIZES)
def test_floppy_writes_the_same_diskette_and_reads_it_alike(runs, io):
    r, ref = twins(runs, "floppy", io)
    assert r.returncode == 0, r.all[-5:]
    assert r.lines == ref.lines
    assert r.errors == ref.errors == "0"
    assert r.image.read_bytes() == pattern_bytes(1440)
    assert ref.lines[1:5] == ["Writing Floppy", "1440 blocks written", "Summing Floppy",
                              "1440 blocks summed"]


@pytest.mark.parametrize("io", IOSIZES)
def test_penwriter_writes_the_same_stick_and_reads_it_alike(runs, io):
    r, ref = twins(runs, "penwriter", io)
    assert r.returncode == 0, r.all[-5:]
    assert r.lines == ref.lines
    assert r.image.read_bytes() == ref.image.read_bytes()
    if io == "absent":
        assert r.image.read_bytes() == pattern_bytes(PEN_BLOCKS)
        assert f"{PEN_BLOCKS} blocks written" in r.lines
        assert coverage(PEN_BLOCKS, PEN_BLOCKS) in r.lines
        assert r.lines[-1] == "Format complete"


# ---- faults inside a call of 1 MiB -----------------------------------------------------------

# The run, and lines its twin must show in this order (among others), with its errors (the
# status count at the end of the run; penwriter: the exit status).
FAULTS = {
    "penstick-faultfs": ([
        f"ERROR: read error on block 5001: {EIO}",
        f"ERROR: read error on blocks 5001-5066 (66 blocks): {EIO}",
        "ERROR: Block 12000 not match", "here is bad block 12000:",
        "bad block 12000: 1 bytes differ at 0x011: 5a for 30",
        f"{STICK_BLOCKS} blocks summed",
        coverage(STICK_BLOCKS, STICK_BLOCKS - 67, unreadable=66, bad=1),
        "tested 15.5 of 15.6 MB"], None),
    "penstick-nbd": ([
        f"ERROR: read error on block 5000: {EIO}",
        f"ERROR: read error on blocks 5000-5063 (64 blocks): {EIO}",
        "ERROR: Block 12000 not match", "here is bad block 12000:",
        "bad block 12000: 1 bytes differ at 0x123: 23 for 62",
        coverage(STICK_BLOCKS, STICK_BLOCKS - 65, unreadable=64, bad=1)], None),
    "disk-write": ([
        "Write error", f"reason: {EIO}", "999 blocks written", "ERROR: Block 700 not match",
        "here is bad block 700:", "end of bad block 700", "1000 blocks summed",
        coverage(1000, 999, bad=1)], "2"),
    "penwriter-write": ([
        "ERROR: write error on block 3001", f"reason: {EIO}", f"{STICK_BLOCKS - 1} blocks written",
        "ERROR: Block 3001 not match", "3001 blocks summed",
        coverage(STICK_BLOCKS, 3001, bad=1, ended="error maximum"),
        "Format complete with errors"], 1),
    # The track of block 903 was taken up to that block, then not at all.
    "floppy-write": ([
        "Write error on floppy, possible bad or missing floppy",
        "reason: only 3072 of 9216 bytes written", "1431 blocks written",
        *[f"ERROR: Block {b} not match" for b in range(903, 909)],
        coverage(1440, 1434, bad=6)], "7"),
    # Half of block 1000 is there: judged over the whole block as the read before left it.
    "floppy-short": ([
        f"ERROR: Block {SHORT_DAMAGED} not match", f"here is bad block {SHORT_DAMAGED}:",
        "ERROR: Block 1000 not match", "here is bad block 1000:",
        "Read error on floppy, block 1001", "1001 blocks summed",
        coverage(1440, 999, bad=2, ended="end of data")], "3"),
}
FAULT_CASES = [pytest.param(name, io, id=f"{name}-{io}") for name in FAULTS for io in BATCHED]


@pytest.mark.parametrize("name, io", FAULT_CASES)
def test_a_fault_inside_a_call_reads_as_with_one_block_a_call(runs, name, io):
    r, ref = twins(runs, name, io)
    assert r.lines == ref.lines
    lines, errors = FAULTS[name]
    seen = iter(ref.lines)
    missing = [line for line in lines if line not in seen]
    assert not missing, (missing, ref.lines)
    if errors is not None:  # penstick goes on with another pass: its lines say what it found
        assert r.errors == ref.errors == errors
