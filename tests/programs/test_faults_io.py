"""Real kernel I/O errors under every data program: the media are files of the fault-injecting FUSE
file system (tests/support/faultfs), whose rules make the kernel fail a read or a write of a
chosen block with EIO, or change a byte of a block on its Nth read.

The file system serves as disk's test directory, behind /dev/cd0 (cdrom, cdrw, dvdrw), as the USB
stick (penstick, penwriter) and as the floppy. Every failed read must name its block and the
system's reason and count one error; the pass goes on past it to the end of the medium and says
what it verified. The looping programs then go on with their next iteration, the single-pass ones
stop with status 1. A failed write says why as well.

All runs go at once on two mounts of one source folder: one plain, one that keeps the page cache
across opens (as a local disk does), where a byte changed on the second read is seen only by a
pass that reads the medium again. The file takes some 15 seconds.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

import optical
import velk
from faultfs import FaultFS
from medium import killed_if_left
from removable import (
    FLOPPY_BYTES,
    finished,
    where_waiting,
    run_side_by_side,
    sparse_image,
    write_pattern_image,
    write_penwriter_config,
)

EIO = "Input/output error"
SANITIZED = bool(os.environ.get("VELK_SANITIZED"))
# The runs of the tests that also go in the sanitizer build: the log's reason in both forms, the
# reason on standard output, a write that fails.
QUICK = {"disk_read", "disk_write", "floppy_read", "penwriter_read"}
FLOPPY = ("/dev/rfd0135ds18", "/dev/fd0135ds18")


class Run:
    """One program on a medium of a faultfs mount.

    end: "stop" (a stop file from the start), "passes" (hung up as its third iteration starts,
    after two passes), "failed" (hung up as the iteration after the one with the first error
    starts), or "self" (a single-pass program that ends by itself)."""

    def __init__(self, name, program, test, end, medium=None, place=(), config=(), mode="Hard",
                 env=None):
        self.name, self.program, self.test, self.end = name, program, test, end
        self.medium = medium  # the file of the mount the program reads
        self.place, self.config, self.mode, self.env = list(place), list(config), mode, env

    def prepare(self, root, fs):
        self.fs = fs
        self.dir = Path(root, self.name)
        self.dir.mkdir()
        if self.program == "disk":
            # The test directory itself is a folder of the mount.
            Path(fs.source, self.name).mkdir()
            self.dir = fs.path(self.name)
            self.run_dir = fs.mounted(self.name)
        else:
            self.run_dir = str(self.dir)
        config = [c.replace("{medium}", fs.mounted(self.medium or "")) for c in self.config]
        if self.end == "self":
            if self.program == "penwriter":
                write_penwriter_config(self.dir, config[0])
            else:
                (self.dir / "res").mkdir()
                (self.dir / "res" / "velk.config").write_text(
                    "config:runtime:1 min\ntest:cdrom:Gentle\n" + "".join(c + "\n" for c in config))
        else:
            # A run hung up after its passes may take long on a loaded machine: its run time
            # must not end it first.
            runtime = "15 min" if self.end in ("passes", "failed") else "1 min"
            velk.write_config(self.dir, self.test, mode=self.mode, runtime=runtime, extra=config)
            if self.end == "stop":
                (self.dir / "stop").touch()

    def drive(self):
        box = self.fs.sandbox()
        for source, dest in self.place:
            box.place(self.fs.mounted(source) if not source.startswith("/") else source, dest)
        env = dict(os.environ, **(self.env or {}))
        if self.end == "self":
            proc = box.popen([velk.program(self.program)], cwd=self.dir, env=env,
                             stderr=subprocess.DEVNULL)
        else:
            proc = box.popen([velk.program(self.program), self.run_dir], env=env)
        with killed_if_left(proc):
            if self.end in ("passes", "failed"):
                # In the pause, so the iterations before have logged their count.
                iteration = 3 if self.end == "passes" else 2
                line = f"Iteration {iteration}: Starting"
                # Each pass reads its whole medium past the failing block (a disc is 300,000
                # blocks through FUSE): a loaded machine takes minutes for two.
                if not velk.wait_for_log(self.dir, self.test, line, 600):
                    log = velk.read_log(self.dir, self.test)
                    raise AssertionError(
                        f"no {line!r} in 600 s; the log ends:\n"
                        + "\n".join(l.raw for l in log[-15:])
                        + f"\nprocess: {where_waiting(proc.pid)}")
                proc.send_signal(signal.SIGHUP)
            out, _ = proc.communicate(timeout=600)
        self.returncode = proc.returncode
        if self.end == "self":
            self.texts = out.splitlines()
        else:
            self.texts = velk.texts(velk.read_log(self.dir, self.test))
            self.status = velk.read_status(self.dir, self.test)


def changed_sums(block, offset, value):
    """The checksums of a pattern block before and after byte `offset` reads as `value`."""
    data = bytearray(optical.makeblock(block))
    before = optical.sumr(bytes(data))
    data[offset] = value
    return before, optical.sumr(bytes(data))


def make_runs():
    return [
        Run("disk_read", "disk", "disk", "stop", mode="Gentle"),
        Run("disk_write", "disk", "disk", "stop", mode="Gentle"),
        Run("cdrom_read", "cdrom", "cdrom", "passes", medium="cd.img",
            place=[("cd.img", "/dev/cd0")]),
        Run("cdrom_changed", "cdrom", "cdrom", "passes", medium="cd.img",
            place=[("cd.img", "/dev/cd0")]),
        Run("penstick_read", "penstick", "penstick", "passes", medium="stick.img",
            config=["config:usbdevice:{medium}"]),
        Run("penstick_dead", "penstick", "penstick", "passes", medium="dead.img",
            config=["config:usbdevice:{medium}"]),
        Run("floppy_read", "floppy", "floppy", "passes", medium="floppy.img",
            place=[("floppy.img", FLOPPY[0]), ("floppy.img", FLOPPY[1])]),
        Run("floppy_write", "floppy", "floppy", "failed", medium="floppy2.img",
            place=[("floppy2.img", FLOPPY[0]), ("floppy2.img", FLOPPY[1])]),
        Run("penwriter_read", "penwriter", "penstick", "self", medium="pen.img",
            config=["{medium}"]),
        Run("penwriter_write", "penwriter", "penstick", "self", medium="pen2.img",
            config=["{medium}"]),
        # The burner really writes the first 2000 blocks; the disc keeps its length (sparse).
        Run("cdrw_read", "cdrw", "cdrom", "self", medium="cdrw.img",
            place=[("cdrw.img", "/dev/cd0"), (str(optical.FAKE_CDRECORD), "/usr/bin/cdrecord")],
            config=["config:cddevice:0,0,0"], env={"FAKE_CDRECORD_KEEP": "2000"}),
        Run("dvdrw_read", "dvdrw", "cdrom", "self", medium="dvdrw.img",
            place=[("dvdrw.img", "/dev/cd0"), (str(optical.FAKE_CDRECORD), "/usr/bin/cdrecord")],
            config=["config:cddevice:0,0,0"], env={"FAKE_CDRECORD_KEEP": "2000"}),
    ]


DEAD = (5000, 4000)  # first block, blocks
DEAD_CHANGED = (12000, 17)  # block, offset


# The rules of the plain mount, written before any program opens its medium.
RULES = [
    "fail-read disk_read/disk.file 500",
    "fail-write disk_write/disk.file 700",
    "fail-read cd.img 1000",
    "fail-read stick.img 5000",
    "fail-read floppy.img 700",
    "fail-write floppy2.img 900",
    "fail-read pen.img 5000",
    "fail-write pen2.img 3000",
    "fail-read cdrw.img 1000",
    "fail-read dvdrw.img 1500",
]
# The mount that keeps its page cache: block 5000 of the disc changes on its second read, and the
# page of blocks 6000 to 6003 fails in every pass, which reads on past it. The first pass records
# the checksums of the blocks it could read, the second judges them.
CHANGED = (5000, 17, 0x5A)
# A mount of its own, so its thousands of failing reads keep to themselves: a dead region long
# enough for the pass to skip ahead, and a changed byte behind it.
DEAD_RULES = ["fail-read dead.img %d-%d" % (DEAD[0], DEAD[0] + DEAD[1] - 1),
              "corrupt dead.img %d %d 0x5A every" % DEAD_CHANGED]
CACHED_RULES = ["corrupt cd.img %d %d 0x%02x 2" % CHANGED, "fail-read cd.img 6000-6003"]


@pytest.fixture(scope="module")
def runs():
    root = Path(tempfile.mkdtemp(prefix="velk-faults-io-"))
    mounts = []
    try:
        source = root / "source"
        source.mkdir()
        optical.slabgen(source / "cd.img", 300)
        write_pattern_image(source / "stick.img", 16384)
        write_pattern_image(source / "dead.img", 16384)
        for name in ("floppy.img", "floppy2.img"):
            sparse_image(source / name, FLOPPY_BYTES)
        for name in ("pen.img", "pen2.img"):
            sparse_image(source / name, 16384 * 1024)
        for name in ("cdrw.img", "dvdrw.img"):
            sparse_image(source / name, 0)
        plain = FaultFS(source).start()
        cached = FaultFS(source, options=["-o", "kernel_cache"]).start()
        dead = FaultFS(source).start()
        mounts += [plain, cached, dead]
        plain.rules(*RULES)
        cached.rules(*CACHED_RULES)
        dead.rules(*DEAD_RULES)
        mount_of = {"cdrom_changed": cached, "penstick_dead": dead}
        runs = {}
        for run in make_runs():
            if SANITIZED and run.name not in QUICK:
                continue
            run.prepare(root, mount_of.get(run.name, plain))
            runs[run.name] = run
        run_side_by_side(runs)
        yield runs
    finally:
        for fs in mounts:
            fs.stop()
        shutil.rmtree(root, ignore_errors=True)


def after(texts, first):
    """The texts from the first one equal to `first` on."""
    return texts[texts.index(first):]


def summary(blocks, unit="Mb"):
    return re.compile(rf"{blocks} blocks summed, \d+ seconds, \d+\.\d\d {unit}/sec")


def matches(lines, expected):
    assert len(lines) >= len(expected), lines
    for line, want in zip(lines, expected):
        if isinstance(want, re.Pattern):
            assert want.fullmatch(line), (line, want.pattern)
        else:
            assert line == want, lines


def coverage(of, unreadable=0, bad=0, not_read=0, ended="end of medium"):
    good = of - unreadable - bad - not_read
    return (f"pass verified {good + bad} of {of} blocks: {good} good, {unreadable} unreadable, "
            f"{bad} not matching, {not_read} not read; ended by {ended}")


LATENCY = re.compile(r"read latency: p50 \d+\.\d{3} ms, p99 \d+\.\d{3} ms, "
                     r"slowest \d+\.\d{3} ms at block \d+")


# name, the lines from the failure on, status errors at the end (looping) or exit status. The
# pass reads past the unreadable block to the end of the medium and says so.
READ_FAILURES = [
    pytest.param("disk_read", "ERROR: read error on block 500: " + EIO,
                 [summary(1000), coverage(1000, unreadable=1), LATENCY,
                  "ERROR: errors ocurred, see above", "Iteration 1: Complete"],
                 "1", marks=pytest.mark.sanitize, id="disk"),
    pytest.param("cdrom_read", "Read error on CDROM, block 1000",
                 ["reason: " + EIO, summary(300000), coverage(300000, unreadable=1), LATENCY,
                  "ERROR: errors ocurred, see above", "Iteration 1: Complete"], "3", id="cdrom"),
    # The stick's passes also say how much of it they verified; an unreadable block is no early
    # end of the stick, so no "only ... readable".
    pytest.param("penstick_read", "ERROR: read error on block 5000: " + EIO,
                 [summary(16384), coverage(16384, unreadable=1), LATENCY, "tested 15.9 of 16.0 MB",
                  "ERROR: errors ocurred, see above", "Iteration 1: Complete"],
                 "3", id="penstick"),
    pytest.param("floppy_read", "Read error on floppy, block 700",
                 ["reason: " + EIO, summary(1440, "Kb"), coverage(1440, unreadable=1), LATENCY,
                  "ERROR: errors ocurred, see above", "Iteration 1: Complete"], "3",
                 marks=pytest.mark.sanitize, id="floppy"),
    pytest.param("penwriter_read", "ERROR: read error on block 5000: " + EIO,
                 [summary(16384), coverage(16384, unreadable=1), LATENCY, "tested 15.9 of 16.0 MB",
                  "Format complete with errors"], 1, marks=pytest.mark.sanitize, id="penwriter"),
    # The burner kept 2000 blocks: the first block behind them ends the single pass.
    pytest.param("cdrw_read", "Read error on CDROM, block 1000",
                 ["reason: " + EIO, "ERROR: Block 2000 not match", "here is bad block 2000:",
                  "end of bad block 2000", re.compile(r"bad block 2000: 1024 bytes differ .*"),
                  summary(2000), coverage(649000, 1, 1, 646999, "error maximum"), LATENCY,
                  "Format complete with errors"], 1, id="cdrw"),
    pytest.param("dvdrw_read", "Read error on DVD, block 1500",
                 ["reason: " + EIO, "ERROR: Block 2000 not match", "here is bad block 2000:",
                  "end of bad block 2000", re.compile(r"bad block 2000: 1024 bytes differ .*"),
                  summary(2000), coverage(4500000, 1, 1, 4497999, "error maximum"), LATENCY,
                  "Format complete with errors"], 1, id="dvdrw"),
]


@pytest.mark.parametrize("name, failure, then, result", READ_FAILURES)
def test_failed_read_names_block_and_reason_and_the_pass_goes_on(runs, name, failure, then,
                                                                 result):
    r = finished(runs, name)
    assert r.texts.count(failure) >= 1, r.texts[-12:]
    matches([t for t in after(r.texts, failure)[1:] if not t.endswith(" percent complete")], then)
    if r.end == "self":
        assert r.returncode == result
        assert r.texts[-1] == "Format complete with errors"
    else:
        # The run went on: every pass met the same block (and the hang-up counted one more).
        assert r.returncode == 0
        passes = 1 if r.end == "stop" else 2
        assert r.texts.count(failure) == passes
        assert r.status["running"] == "Stopped" and r.status["errors"] == result
        assert r.texts[-1] == f"Stopping test abnormally, {result} errors"


def test_dead_region_is_skipped_then_mapped_to_its_exact_extent(runs):
    # After a long run of unreadable blocks the pass skips ahead: it reads and judges the rest of
    # the stick first (the changed byte behind the region is reported before the region's extent
    # line), then comes back and reads every block it skipped.
    r = finished(runs, "penstick_dead")
    first, count = DEAD
    block, offset = DEAD_CHANGED
    iterations = [after(r.texts, f"Iteration {n}: Starting") for n in (1, 2)]
    for texts in iterations:
        texts = texts[:texts.index("ERROR: errors ocurred, see above")]
        i = texts.index(f"ERROR: read error on block {first}: {EIO}")
        assert texts[i + 1] == f"ERROR: Block {block} not match"
        extent = f"ERROR: read error on blocks {first}-{first + count - 1} ({count} blocks): {EIO}"
        assert texts.count(extent) == 1 and texts.index(extent) > i + 1
        assert f"bad block {block}: 1 bytes differ at 0x{offset:03x}: 5a for 30" in texts
        assert not [t for t in texts if t.startswith("NOTE: ")]
        assert coverage(16384, unreadable=count, bad=1) in texts
    assert r.status["errors"] == str(2 * (count + 1) + 1)


def test_failed_read_keeps_the_pattern_file_of_disk(runs):
    r = finished(runs, "disk_read")
    assert (r.dir / "disk.file").stat().st_size == 1000 * 1024


WRITE_LATENCY = re.compile(r"write latency: p50 \d+\.\d{3} ms, p99 \d+\.\d{3} ms, "
                           r"slowest \d+\.\d{3} ms at block \d+")


# A block (a track of the floppy) that cannot be written is one error; the pass writes on, and the
# read-back finds the block as the medium holds it (zeros: the images are sparse).
@pytest.mark.parametrize("name, lines, errors", [
    pytest.param("disk_write", ["Write error", "reason: " + EIO,
                                re.compile(r"999 blocks written, \d+ seconds, \d+\.\d\d Mb/sec"),
                                WRITE_LATENCY, "ERROR: Block 700 not match"], "2",
                 marks=pytest.mark.sanitize, id="disk"),
    pytest.param("floppy_write", ["Write error on floppy, possible bad or missing floppy",
                                  "reason: " + EIO,
                                  re.compile(r"1431 blocks written, \d+ seconds, \d+\.\d\d Kb/sec"),
                                  WRITE_LATENCY, "Summing Floppy", "ERROR: Block 900 not match"],
                 "11", id="floppy"),
    pytest.param("penwriter_write", ["ERROR: write error on block 3000", "reason: " + EIO,
                                     re.compile(r"16383 blocks written, \d+ seconds, "
                                                r"\d+\.\d\d Mb/sec"), WRITE_LATENCY],
                 None, id="penwriter"),
])
def test_failed_write_says_why_and_the_pass_goes_on(runs, name, lines, errors):
    r = finished(runs, name)
    texts = [t for t in r.texts if not t.endswith(" percent complete")]
    matches(after(texts, lines[0]), lines)
    if r.end == "self":
        assert r.returncode == 1 and r.texts[-1] == "Format complete with errors"
        assert "ERROR: Block 3000 not match" in r.texts
    else:
        assert r.returncode == 0 and r.status["errors"] == errors


def test_failed_disk_write_keeps_its_file_for_the_read_back(runs):
    # Only a file that could be written to its end is removed after a clean verify.
    r = finished(runs, "disk_write")
    assert (r.dir / "disk.file").stat().st_size == 1000 * 1024


def test_byte_changed_on_the_second_read_is_found_by_the_second_pass(runs):
    # On a mount that keeps its page cache, only a pass that reads the medium again sees it.
    r = finished(runs, "cdrom_changed")
    block, offset, value = CHANGED
    expected, obtained = changed_sums(block, offset, value)
    first, second = after(r.texts, "Iteration 1: Starting"), after(r.texts, "Iteration 2: Starting")
    first = first[: first.index("Iteration 1: Complete")]
    assert not [t for t in first if t.startswith("ERROR") and "not match" in t]
    matches(after(second, "Summing CD/DVD")[1:], [
        f"ERROR: Block {block} not match, sum expected {expected} sum obtained: {obtained}",
        f"here is bad block {block}:", f"end of bad block {block}",
        "Read error on CDROM, block 6000", "reason: " + EIO,
        "ERROR: read error on blocks 6000-6003 (4 blocks): " + EIO, summary(300000),
        coverage(300000, unreadable=4, bad=1), LATENCY,
        "ERROR: errors ocurred, see above", "Iteration 2: Complete"])
    # Four unreadable blocks in each pass, the mismatch, the hang-up.
    assert r.status["errors"] == "10"
