"""Direct I/O (config:direct:1, 1 MiB a call) as the programs meet it:

- on a loop device over an image in the test's folder (held open by this process, as udev or an
  automounter would; it is detached when its last descriptor closes): penwriter writes and reads
  back the stick, then penstick verifies it. Seen from outside: their descriptor of the device
  is set for direct I/O in the middle of a pass, and the process made the kernel fetch from the
  device at least the bytes its passes verified (read_bytes in /proc/<pid>/io);
- on a file system that takes no direct I/O (a ramfs in a private mount namespace): penwriter's
  stick image and disk's test directory there, where each program says it works through the
  cache, and its passes still verify everything.

Both go at once; some 10 seconds.
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

import velk
from medium import (
    HeldOutput,
    LoopDevice,
    exit_read_bytes,
    killed_if_left,
    pid_line_room,
    read_bytes_when_held,
    wait_for_line,
)
from removable import (
    finished,
    pattern_bytes,
    penwriter_argv,
    run_side_by_side,
    sparse_image,
    stop_mid_pass,
    write_penwriter_config,
)

pytestmark = pytest.mark.sanitize

DIRECT = ["config:iosize:1048576", "config:direct:1"]
BLOCKS = 16000
BLOCK = 1024


def descriptor_flags(pid, path):
    """The open flags of the descriptor process pid holds on `path` (fdinfo), or None."""
    target = os.path.realpath(path)
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                info = Path(f"/proc/{pid}/fdinfo/{fd}").read_text()
                return int(re.search(r"^flags:\s+(\d+)$", info, re.M)[1], 8)
        except OSError:
            continue
    return None


def summed(lines):
    """The block counts of the "%d blocks summed, ..." lines."""
    return [int(t.split()[0]) for t in lines if " blocks summed, " in t]


class OnLoop:
    """penwriter, then penstick, on one loop device."""

    def __init__(self, root):
        self.root = Path(root)
        self.image = sparse_image(self.root / "stick.img", BLOCKS * BLOCK)

    def drive(self):
        with LoopDevice(self.image) as loop:
            self.device = loop.path
            self._penwriter()
            self._penstick()

    def _penwriter(self):
        folder = self.root / "penwriter"
        folder.mkdir()
        write_penwriter_config(folder, self.device, extra=DIRECT)
        # Held at the end of its write pass: its last percentage line does not fit.
        held = HeldOutput(pid_line_room() + len(f"Burning Flash Memory Device: {self.device}\n")
                          + 100 * len("  0 percent complete\n"))
        proc = subprocess.Popen(penwriter_argv(folder), stdout=held.writer,
                                     stderr=subprocess.DEVNULL)
        held.started()
        with killed_if_left(proc):
            before = read_bytes_when_held(proc, held, self.device, BLOCKS * BLOCK)
            self.write_flags = descriptor_flags(proc.pid, self.device)
            self.penwriter_out = held.drain()
            self.penwriter_read = exit_read_bytes(proc.pid) - before
            self.penwriter_status = proc.wait(timeout=600)

    def _penstick(self):
        self.dir = self.root / "penstick"
        self.dir.mkdir()
        velk.write_config(self.dir, "penstick", mode="Hard", runtime="15 min",
                          extra=[f"config:usbdevice:{self.device}", *DIRECT])
        log = self.dir / "penstick.log"
        proc = velk.start_program("penstick", self.dir)
        with killed_if_left(proc):
            stop_mid_pass(proc.pid, self.device, BLOCKS * BLOCK)
            try:
                self.read_flags = descriptor_flags(proc.pid, self.device)
            finally:
                os.kill(proc.pid, signal.SIGCONT)
            wait_for_line(log, "pass verified ", proc=proc)
            (self.dir / "stop").touch()
            self.penstick_read = exit_read_bytes(proc.pid)
            self.penstick_status = proc.wait(timeout=600)
        self.texts = velk.texts(velk.read_log(self.dir, "penstick"))


class OnRamfs:
    """penwriter on a stick image and disk in a test directory, both on a ramfs."""

    def __init__(self, root):
        self.root = Path(root)

    def drive(self):
        box = velk.Sandbox()
        ram = box.tmp / "ram"
        self.stick, self.testdir = ram / "stick.img", ram / "t"
        q = shlex.quote
        config = "".join(f"{line}\n" for line in
                         ["config:runtime:1 min", "test:disk:Gentle", *DIRECT])
        box.shell(f"mkdir -p {q(str(ram))} && mount -t ramfs ramfs {q(str(ram))}")
        box.shell(f"truncate -s {BLOCKS * BLOCK} {q(str(self.stick))} && "
                  f"mkdir {q(str(self.testdir))} && touch {q(str(self.testdir))}/stop && "
                  f"printf %s {q(config)} > {q(str(self.testdir))}/config")
        folder = self.root / "penwriter-ramfs"
        folder.mkdir()
        write_penwriter_config(folder, str(self.stick), extra=DIRECT)
        out = self.root / "out"
        out.mkdir()
        # Both in the one namespace that holds the ramfs; what they leave is copied out of it.
        script = (f'cd {q(str(folder))} && {q(velk.program("penwriter"))} > {q(str(out))}/pen; '
                  f'echo $? > {q(str(out))}/pen.status; '
                  f'{q(velk.program("disk"))} {q(str(self.testdir))}; '
                  f'cp {q(str(self.testdir))}/disk.log {q(str(self.testdir))}/disk.status '
                  f'{q(str(out))}/ && head -c {BLOCKS * BLOCK} {q(str(self.stick))} > '
                  f'{q(str(out))}/stick.img')
        done = box.run(["bash", "-c", script], timeout=600)
        shutil.rmtree(box.tmp, ignore_errors=True)
        assert done.returncode == 0, done.stderr
        self.penwriter_out = (out / "pen").read_text().splitlines()
        self.penwriter_status = int((out / "pen.status").read_text())
        self.stick_bytes = (out / "stick.img").read_bytes()
        self.disk_texts = velk.texts(velk.read_log(out, "disk"))
        self.disk_status = velk.read_status(out, "disk")


@pytest.fixture(scope="module")
def runs():
    root = Path(tempfile.mkdtemp(prefix="velk-direct-io-"))
    try:
        (root / "loop").mkdir()
        (root / "ramfs").mkdir()
        yield run_side_by_side({"loop": OnLoop(root / "loop"), "ramfs": OnRamfs(root / "ramfs")})
    finally:
        shutil.rmtree(root, ignore_errors=True)


def verified(of):
    return (f"pass verified {of} of {of} blocks: {of} good, 0 unreadable, 0 not matching, "
            "0 not read; ended by end of medium")


def test_penwriter_writes_and_reads_back_the_loop_device_directly(runs):
    r = finished(runs, "loop")
    assert r.penwriter_status == 0, r.penwriter_out[-5:]
    out = [t for t in r.penwriter_out if not t.endswith(" percent complete")]
    assert not [t for t in out if t.startswith(("NOTE", "ERROR", "WARNING"))], out
    assert out[-1] == "Format complete" and verified(BLOCKS) in out
    # The write pass's descriptor, at its end: set for direct I/O.
    assert r.write_flags is not None and r.write_flags & os.O_DIRECT, oct(r.write_flags or 0)
    # The read-back came from the device, not from memory.
    (blocks,) = summed(out)
    assert blocks == BLOCKS and r.penwriter_read >= blocks * BLOCK, r.penwriter_read
    assert r.image.read_bytes() == pattern_bytes(BLOCKS)


def test_penstick_reads_the_loop_device_directly_in_every_pass(runs):
    r = finished(runs, "loop")
    assert r.penstick_status == 0
    assert r.read_flags is not None and r.read_flags & os.O_DIRECT, oct(r.read_flags or 0)
    assert verified(BLOCKS) in r.texts
    assert not [t for t in r.texts if t.startswith(("NOTE", "ERROR", "WARNING"))], r.texts
    # Every pass it made (the last one, after the stop, may be short) read the device.
    assert r.penstick_read >= sum(summed(r.texts)) * BLOCK, (r.penstick_read, summed(r.texts))
    assert r.texts[-1] == "Stopping test abnormally, 0 errors"


def test_a_file_system_without_direct_io_is_used_through_the_cache(runs):
    r = finished(runs, "ramfs")
    stick = str(r.stick)
    assert r.penwriter_status == 0, r.penwriter_out[-5:]
    out = [t for t in r.penwriter_out if not t.endswith(" percent complete")]
    assert out[1:3] == [f"Burning Flash Memory Device: {stick}",
                        f"NOTE: {stick} does not take direct I/O: writing through the cache"]
    assert f"NOTE: {stick} does not take direct I/O: reading through the cache" in out
    assert verified(BLOCKS) in out and out[-1] == "Format complete"
    assert r.stick_bytes == pattern_bytes(BLOCKS)

    t = r.disk_texts
    disk_file = f"{r.testdir}/disk.file"
    assert f"NOTE: {disk_file} does not take direct I/O: writing through the cache" in t
    assert f"NOTE: {disk_file} does not take direct I/O: reading through the cache" in t
    # 1 MiB went in one call: the stop came after it, the pass at its first check after it.
    assert [x.split(",")[0] for x in t if " blocks written, " in x or " blocks summed, " in x] == [
        "1024 blocks written", "1000 blocks summed"]
    assert ("pass verified 1000 of 1024 blocks: 1000 good, 0 unreadable, 0 not matching, "
            "24 not read; ended by stop") in t
    assert not [x for x in t if x.startswith("ERROR")], t
    assert t[-1] == "Stopping test abnormally, 0 errors"
    assert r.disk_status["errors"] == "0"
