"""Every read pass reads the medium, proved from outside: while a pass runs, the process makes the
kernel fetch from storage (read_bytes in /proc/<pid>/io) at least 95% of the bytes the pass
verifies. A pass served from the page cache fetches (almost) nothing.

- disk on a loop-mounted ext4 file system, gentle and hard: the pattern file was just written, so
  all of it sits in the page cache when its verify pass starts. The write pass is held still
  (SIGSTOP) for its 30 seconds once some 16 MB are written, so the file stays small.
- cdrom's second pass, penstick's second pass and floppy's verify of the second iteration, each on
  a loop device that this test holds open for the whole run, as udev or an automounter would: the
  device keeps its cached pages from the pass before.
- penwriter's read-back and dvdrw's verify, on such a held loop device: the write pass or the
  stand-in burner has just written the device through its page cache. They are held on their
  standard output at the end of the write pass (or burn), where nothing is left to read but
  the read-back.

All runs go at once; the file takes about as long as the disk runs' held write pass, some 40 s.
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import optical
import velk
from medium import (
    BLOCK,
    HeldOutput,
    LoopDevice,
    exit_read_bytes,
    killed_if_left,
    log_texts,
    position,
    pid_line_room,
    read_bytes_in_pause,
    read_bytes_when_held,
    stop,
    wait_for_line,
)
from removable import (
    FLOPPY_BYTES,
    finished,
    penwriter_argv,
    run_side_by_side,
    sparse_image,
    write_pattern_image,
    write_penwriter_config,
)
from robust import sandbox

SHARE = 0.95
WRITTEN_BEFORE_HOLD = 16 << 20  # the disk runs' write pass is held once its file is this big
FLOPPY = ("/dev/rfd0135ds18", "/dev/fd0135ds18")


def summed(text):
    """The block count of a "%d blocks summed, ..." line."""
    m = re.match(r"(\d+) blocks summed, ", text)
    assert m, text
    return int(m[1])


def summaries(texts):
    return [summed(t) for t in texts if " blocks summed, " in t]


class DiskRun:
    """disk on an ext4 file system of its own, loop-mounted in a private mount namespace."""

    def __init__(self, root, mode):
        self.mode = mode
        self.base = Path(root, f"disk-{mode}")
        self.base.mkdir()
        self.image = self.base / "ext4.img"
        # Room for what the held writers may write before they stand still, never filled.
        with open(self.image, "wb") as f:
            f.truncate((3 if mode == "Gentle" else 6) << 30)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-N", "64", "-E",
                        "lazy_itable_init=0,lazy_journal_init=1", str(self.image)],
                       check=True, capture_output=True, timeout=600)

    def drive(self):
        mnt = self.base / "mnt"
        mnt.mkdir()
        q = shlex.quote
        t = f"{mnt}/t"
        # The writers are held still for some 30 s: their write then takes that long, which is
        # not what these runs look at (no latency limit; the warning stays a warning).
        config = f"config:runtime:1 min\nconfig:latencylimit:0\ntest:disk:{self.mode}\n"
        box = sandbox(self.base).shell(
            f"mount -o loop {q(str(self.image))} {q(str(mnt))} && mkdir {q(t)} && "
            f"printf %s {q(config)} > {q(t)}/config")
        with killed_if_left(box.popen([velk.program("disk"), t])) as proc:
            # A process of ours stays in the namespace, so the test directory can still be read
            # after the program has ended.
            seen = Path(f"/proc/{proc.pid}/root") / t.lstrip("/") / "config"
            assert velk.wait_for(seen.exists, 600, interval=0.01), "the sandbox never came up"
            keeper = subprocess.Popen(["nsenter", f"--mount=/proc/{proc.pid}/ns/mnt", "sleep",
                                       "infinity"])
            with killed_if_left(keeper):
                self.dir = Path(f"/proc/{keeper.pid}/root") / t.lstrip("/")
                self.log = self.dir / "disk.log"
                assert velk.wait_for((self.dir / "config").exists, 600, interval=0.01)
                (self._gentle if self.mode == "Gentle" else self._hard)(proc)
                self.returncode = proc.wait(timeout=600)
                self.final_lines = log_texts(self.log)
                self.lines = velk.read_log(self.dir, "disk")

    def _hold_writers(self, proc, names):
        """Stops each writer once its file holds WRITTEN_BEFORE_HOLD bytes; returns the moment
        the first file was seen (no later than its write pass began) and the writers by file."""
        first_seen, writers = None, {}
        deadline = time.monotonic() + 120
        while len(writers) < len(names):
            assert time.monotonic() < deadline, f"writers never seen: {writers}"
            assert proc.poll() is None, log_texts(self.log)[-5:]
            for name in names:
                if name in writers:
                    continue
                try:
                    size = (self.dir / name).stat().st_size
                except OSError:
                    continue
                first_seen = first_seen or time.time()
                if size < WRITTEN_BEFORE_HOLD:
                    continue
                for pid in [proc.pid, *velk.descendants(proc.pid)]:
                    if position(pid, self.dir / name) is not None:
                        stop(pid)
                        writers[name] = pid
            time.sleep(0.001)
        return first_seen, writers

    @staticmethod
    def _release_after_30_seconds(first_seen, pids):
        # The write pass ends at its first check after more than 30 whole seconds.
        velk.wait_for(lambda: time.time() > first_seen + 32, 600)
        for pid in pids:
            os.kill(pid, signal.SIGCONT)

    def _gentle(self, proc):
        first_seen, writers = self._hold_writers(proc, ["disk.file"])
        self._release_after_30_seconds(first_seen, writers.values())
        wait_for_line(self.log, " blocks summed, ", proc=proc, timeout=600)
        proc.send_signal(signal.SIGHUP)
        self.read = {0: exit_read_bytes(proc.pid)}

    def _hard(self, proc):
        names = [f"disk.{k}.file" for k in range(1, 5)]
        first_seen, writers = self._hold_writers(proc, names)
        stop(proc.pid)  # the parent: it must not reap the children before they are read
        self.children = {int(n.split(".")[1]): pid for n, pid in writers.items()}
        self._release_after_30_seconds(first_seen, writers.values())
        self.read = {k: exit_read_bytes(pid) for k, pid in self.children.items()}
        os.kill(proc.pid, signal.SIGCONT)
        wait_for_line(self.log, "Iteration 1: Complete", proc=proc)
        proc.send_signal(signal.SIGHUP)


class LoopingRun:
    """A looping program on a held loop device: read_bytes between the pauses that start its
    iterations 2 and 3 (the end of the run), against what its second verify pass summed."""

    def __init__(self, root, name, test, image, extra=(), place=()):
        self.name, self.test = name, test
        self.dir = Path(root, name)
        self.dir.mkdir()
        self.image = image
        self.extra = list(extra)
        self.place = place  # fixed device paths the loop device is bound at

    def drive(self):
        with LoopDevice(self.image) as loop:
            extra = [line.replace("{device}", loop.path) for line in self.extra]
            # Hung up after its second pass: never ended first by its run time on a slow machine.
            velk.write_config(self.dir, self.test, mode="Hard", runtime="15 min", extra=extra)
            box = velk.Sandbox()
            for path in self.place:
                box.place(loop.path, path)
            log = self.dir / f"{self.test}.log"
            with killed_if_left(velk.start_program(self.test, self.dir, sandbox=box)) as proc:
                before = read_bytes_in_pause(proc, log, 2)
                wait_for_line(log, " blocks summed, ", count=2, proc=proc)
                proc.send_signal(signal.SIGHUP)
                after = exit_read_bytes(proc.pid)
                self.returncode = proc.wait(timeout=600)
            shutil.rmtree(box.tmp, ignore_errors=True)
        self.texts = velk.texts(velk.read_log(self.dir, self.test))
        self.read = after - before
        self.verified = summaries(self.texts)[1] * BLOCK


class HeldRun:
    """A single-pass program on a held loop device, held on its standard output at the end of its
    write pass (or burn), with the device open at `position` (None: not open): read_bytes from
    there to its end, against what its read-back summed."""

    def __init__(self, root, name, program, image, room, position, env=None):
        self.name, self.program = name, program
        self.dir = Path(root, name)
        self.dir.mkdir()
        self.image, self.room, self.position, self.env = image, room, position, env

    def drive(self):
        with LoopDevice(self.image) as loop:
            self.device = loop.path
            room = self.room(loop.path)
            held = HeldOutput(room)
            argv, device = self.argv(loop.path)
            env = dict(os.environ, **(self.env or {}))
            proc = subprocess.Popen(argv, cwd=self.dir, stdout=held.writer,
                                    stderr=subprocess.DEVNULL, env=env)
            held.started()
            with killed_if_left(proc):
                before = read_bytes_when_held(proc, held, device, self.position)
                self.out = held.drain()
                after = exit_read_bytes(proc.pid)
                self.returncode = proc.wait(timeout=600)
        self.read = after - before
        self.verified = summaries(self.out)[-1] * BLOCK

    def argv(self, device):
        if self.program == "penwriter":
            write_penwriter_config(self.dir, device)
            return penwriter_argv(self.dir), device
        res = self.dir / "res"
        res.mkdir()
        (res / "velk.config").write_text(
            "config:runtime:1 min\ntest:cdrom:Gentle\nconfig:cddevice:0,0,0\n")
        box = optical.burner_sandbox(device)
        return box.argv([velk.program(self.program)]), "/dev/cd0"


def progress_bytes(lines=101):
    return lines * len("  0 percent complete\n")


@pytest.fixture(scope="module")
def runs():
    root = Path(tempfile.mkdtemp(prefix="velk-reads-"))
    try:
        media = root / "media"
        media.mkdir()
        dvd_keep = 200000
        runs = {
            "disk_gentle": DiskRun(root, "Gentle"),
            "disk_hard": DiskRun(root, "Hard"),
            "cdrom": LoopingRun(root, "cdrom", "cdrom", optical.slabgen(media / "cd.img", 300),
                                place=["/dev/cd0"]),
            "penstick": LoopingRun(root, "penstick", "penstick",
                                   write_pattern_image(media / "stick.img", 65536),
                                   extra=["config:usbdevice:{device}"]),
            "floppy": LoopingRun(root, "floppy", "floppy",
                                 sparse_image(media / "floppy.img", FLOPPY_BYTES), place=FLOPPY),
            # Held after its last block is written: the lines up to 99 percent fit, the one of
            # 100 percent does not.
            "penwriter": HeldRun(
                root, "penwriter", "penwriter", sparse_image(media / "pen.img", 32 << 20),
                room=lambda dev: (pid_line_room() + len(f"Burning Flash Memory Device: {dev}\n")
                                  + progress_bytes(100)),
                position=32768 * BLOCK),
            # The burner writes the first 200,000 blocks through the device. Held once the
            # burner is done: the lines up to "Finalization in Progress" fit, the burn's summary
            # line does not; the device is not open then.
            "dvdrw": HeldRun(
                root, "dvdrw", "dvdrw", sparse_image(media / "dvd.img", 4600000 * BLOCK),
                env={"FAKE_CDRECORD_KEEP": str(dvd_keep)},
                room=lambda dev: (pid_line_room() + len("Blanking DVD\nBurning DVD\n")
                                  + progress_bytes() + len("Finalization in Progress\n")),
                position=None),
        }
        run_side_by_side(runs)
        yield runs
    finally:
        subprocess.run(["rm", "-rf", str(root)], check=False)


def assert_read_from_medium(read, verified):
    assert verified > 0
    assert read >= SHARE * verified, f"read {read} bytes of the {verified} verified"


def test_disk_gentle_verify_reads_the_disk(runs):
    r = finished(runs, "disk_gentle")
    assert r.returncode == 0
    t = r.final_lines
    assert sum(" blocks written, " in x for x in t) == 1, t  # the next write pass went unread
    (blocks,) = summaries(t)
    assert blocks * BLOCK >= WRITTEN_BEFORE_HOLD
    abort = t.index("ERROR: Abort received")
    assert not [x for x in t[:abort] if x.startswith("ERROR")]
    assert_read_from_medium(r.read[0], blocks * BLOCK)


def test_disk_hard_verify_of_every_child_reads_the_disk(runs):
    r = finished(runs, "disk_hard")
    assert r.returncode == 0
    for k in range(1, 5):
        (blocks,) = summaries(velk.texts(r.lines, child=k))
        assert blocks * BLOCK >= WRITTEN_BEFORE_HOLD
        assert_read_from_medium(r.read[k], blocks * BLOCK)
    parent = velk.texts(r.lines, child=0)
    assert not [x for x in parent[: parent.index("ERROR: Abort received")] if x.startswith("ERROR")]


@pytest.mark.parametrize("name, blocks", [("cdrom", 300000), ("penstick", 65536),
                                          ("floppy", 1440)])
def test_second_pass_of_a_held_device_reads_the_device(runs, name, blocks):
    r = finished(runs, name)
    assert r.returncode == 0
    assert summaries(r.texts)[:2] == [blocks, blocks]
    assert not [t for t in r.texts if t.startswith("ERROR") and t != "ERROR: Abort received"]
    assert_read_from_medium(r.read, r.verified)


def test_penwriter_read_back_reads_the_stick(runs):
    r = finished(runs, "penwriter")
    assert r.returncode == 0, r.out[-5:]
    assert r.out[-1] == "Format complete"
    assert summaries(r.out) == [32768]
    assert_read_from_medium(r.read, r.verified)


def test_dvdrw_verify_reads_the_disc(runs):
    r = finished(runs, "dvdrw")
    # The burner wrote 200,000 blocks: the verify reads them back from the disc and meets the
    # blank rest there.
    assert r.returncode == 1
    assert "ERROR: Block 200000 not match" in r.out, r.out[-8:]
    assert summaries(r.out) == [200000]
    assert r.out[-1] == "Format complete with errors"
    assert_read_from_medium(r.read, r.verified)
