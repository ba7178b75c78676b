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
