#!/usr/bin/python3
"""How well cpu in hard mode loads the machine, beside stress-ng in the same run.

Runs `cpu` in hard mode for "1 min" in a temporary test directory, then `stress-ng --cpu 0`
(one worker per processor) for as long. For each, the processor time of all its processes is
sampled from /proc while its workers run, over the same window (from 12 to 52 seconds into the
cpu run, when every child is inside its benchmark; from 5 to 45 seconds for stress-ng), and
divided by the wall time of the window: the processor seconds per wall second. The goal for cpu
is at least 0.95 times the number of logical processors. On a shared machine other work takes
its share too, so the script also prints the seconds the processes spent running or ready to run
(from /proc/<pid>/schedstat), which other work does not lower. The whole cpu run is also timed with
/usr/bin/time (its processor seconds over its wall seconds include the start and end pauses).

Usage: bench/cpu/cpu_load.py [build/bin]
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TICK = os.sysconf("SC_CLK_TCK")


def tree(pid):
    kids = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            kids.setdefault(int(stat.rsplit(")", 1)[1].split()[1]), []).append(int(entry.name))
    out, todo = [pid], [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            out.append(k)
            todo.append(k)
    return out


def cpu_seconds(pid):
    """Processor seconds of pid and its living descendants (their own, not their reaped
    children's)."""
    total = 0
    for p in tree(pid):
        try:
            fields = Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICK


def demand_seconds(pid):
    """Seconds that pid and its living descendants spent running or ready to run (on a run
    queue, waiting for a processor): what they asked of the machine, whatever else competes."""
    total = 0
    for p in tree(pid):
        try:
            run_ns, wait_ns = Path(f"/proc/{p}/schedstat").read_text().split()[:2]
        except (OSError, ValueError):
            continue
        total += int(run_ns) + int(wait_ns)
    return total / 1e9


def machine_ticks():
    """(busy, total) processor ticks of the whole machine since boot."""
    fields = [int(x) for x in Path("/proc/stat").read_text().split("\n")[0].split()[1:]]
    idle = fields[3] + fields[4]  # idle, iowait
    return sum(fields) - idle, sum(fields)


def window(pid, start, first, last):
    """Per wall second of the window: processor seconds of the process tree, seconds it ran or
    was ready to run, and the busy share of the whole machine (which tells how much other work
    competed on a shared machine)."""
    while time.monotonic() < start + first:
        time.sleep(0.05)
    c0, d0, t0, m0 = cpu_seconds(pid), demand_seconds(pid), time.monotonic(), machine_ticks()
    while time.monotonic() < start + last:
        time.sleep(0.05)
    c1, d1, t1, m1 = cpu_seconds(pid), demand_seconds(pid), time.monotonic(), machine_ticks()
    wall = t1 - t0
    return (c1 - c0) / wall, (d1 - d0) / wall, (m1[0] - m0[0]) / (m1[1] - m0[1])


def main():
    bindir = Path(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
    n = os.cpu_count()
    with tempfile.TemporaryDirectory(prefix="velk-cpu-load-") as d:
        Path(d, "config").write_text("config:runtime:1 min\ntest:cpu:Hard\n")
        timing = Path(d, "time.txt")
        start = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%e %U %S", "-o", str(timing),
                                 str(bindir / "cpu"), d])
        cpu_rate, cpu_demand, cpu_busy = window(proc.pid, start, 12, 52)
        proc.wait()
        wall, user, system = (float(x) for x in timing.read_text().split()[-3:])
        log = Path(d, "cpu.log").read_text()

    start = time.monotonic()
    stress = subprocess.Popen(["stress-ng", "--cpu", "0", "--timeout", "50s", "--quiet"])
    stress_rate, stress_demand, stress_busy = window(stress.pid, start, 5, 45)
    stress.wait()

    children = sum(1 for line in log.splitlines() if "MIPS (add/sub)" in line)
    print(f"logical processors: {n}, cpu children: {children}")
    print(f"cpu hard mode:     {cpu_rate:6.2f} processor s per wall s = {cpu_rate / n:.3f} x {n}"
          f" (goal >= 0.95); machine busy {cpu_busy:.1%}")
    print(f"stress-ng --cpu 0: {stress_rate:6.2f} processor s per wall s = {stress_rate / n:.3f} x {n}"
          f"; machine busy {stress_busy:.1%}")
    print(f"cpu / stress-ng:   {cpu_rate / stress_rate:.3f}")
    print(f"running or ready:  cpu {cpu_demand / n:.3f} x {n}, stress-ng {stress_demand / n:.3f} x {n}"
          " (1.0: the processes never wait for anything but a processor)")
    print(f"whole cpu run (/usr/bin/time): {user + system:.1f} processor s in {wall:.1f} s"
          f" = {(user + system) / wall / n:.3f} x {n}, start and end pauses included")


if __name__ == "__main__":
    main()
