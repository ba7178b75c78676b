"""Proving from outside that a pass read the medium: the bytes a process had the kernel fetch
from storage (read_bytes in /proc/<pid>/io) against the bytes the pass verified.

A read served from the page cache fetches nothing, so a pass that read memory shows (close to)
0. The counters are read at moments where the program stands still at a known point:

- stopped (SIGSTOP) in the 2-second pause at the start of an iteration, between two passes;
- blocked writing to its standard output, a pipe filled beforehand so that the last line of its
  write pass cannot go in (the single-pass programs);
- ended and not yet reaped: a zombie still shows the counters of its whole life, children it
  reaped included.

Block devices come from LoopDevice: a loop device over an image that this process holds open for
as long as the object lives, as udev's probe or an automounter would. A block device keeps its
cached pages while anybody has it open, so only the program's own drop makes a second pass read
the device again.
"""

import contextlib
import fcntl
import os
import signal
import subprocess
from pathlib import Path

import velk
from removable import open_position
from removable import process_state as state

BLOCK = 1024


def read_bytes(pid):
    """The process's read_bytes: what it made the kernel fetch from storage so far."""
    for line in Path(f"/proc/{pid}/io").read_text().splitlines():
        key, _, value = line.partition(": ")
        if key == "read_bytes":
            return int(value)
    raise AssertionError(f"no read_bytes for process {pid}")


def stop(pid):
    """Stops process pid (SIGSTOP) and waits until it is stopped."""
    os.kill(pid, signal.SIGSTOP)
    assert velk.wait_for(lambda: state(pid) in ("T", "t", "Z", None), 600, interval=0.005)


def exit_read_bytes(pid, timeout=600):
    """read_bytes of a child process of ours once it has ended, before it is reaped."""
    assert velk.wait_for(lambda: state(pid) in ("Z", None), timeout, interval=0.01), state(pid)
    assert state(pid) == "Z", f"process {pid} was reaped before its counters were read"
    return read_bytes(pid)


def position(pid, path):
    """The file position of the descriptor process pid holds on `path`, or None."""
    seen = open_position(pid, path)
    return None if seen is None else seen[0]


@contextlib.contextmanager
def killed_if_left(proc):
    """Kills the started program if it still runs when the block is left, however it is left."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def log_texts(path):
    """The texts of a log file read by its path (e.g. through /proc/<pid>/root)."""
    try:
        raw = Path(path).read_text(errors="replace")
    except OSError:
        return []
    return [velk.LogLine(line).text for line in raw.splitlines()]


def wait_for_line(log, text, count=1, timeout=600, proc=None, interval=0.005):
    """Waits until `count` lines of the log file at `log` hold `text`; returns the texts."""
    def seen():
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"the program ended early: {log_texts(log)[-5:]}")
        texts = log_texts(log)
        return texts if sum(text in t for t in texts) >= count else None

    texts = velk.wait_for(seen, timeout, interval=interval)
    assert texts, f"{text!r} x{count} never logged: {log_texts(log)[-5:]}"
    return texts


def read_bytes_in_pause(proc, log, iteration):
    """read_bytes of a looping program stopped in the pause that starts `iteration`, before the
    iteration's body has read anything; the program goes on afterwards."""
    line = f"Iteration {iteration}: Starting"
    wait_for_line(log, line, proc=proc)
    stop(proc.pid)
    try:
        value = read_bytes(proc.pid)
        # Still in the pause: the starting line is the last one, the body has logged nothing.
        last = log_texts(log)[-1]
        assert last == line, f"stopped too late, after {last!r}"
    finally:
        os.kill(proc.pid, signal.SIGCONT)
    return value


class LoopDevice:
    """A loop device over `image`, held open by this process until close(). It goes away by itself
    once the last descriptor of it is closed (it is detached at once, lazily)."""

    def __init__(self, image, read_only=False):
        self.path = subprocess.run(
            ["losetup", "--find", "--show", *(["--read-only"] if read_only else []), str(image)],
            check=True, capture_output=True, text=True, timeout=600).stdout.strip()
        try:
            self.holder = os.open(self.path, os.O_RDONLY)
        finally:
            # Busy as it is, the device is only marked to go with its last close.
            subprocess.run(["losetup", "--detach", self.path], check=False, timeout=600)

    def close(self):
        if self.holder is not None:
            os.close(self.holder)
            self.holder = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def pid_line_room():
    """The longest "pid:%d\\n" line a process of this machine can print."""
    pid_max = int(Path("/proc/sys/kernel/pid_max").read_text())
    return len(f"pid:{pid_max}\n")


class HeldOutput:
    """A pipe for a program's standard output, filled beforehand to leave exactly `room` bytes.

    The pipe is one page: the program's writes go into that page until one no longer fits, and
    that write then waits until the page is read whole. With `room` the number of bytes the
    program prints before a chosen write (plus fewer than that write's own length), the program
    blocks exactly there."""

    def __init__(self, room):
        self.reader, self.writer = os.pipe()
        fcntl.fcntl(self.writer, fcntl.F_SETPIPE_SZ, 4096)
        assert fcntl.fcntl(self.writer, fcntl.F_GETPIPE_SZ) == 4096
        assert 0 < room < 4096, room
        os.write(self.writer, b"\0" * (4096 - room))

    def started(self):
        """Call once the program has the writing end: ours is closed, so the pipe ends with it."""
        os.close(self.writer)

    def drain(self):
        """Reads everything to the end; the program's output as lines, the filling left out."""
        chunks = []
        with os.fdopen(self.reader, "rb") as pipe:
            for chunk in iter(lambda: pipe.read(65536), b""):
                chunks.append(chunk)
        return b"".join(chunks).replace(b"\0", b"").decode(errors="replace").splitlines()


def blocked_writing(pid):
    """Whether process pid sleeps in a write system call (x86-64 and arm64 numbers)."""
    try:
        fields = Path(f"/proc/{pid}/syscall").read_text().split()
    except OSError:
        return False
    return state(pid) == "S" and fields[:1] in (["1"], ["64"])


def read_bytes_when_held(proc, held, device, at, timeout=600):
    """read_bytes of a program blocked on its held output with `device` open at position `at`
    (None: not open at all)."""
    def holding():
        if proc.poll() is not None:
            raise AssertionError("the program ended before it was held")
        return blocked_writing(proc.pid) and position(proc.pid, device) == at

    assert velk.wait_for(holding, timeout, interval=0.01), (
        f"never held: position {position(proc.pid, device)}")
    return read_bytes(proc.pid)
