"""The fault-injecting FUSE file system (tests/support/faultfs) from a test's side.

faultfs runs in the foreground in a private mount namespace of its own, so the host never sees
the mount. Programs reach it through `fs.sandbox()`, a velk.Sandbox whose namespace starts as a
copy of the mount's (its set-up steps may bind files of the mount over device paths); the test
itself reaches the same files through `fs.path(...)` (/proc/<pid>/root of the daemon).

    with FaultFS() as fs:                      # an empty source folder of its own, or FaultFS(src)
        Path(fs.path("img")).write_bytes(...)  # or prepare fs.source before start()
        fs.rules("fail-read img 5000")
        box = fs.sandbox().place(fs.mounted("img"), "/dev/cd0")
        velk.run_program("cdrom", testdir, sandbox=box)
        fs.counters("img")["read_bytes"]

The rule lines are those of tests/support/faultfs/README.md.
"""

import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import weakref
from pathlib import Path

import velk

FAULTFS = Path(os.environ.get("VELK_FAULTFS", velk.BIN.parent / "tests" / "faultfs"))


class RuleError(ValueError):
    """faultfs refused a rule line (the message is the daemon's)."""


def _stop(proc, tmp, timeout=30):
    if proc is not None:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)  # the daemon unmounts and ends
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        proc.stdout.close()
    shutil.rmtree(tmp, ignore_errors=True)


class FaultFS:
    """faultfs serving `source` (a new empty folder when None) at a mount point of its own.

    `options` are faultfs's command-line options, e.g. ["-o", "direct_io"] (every file bypasses
    the page cache), ["-o", "kernel_cache"] (the page cache survives opens, as on a local disk)
    or ["-o", "allow_other"] (other users may enter, for runs as uid 65534).
    """

    def __init__(self, source=None, options=()):
        self.tmp = Path(tempfile.mkdtemp(prefix="velk-faultfs-"))
        self.tmp.chmod(0o711)  # users let in by allow_other can reach the mount point
        self.source = Path(source) if source is not None else self.tmp / "source"
        self.source.mkdir(exist_ok=True)
        self.root = self.tmp / "mnt"  # the mount point, as the sandboxes see it
        self.root.mkdir()
        self.options = [str(o) for o in options]
        self.proc = None
        self._errors = self.tmp / "stderr"
        self._finalizer = None

    def start(self, timeout=30):
        binary = str(FAULTFS)
        assert FAULTFS.exists(), f"{binary} is not built"
        argv = ["unshare", "--mount", "--propagation", "private", binary, *self.options,
                str(self.source), str(self.root)]
        with open(self._errors, "wb") as err:
            self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err,
                                         stdin=subprocess.DEVNULL)
        self._finalizer = weakref.finalize(self, _stop, self.proc, str(self.tmp))
        # The daemon prints one line once the mount answers.
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else b""
        if not line.startswith(b"faultfs: serving"):
            self.stop()
            raise RuntimeError(f"faultfs did not start: {line!r} {self.errors()}")
        return self

    def stop(self):
        """Unmounts (SIGTERM to the daemon) and removes the folders."""
        if self._finalizer is not None:
            self._finalizer()

    def __enter__(self):
        return self if self.proc is not None else self.start()

    def __exit__(self, *exc):
        self.stop()

    def errors(self):
        """What the daemon wrote on its standard error."""
        try:
            return self._errors.read_text(errors="replace")
        except OSError:
            return ""

    def mounted(self, rel=""):
        """The path of `rel` inside the mount, as programs in fs.sandbox() name it."""
        return str(self.root / rel) if rel else str(self.root)

    def path(self, rel=""):
        """The same file from this process, through the daemon's mount namespace."""
        return Path(f"/proc/{self.proc.pid}/root") / self.root.relative_to("/") / rel

    def rules(self, *lines):
        """Writes rule lines to the control file in one write: all are taken, or none."""
        text = "".join(line + "\n" for line in lines).encode()
        before = len(self.errors())
        fd = os.open(self.path(".faultfs"), os.O_WRONLY)
        try:
            os.write(fd, text)
        except OSError as e:
            raise RuleError(self.errors()[before:].strip() or str(e)) from e
        finally:
            os.close(fd)

    def clear(self):
        """Removes every rule."""
        self.rules("clear")

    def reset(self):
        """Sets every file's counters back to zero."""
        self.rules("reset")

    def status(self):
        """The rules and every file's counters, as faultfs reports them."""
        return json.loads(self.path(".faultfs").read_text())

    def counters(self, rel):
        """One file's counters (all zero when nothing reached it)."""
        zero = dict.fromkeys(("read_calls", "read_bytes", "read_errors", "changed_bytes",
                              "write_calls", "write_bytes", "write_errors"), 0)
        return {**zero, **self.status()["files"].get(rel, {})}

    def sandbox(self, net=False):
        """A Sandbox whose private namespace starts as a copy of the mount's."""
        return _MountSandbox(self, net)


class _MountSandbox(velk.Sandbox):
    def __init__(self, fs, net):
        super().__init__(net=net)
        self.fs = fs

    def _enter(self, argv, kw):
        # Entering a mount namespace leaves the working folder at its root: take it along.
        wd = os.path.abspath(kw.pop("cwd", None) or os.getcwd())
        return ["nsenter", f"--mount=/proc/{self.fs.proc.pid}/ns/mnt", f"--wd={wd}", *argv]

    def run(self, command, timeout=300, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(self._enter(self.argv(command), kw), timeout=timeout, **kw)

    def popen(self, command, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("text", True)
        proc = subprocess.Popen(self._enter(self.argv(command), kw), **kw)
        proc.sandbox = self
        return proc
