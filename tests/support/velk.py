"""Helpers for running the suite's real programs as a technician would.

A looping program takes a test directory holding "config" and leaves "<test>.log" and
"<test>.status" there; these helpers write the config, start the program, and read the files
back. The Sandbox class runs a program inside private mount (and optionally network) namespaces,
so fixtures can sit at fixed device and tool paths (/dev/cd0, /usr/bin/cdrecord) without touching
the host.
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import weakref
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BIN = Path(os.environ.get("VELK_BIN", REPO / "build" / "bin"))

LINE_RE = re.compile(
    r"^(?P<name>[a-z]+):(?P<elapsed>-?\d+): (?P<clock>\d\d:\d\d:\d\d) :"
    r"(?:child (?P<child>\d+): | )(?P<text>.*)$"
)


def program(name):
    """Path of a built program."""
    path = BIN / name
    assert path.exists(), f"{path} is not built"
    return str(path)


def write_config(directory, test, mode="Gentle", runtime="1 min", extra=(), test_line=None):
    """Writes <directory>/config with the run time, the test line and any extra lines."""
    lines = []
    if runtime is not None:
        lines.append(f"config:runtime:{runtime}")
    if test_line is None:
        test_line = f"test:{test}:{mode}" if mode is not None else f"test:{test}:"
    if test_line:
        lines.append(test_line)
    lines.extend(extra)
    Path(directory, "config").write_text("".join(line + "\n" for line in lines))


class LogLine:
    def __init__(self, raw):
        self.raw = raw
        m = LINE_RE.match(raw)
        self.prefixed = m is not None
        self.name = m["name"] if m else None
        self.elapsed = int(m["elapsed"]) if m else None
        self.child = int(m["child"]) if m and m["child"] else 0
        self.text = m["text"] if m else raw

    def __repr__(self):
        return f"LogLine({self.raw!r})"


def read_log(directory, test):
    """The lines of <test>.log as LogLine objects (raw dump lines keep prefixed=False)."""
    path = Path(directory, f"{test}.log")
    if not path.exists():
        return []
    return [LogLine(raw) for raw in path.read_text(errors="replace").splitlines()]


def texts(lines, child=None):
    """The message texts of the prefixed lines, of one child (0: the parent) or of all."""
    return [l.text for l in lines if l.prefixed and (child is None or l.child == child)]


def read_status(directory, test):
    """<test>.status as a dict of its five keys (values as text)."""
    path = Path(directory, f"{test}.status")
    if not path.exists():
        return {}
    out = {}
    for line in path.read_text().splitlines():
        key, _, value = line.partition("=")
        out[key] = value
    return out


def wait_for(predicate, timeout, interval=0.2):
    """Polls predicate until it is true or the timeout passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def wait_for_log(directory, test, text, timeout=600, count=1):
    """Waits until `count` log lines contain `text`."""
    return wait_for(
        lambda: sum(text in l.raw for l in read_log(directory, test)) >= count, timeout
    )


def descendants(pid):
    """Process ids of every living descendant of pid (from /proc)."""
    kids = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        kids.setdefault(ppid, []).append(int(entry.name))
    out, todo = [], [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            out.append(k)
            todo.append(k)
    return out


def living(pids):
    """The pids among `pids` that are still running (zombies count as gone)."""
    out = []
    for pid in pids:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z":
            out.append(pid)
    return out


class Sandbox:
    """Runs a command in private mount (and, with net=True, network) namespaces.

    Set-up steps run in the namespace before the command: writable overlays over host folders,
    files placed at fixed paths, small tmpfs mounts. Nothing is visible outside, and everything
    goes away with the process.
    """

    def __init__(self, net=False):
        self.net = net
        self.tmp = Path(tempfile.mkdtemp(prefix="velk-sandbox-"))
        # The overlays' folders go when the sandbox object does (the mounts die with the process).
        weakref.finalize(self, shutil.rmtree, str(self.tmp), True)
        self.steps = []
        self.overlaid = set()
        self.uts = False

    def shell(self, line):
        self.steps.append(line)
        return self

    def overlay(self, folder):
        """Makes `folder` writable inside the namespace, its host contents still visible."""
        if folder in self.overlaid:
            return self
        self.overlaid.add(folder)
        key = folder.strip("/").replace("/", "_") or "root"
        base = self.tmp / f"ov-{key}"
        q = shlex.quote
        if folder == "/dev":
            # /dev has mounts of its own (pts, shm) that the overlay would hide: keep them.
            self.shell(f"mkdir -p {q(str(base))}/old && mount --rbind /dev {q(str(base))}/old")
        self.shell(
            f"mkdir -p {q(str(base))}/u {q(str(base))}/w && mount -t overlay overlay "
            f"-o lowerdir={q(folder)},upperdir={q(str(base))}/u,workdir={q(str(base))}/w {q(folder)}"
        )
        if folder == "/dev":
            for sub in ("pts", "shm"):
                self.shell(
                    f"[ -d {q(str(base))}/old/{sub} ] && mkdir -p /dev/{sub} && "
                    f"mount --bind {q(str(base))}/old/{sub} /dev/{sub} || true"
                )
        return self

    def place(self, source, dest, how="bind"):
        """Puts `source` at `dest`: a bind mount (writes reach the source), a symlink or a copy.
        The folder of dest is overlaid first."""
        self.overlay(str(Path(dest).parent))
        q = shlex.quote
        if how == "bind":
            self.shell(f"rm -rf {q(dest)}; touch {q(dest)} && mount --bind {q(str(source))} {q(dest)}")
        elif how == "symlink":
            self.shell(f"rm -rf {q(dest)}; ln -s {q(str(source))} {q(dest)}")
        else:
            self.shell(f"rm -rf {q(dest)}; cp -a {q(str(source))} {q(dest)}")
        return self

    def remove(self, path):
        """Makes `path` absent inside the namespace."""
        self.overlay(str(Path(path).parent))
        self.shell(f"rm -rf {shlex.quote(path)}")
        return self

    def tmpfs(self, folder, size):
        """Mounts a tmpfs of `size` (as mount takes it, e.g. '2m') at folder."""
        q = shlex.quote
        self.shell(f"mkdir -p {q(folder)} && mount -t tmpfs -o size={q(size)} tmpfs {q(folder)}")
        return self

    def hostname(self, name):
        """Gives the namespace a host name of its own (a private UTS namespace)."""
        self.uts = True
        return self.shell(f"hostname {shlex.quote(name)}")

    def argv(self, command):
        script = ["set -e"]
        if self.net:
            script.append("ip link set lo up")
        script.extend(self.steps)
        script.append('exec "$@"')
        ns = ["unshare", "--mount", "--propagation", "private"]
        if self.net:
            ns.append("--net")
        if self.uts:
            ns.append("--uts")
        return ns + ["bash", "-c", "\n".join(script), "sandbox"] + [str(c) for c in command]

    def run(self, command, timeout=600, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(self.argv(command), timeout=timeout, **kw)

    def popen(self, command, **kw):
        """Starts the command; after the set-up the process becomes the command itself (exec),
        so signals sent to the returned process reach the program."""
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("text", True)
        proc = subprocess.Popen(self.argv(command), **kw)
        proc.sandbox = self  # the folders stay while the process may use them
        return proc


def run_program(name, directory, timeout=600, sandbox=None, **kw):
    """Runs a looping program on a test directory to its end; returns the CompletedProcess."""
    command = [program(name), str(directory)]
    if sandbox is not None:
        return sandbox.run(command, timeout=timeout, **kw)
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    return subprocess.run(command, timeout=timeout, **kw)


def start_program(name, directory, sandbox=None, **kw):
    command = [program(name), str(directory)]
    if sandbox is not None:
        return sandbox.popen(command, **kw)
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("text", True)
    return subprocess.Popen(command, **kw)


def hang_up(proc, sig=signal.SIGHUP):
    proc.send_signal(sig)
