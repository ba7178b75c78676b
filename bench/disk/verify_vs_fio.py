#!/usr/bin/python3
"""Times disk's two passes beside their anchors on one file system, in one run, as ratios.

  verify pass   disk's verify pass (the cache drop, then 1024-byte reads, each block compared
                with the pattern) against `fio --rw=read --bs=1k --invalidate=1` over a file of
                the same size in the same folder: goal ratio >= 0.9 (disk / fio throughput)
  write pass    disk's write pass against the same pass of an earlier build (--before, e.g. one
                built from the commit before the cache drop): goal unchanged within noise

A pass is timed from outside, polling every millisecond or so: the write pass from the moment the
pattern file appears to the moment its summary line reaches the log, the verify pass from there
to its own summary line; the figures are finer than the whole seconds the program prints. Each
round runs every program once, in turn (the order changes from round to round); the figures are
the medians. disk writes up to 2,000,000 blocks (2 GB) per pass, so the folder needs some 4 GB.

  /usr/bin/python3 bench/disk/verify_vs_fio.py [--bin build/bin] [--before OLD/disk]
                                              [--dir /var/tmp] [--rounds 3]
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MB = 1 << 20


def wait_until(predicate, timeout, interval=0.001):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise TimeoutError("gave up waiting")


def disk_passes(disk, folder):
    """One gentle iteration of `disk` in a fresh test directory: (blocks written, write seconds,
    blocks summed, verify seconds)."""
    t = Path(tempfile.mkdtemp(prefix="t-", dir=folder))
    (t / "config").write_text("config:runtime:1 min\ntest:disk:Gentle\n")
    log, pattern = t / "disk.log", t / "disk.file"
    proc = subprocess.Popen([disk, str(t)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        started = wait_until(lambda: pattern.exists() and time.monotonic(), 60)

        def line(text):
            data = log.read_text(errors="replace") if log.exists() else ""
            for raw in data.splitlines():
                if text in raw:
                    return time.monotonic(), raw.split(" : ", 1)[1]
            return None

        written_at, written = wait_until(lambda: line(" blocks written, "), 120)
        summed_at, summed = wait_until(lambda: line(" blocks summed, "), 120)
        proc.send_signal(signal.SIGHUP)  # the next iteration has begun: it removes its file
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(t, ignore_errors=True)
    return (int(written.split()[0]), written_at - started, int(summed.split()[0]),
            summed_at - written_at)


def fio_read(folder, size):
    """fio reading a file of `size` bytes in 1024-byte reads, its cached pages dropped first:
    seconds of its read job (the laying out of the file is not timed)."""
    path = Path(folder, "fio.file")
    try:
        out = subprocess.run(
            ["fio", "--name=verify", f"--filename={path}", "--rw=read", "--bs=1k",
             "--invalidate=1", f"--size={size}", "--ioengine=psync", "--output-format=json"],
            check=True, capture_output=True, text=True, timeout=600).stdout
    finally:
        path.unlink(missing_ok=True)
    read = json.loads(out)["jobs"][0]["read"]
    assert read["io_bytes"] == size, read["io_bytes"]
    return read["runtime"] / 1000.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=str(Path(__file__).resolve().parents[2] / "build" / "bin"))
    ap.add_argument("--before", help="a disk binary of an earlier build, for the write pass")
    ap.add_argument("--dir", default="/var/tmp", help="a folder on the file system under test")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    disk = str(Path(args.bin).resolve() / "disk")
    runners = {"disk": disk}
    if args.before:
        runners["before"] = str(Path(args.before).resolve())

    folder = Path(tempfile.mkdtemp(prefix="velk-diskbench-", dir=args.dir))
    figures = {"disk write": [], "disk verify": [], "fio read": [], "before write": []}
    try:
        for round_ in range(args.rounds):
            order = list(runners) + ["fio"]
            if round_ % 2:
                order.reverse()
            size = None
            for who in order:
                subprocess.run(["sync"], check=True)
                if who == "fio":
                    continue  # after disk: it reads a file of the size disk wrote
                written, write_s, summed, verify_s = disk_passes(runners[who], folder)
                figures[f"{who} write"].append(written * 1024 / MB / write_s)
                if who == "disk":
                    figures["disk verify"].append(summed * 1024 / MB / verify_s)
                    size = summed * 1024
            figures["fio read"].append(size / MB / fio_read(folder, size))
            print(f"round {round_ + 1}: " + ", ".join(
                f"{k} {v[-1]:.0f} MB/s" for k, v in figures.items() if v), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    med = {k: statistics.median(v) for k, v in figures.items() if v}
    print(f"{args.rounds} rounds in {args.dir}, medians (MB of 1,048,576 bytes per second):")
    ratio = med["disk verify"] / med["fio read"]
    print(f"verify: disk {med['disk verify']:.0f} MB/s, fio {med['fio read']:.0f} MB/s, "
          f"ratio {ratio:.2f} (goal >= 0.9)")
    ok = ratio >= 0.9
    if "before write" in med:
        wratio = med["disk write"] / med["before write"]
        spread = [v / med["before write"] for v in figures["disk write"]]
        print(f"write:  disk {med['disk write']:.0f} MB/s, before {med['before write']:.0f} MB/s, "
              f"ratio {wratio:.2f} (rounds {', '.join(f'{s:.2f}' for s in spread)})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
