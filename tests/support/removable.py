"""Fixtures for the removable-media programs: pattern images, the USB programs' configuration,
the device folders inside a sandbox, and a way to hold a program still in the middle of a pass.

Media are image files. A diskette is 1,474,560 bytes; a stick is any size. They reach the
programs either through "config:usbdevice:" naming the file, or bound at the fixed device paths
(/dev/dsk/..., /dev/fd0135ds18) inside a Sandbox, so nothing is placed on the host's /dev.
"""

import fcntl
import os
import shlex
import signal
import subprocess
import time
import traceback
from pathlib import Path

import velk

BLOCK = 1024
FLOPPY_BYTES = 1440 * BLOCK
USB_DEFAULT_CANDIDATES = ("/dev/dsk/c2b0t0d0p0", "/dev/dsk/c3b0t0d0p0", "/dev/dsk/c4b0t0d0p0")


def pattern_block(filenum, block):
    """The 1024-byte test block of a file number: 64 records "SSSbNNNNNNNoHHH\\n"."""
    head = f"{filenum % 1000:03d}b{block % 10000000:07d}o"
    return "".join(f"{head}{(16 * k) % 4096:03X}\n" for k in range(64)).encode()


def pattern_bytes(blocks, filenum=0, first=0):
    return b"".join(pattern_block(filenum, n) for n in range(first, first + blocks))


def write_pattern_image(path, blocks, filenum=0):
    with open(path, "wb") as f:
        step = 4096
        for first in range(0, blocks, step):
            f.write(pattern_bytes(min(step, blocks - first), filenum, first))
    return Path(path)


def sparse_image(path, size):
    """An image of `size` bytes that reads back as zeros and costs no disk space."""
    with open(path, "wb") as f:
        f.truncate(size)
    return Path(path)


def first_mismatch(path, blocks, filenum=0):
    """The first block of the image that is not the pattern, or None when all `blocks` are."""
    with open(path, "rb") as f:
        for n in range(blocks):
            if f.read(BLOCK) != pattern_block(filenum, n):
                return n
    return None


def usb_config_lines(usbdevice, extra=()):
    """Lines for the penstick test with the given "config:usbdevice:" value (None: no key)."""
    lines = list(extra)
    if usbdevice is not None:
        lines.append(f"config:usbdevice:{usbdevice}")
    return lines


def write_penwriter_config(folder, usbdevice, runtime="1 min", test_line="test:penstick:Hard",
                           extra=()):
    """penwriter reads "res/velk.config" from its working folder, under the test penstick."""
    res = Path(folder, "res")
    res.mkdir(parents=True, exist_ok=True)
    lines = [f"config:runtime:{runtime}"] if runtime else []
    if test_line:
        lines.append(test_line)
    lines += usb_config_lines(usbdevice, extra)
    (res / "velk.config").write_text("".join(line + "\n" for line in lines))
    return Path(folder)


def device_sandbox(devices, sandbox=None):
    """A Sandbox whose /dev is a private overlay holding /dev/dsk, with each image of `devices`
    ({device path: image path}) bound at its path; an image of None makes the path absent."""
    box = sandbox or velk.Sandbox()
    box.overlay("/dev")
    box.shell("mkdir -p /dev/dsk")
    box.overlaid.add("/dev/dsk")  # made inside the /dev overlay: no overlay of its own
    q = shlex.quote
    for dest, image in devices.items():
        if image is None:
            box.shell(f"rm -rf {q(dest)}")
        else:
            box.shell(f"rm -rf {q(dest)}; touch {q(dest)} && mount --bind {q(str(image))} {q(dest)}")
    return box


def penwriter_argv(workdir, sandbox=None):
    """The command line that runs penwriter in `workdir` (inside the sandbox, when given)."""
    command = ["bash", "-c", 'cd "$1" && exec "$2"', "penwriter", str(workdir),
               velk.program("penwriter")]
    return sandbox.argv(command) if sandbox is not None else command


def run_penwriter(workdir, sandbox=None, timeout=600, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    return subprocess.run(penwriter_argv(workdir, sandbox), timeout=timeout, **kw)


def start_penwriter(workdir, sandbox=None, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("text", True)
    return subprocess.Popen(penwriter_argv(workdir, sandbox), **kw)


def progress_lines(lines):
    return [l for l in lines if l.endswith(" percent complete")]


# ---- Holding a program in the middle of a pass -------------------------------------------


def open_position(pid, path):
    """(position, access mode) of the descriptor that process pid holds on `path`, or None."""
    target = os.path.realpath(path)
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != target:
                continue
            info = Path(f"/proc/{pid}/fdinfo/{fd}").read_text()
        except OSError:
            continue
        fields = dict(line.split(":", 1) for line in info.splitlines() if ":" in line)
        return int(fields["pos"]), int(fields["flags"], 8) & os.O_ACCMODE
    return None


def process_state(pid):
    """The one-letter state of process pid (R, S, T ...), None when it is gone."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def where_waiting(pid):
    """For a failure's message: process pid's state and the kernel function it waits in."""
    state = process_state(pid)
    if state is None:
        return "gone"
    try:
        wchan = Path(f"/proc/{pid}/wchan").read_text() or "-"
    except OSError:
        wchan = "?"
    return f"state {state}, waiting in {wchan}"


def stop_mid_pass(pid, path, size, timeout=600):
    """Waits until process pid reads `path` somewhere strictly inside its first and last
    megabyte, then stops it with SIGSTOP; returns the byte position it had reached. The caller
    continues it with SIGCONT."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        seen = open_position(pid, path)
        if seen is not None and seen[1] == os.O_RDONLY and 1 << 20 <= seen[0] < size - (1 << 20):
            os.kill(pid, signal.SIGSTOP)
            velk.wait_for(lambda: process_state(pid) in ("T", None), 5, interval=0.01)
            after = open_position(pid, path)
            if after is not None and after[0] < size - (1 << 20):
                return after[0]
            os.kill(pid, signal.SIGCONT)  # it got too far while being stopped: next pass
    raise AssertionError(f"process {pid} was never seen in the middle of reading {path}")


def penwriter_held_in_readback(workdir, device, image, blocks, at_percent=40):
    """Starts penwriter on a stick of `blocks` blocks and lets its standard output, a pipe of
    one page, fill up just as the read-back pass reports `at_percent`: penwriter then waits in
    that write, in the middle of the pass, for as long as nobody reads. Returns the process and
    the pipe's reading end; the caller changes the image, then drains the pipe (read_held)."""
    reader, writer = os.pipe()
    try:
        fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)
        assert fcntl.fcntl(writer, fcntl.F_GETPIPE_SZ) == 4096
        proc = start_penwriter(workdir, stdout=writer, stderr=subprocess.DEVNULL, text=False)
        # Everything it prints before the read-back reaches that percentage (the pid line is
        # printed before the 3-second pause of the configuration reader, flushed after it).
        before = (len(f"pid:{proc.pid}\n") + len(f"Burning Flash Memory Device: {device}\n")
                  + 101 * 21 + len(f"{blocks} blocks written, 0 seconds, 0.00 Mb/sec\n")
                  + len(f"Summing Flash Memory Device {device}\n") + at_percent * 21)
        os.write(writer, b"#" * (4096 - before))
    finally:
        os.close(writer)
    last, steady_since = None, time.monotonic()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        seen = open_position(proc.pid, image)
        if seen != last:
            last, steady_since = seen, time.monotonic()
        elif seen is not None and seen[1] == os.O_RDONLY and time.monotonic() - steady_since > 0.5:
            return proc, reader, seen[0]
        time.sleep(0.05)
    proc.kill()
    raise AssertionError("penwriter never waited in its read-back pass")


def read_held(proc, reader, timeout=600):
    """Drains the pipe of penwriter_held_in_readback; returns (exit status, its output lines)."""
    chunks = []
    with os.fdopen(reader, "rb") as pipe:
        for chunk in iter(lambda: pipe.read(4096), b""):
            chunks.append(chunk)
    proc.wait(timeout=timeout)
    return proc.returncode, b"".join(chunks).lstrip(b"#").decode().splitlines()


# ---- Runs side by side -----------------------------------------------------------------------


def run_side_by_side(runs):
    """Drives every run (an object with drive()) in a thread of its own, all at once; a run that
    fails keeps its failure in .error, so the others still report."""
    from concurrent.futures import ThreadPoolExecutor

    def drive(run):
        run.error = None
        try:
            run.drive()
        except Exception:  # noqa: BLE001 - reported by the tests that read this run
            run.error = traceback.format_exc()

    with ThreadPoolExecutor(len(runs)) as pool:
        list(pool.map(drive, runs.values()))
    return runs


def finished(runs, name):
    """The run called name, failing the calling test if driving it went wrong."""
    import pytest

    run = runs[name]
    if run.error is not None:
        pytest.fail(f"run {name} did not complete:\n{run.error}", pytrace=False)
    return run
