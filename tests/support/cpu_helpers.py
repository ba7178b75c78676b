"""Helpers for the tests of cpu, memory and systag.

The processor counts and the memory size are taken here from the kernel in a way of our own, so
the programs' answers are checked against an independent reading. Fake CPU topologies and
memory sizes are mounted over /sys/devices/system/cpu and /proc/meminfo inside a Sandbox (a
private mount namespace), never on the host.
"""

import os
import shlex
import signal
import struct
import subprocess
import time
from pathlib import Path

import velk

CPU_DIR = "/sys/devices/system/cpu"


def cpulist(text):
    out = set()
    for part in text.strip().split(","):
        if not part:
            continue
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out


def kernel_cpu_counts():
    """(cores, extra hardware threads) of this machine, from the kernel's topology."""
    online = cpulist(Path(CPU_DIR, "online").read_text())
    cores = set()
    for c in online:
        path = Path(CPU_DIR, f"cpu{c}", "topology", "thread_siblings_list")
        siblings = cpulist(path.read_text()) & online if path.exists() else {c}
        cores.add(min(siblings or {c}))
    return len(cores), len(online) - len(cores)


def kernel_memsize():
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no MemTotal in /proc/meminfo")


def meminfo_available(path, available_kb):
    """Writes this machine's /proc/meminfo to `path` with MemAvailable set to `available_kb`: the
    real memory size, but little free, so a memory run stays small."""
    lines = [f"MemAvailable:   {available_kb} kB" if l.startswith("MemAvailable:") else l
             for l in Path("/proc/meminfo").read_text().splitlines()]
    assert any(l.startswith("MemAvailable:") for l in lines), "no MemAvailable in /proc/meminfo"
    Path(path).write_text("\n".join(lines) + "\n")
    return Path(path)


def anonymous_mapping(pid, size):
    """The start address of the one anonymous mapping of `pid` that is `size` bytes (rounded up to
    whole pages) long, from /proc/<pid>/maps."""
    page = os.sysconf("SC_PAGE_SIZE")
    want = -(-size // page) * page
    found = []
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        f = line.split()
        start, end = (int(x, 16) for x in f[0].split("-"))
        if len(f) == 5 and end - start == want and "rw" in f[1]:
            found.append(start)
    assert len(found) == 1, f"{len(found)} anonymous mappings of {want} bytes in {pid}"
    return found[0]


def poke(pid, address, change):
    """Changes the byte at `address` of process `pid` through /proc/<pid>/mem (as root): the new
    value is change(old). Returns (old, new)."""
    with open(f"/proc/{pid}/mem", "r+b", buffering=0) as mem:
        mem.seek(address)
        old = mem.read(1)[0]
        new = change(old)
        mem.seek(address)
        mem.write(bytes([new]))
    return old, new


class MemoryCgroup:
    """A child of this process's own memory cgroup, with a memory limit: version 2 (memory.max)
    where the unified hierarchy holds the memory controller and lets a child have it, else
    version 1 (memory.limit_in_bytes). make() returns None where neither can be made. A program
    joins it from a Sandbox step (join_step); remove() takes it away once its processes ended."""

    def __init__(self, folder, v1):
        self.dir = Path(folder)
        self.v1 = v1

    @staticmethod
    def _mounts():
        out = []
        for line in Path("/proc/self/mountinfo").read_text().splitlines():
            f = line.split()
            dash = f.index("-")
            out.append((f[3], f[4].replace("\\040", " "), f[dash + 1], f[dash + 3].split(",")))
        return out

    @classmethod
    def make(cls, limit):
        v1_path = v2_path = None
        for line in Path("/proc/self/cgroup").read_text().splitlines():
            hid, controllers, path = line.split(":", 2)
            if "memory" in controllers.split(","):
                v1_path = path
            elif hid == "0" and controllers == "":
                v2_path = path
        name = f"velk-memory-test-{os.getpid()}-{time.monotonic_ns()}"
        for root, point, kind, options in cls._mounts():
            if root != "/":
                continue
            if v1_path is not None and kind == "cgroup" and "memory" in options:
                own = Path(point + v1_path)
                try:
                    (own / name).mkdir()
                    (own / name / "memory.limit_in_bytes").write_text(str(limit))
                except OSError:
                    return None
                return cls(own / name, True)
            if v1_path is None and v2_path is not None and kind == "cgroup2":
                own = Path(point + v2_path)
                try:
                    if "memory" not in (own / "cgroup.subtree_control").read_text().split():
                        (own / "cgroup.subtree_control").write_text("+memory")
                    (own / name).mkdir()
                    (own / name / "memory.max").write_text(str(limit))
                except OSError:
                    return None
                return cls(own / name, False)
        return None

    def join_step(self):
        return f"echo $$ > {shlex.quote(str(self.dir / 'cgroup.procs'))}"

    def oom_kills(self):
        text = (self.dir / ("memory.oom_control" if self.v1 else "memory.events")).read_text()
        for line in text.splitlines():
            key, _, value = line.partition(" ")
            if key == "oom_kill":
                return int(value)
        return 0

    def remove(self):
        # A process killed a moment ago may still be on its way out of the cgroup.
        velk.wait_for(lambda: not (self.dir / "cgroup.procs").read_text().strip(), 30)
        self.dir.rmdir()


def fake_topology(folder, cores, threads=1):
    """A CPU topology folder with `cores` cores of `threads` hardware threads each; thread t of
    core c is processor t * cores + c, as the kernel numbers them on most machines."""
    folder = Path(folder)
    total = cores * threads
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "online").write_text(f"0-{total - 1}\n")
    for cpu in range(total):
        core = cpu % cores
        siblings = ",".join(str(t * cores + core) for t in range(threads))
        topo = folder / f"cpu{cpu}" / "topology"
        topo.mkdir(parents=True, exist_ok=True)
        (topo / "thread_siblings_list").write_text(siblings + "\n")
    return folder


def sandbox_with(topology=None, meminfo=None):
    """A Sandbox in which the kernel shows the given topology folder and /proc/meminfo file."""
    box = velk.Sandbox()
    if topology is not None:
        box.shell(f"mount --bind {shlex.quote(str(topology))} {CPU_DIR}")
    if meminfo is not None:
        box.shell(f"mount --bind {shlex.quote(str(meminfo))} /proc/meminfo")
    return box


def sanitized(binary):
    """True for a binary built with AddressSanitizer (it reserves address space at start, so an
    address-space limit cannot be put on it)."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return "libasan" in out


def wait_with_usage(proc, timeout):
    """Waits for a Popen process and returns (status, CPU seconds of it and its children)."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, usage.ru_utime + usage.ru_stime
        if time.monotonic() > deadline:
            kill_tree(proc)
            raise AssertionError(f"process {proc.pid} did not end in {timeout} s")
        time.sleep(0.2)


def running(proc):
    """True while the process runs; unlike Popen.poll it does not reap it, so wait_with_usage can
    still take its resource usage."""
    if proc.returncode is not None:
        return False
    try:
        stat = Path(f"/proc/{proc.pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def kill_tree(proc):
    """Ends a program this test started, with every process it forked."""
    for pid in [proc.pid] + velk.descendants(proc.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def cpu_figure(count, passes, weight, elapsed):
    """The figure of a benchmark, rounded to single precision after every step."""
    if elapsed <= 0:
        return 0.0
    f = float32(count)
    f = float32(f * passes)
    f = float32(f * weight)
    f = float32(f / elapsed)
    return float32(f / 1000000.0)


def process_memory(pid):
    """VmHWM and VmRSS of a process in bytes."""
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmHWM", "VmRSS"):
            out[key] = int(value.split()[0]) * 1024
    return out
