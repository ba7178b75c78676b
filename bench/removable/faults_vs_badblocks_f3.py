#!/usr/bin/env python3
"""What penstick, badblocks and f3probe find on the same faulty sticks, side by side: a table
for the record (not timed). The sticks are nbdkit exports behind nbdfuse on a loop device
(tests/support/nbd.py), each made fresh for every tool:

- "damaged": 16 MiB of pattern, blocks 5000-5063 unreadable, one byte of block 12000 changed;
- "fake": 16 MiB of pattern announced as 64 MiB (the rest reads as zeros, writes there are lost);
- "healthy": 16 MiB of pattern.

penstick runs one pass (the stop file after its coverage line); badblocks runs its read-only scan
with 1 KiB blocks; f3probe runs its destructive probe where the stick takes writes (on a copy of
the image). Must run as root (loop devices, a private mount namespace).

    faults_vs_badblocks_f3.py [--bin build/bin]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SUPPORT = Path(__file__).resolve().parents[2] / "tests" / "support"
sys.path.insert(0, str(SUPPORT))

from nbd import NbdDevice  # noqa: E402
from removable import write_pattern_image  # noqa: E402

BLOCKS = 16384


def penstick(bin_dir, device, work):
    d = Path(tempfile.mkdtemp(dir=work))
    (d / "config").write_text(
        f"config:runtime:5 min\nconfig:usbdevice:{device}\ntest:penstick:Hard\n")
    proc = subprocess.Popen([str(Path(bin_dir) / "penstick"), str(d)])
    log = d / "penstick.log"
    while proc.poll() is None:
        if log.exists() and "pass verified " in log.read_text(errors="replace"):
            (d / "stop").touch()
            break
        time.sleep(0.2)
    proc.wait(timeout=600)
    text = log.read_text(errors="replace")
    found = [l.split(" : ", 1)[1] for l in text.splitlines()
             if " : ERROR: read error on blocks " in l or " : ERROR: Block " in l
             or " : ERROR: blocks " in l or " : pass verified " in l or " : tested " in l
             or " : ERROR: only " in l]
    return "; ".join(found) + f" (log {len(text.encode())} bytes)"


def badblocks(device):
    r = subprocess.run(["badblocks", "-b", "1024", "-s", device], capture_output=True, text=True,
                       timeout=1800)
    bad = [int(x) for x in r.stdout.split()]
    if not bad:
        return "no bad blocks"
    return f"{len(bad)} bad blocks, {bad[0]}-{bad[-1]}"


def f3probe(device):
    r = subprocess.run(["f3probe", "--destructive", "--time-ops", device], capture_output=True,
                       text=True, timeout=1800)
    out = r.stdout + r.stderr
    verdict = re.search(r"(Good news:.*|Bad news:.*)", out)
    usable = re.search(r"\*Usable\* size: *(.*)", out)
    return ((verdict[1] if verdict else out.strip().splitlines()[-1] if out.strip() else "?")
            + (f"; usable {usable[1].strip()}" if usable else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/bin")
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="velk-bench-faults-"))
    try:
        good = write_pattern_image(work / "good.img", BLOCKS)
        damaged = write_pattern_image(work / "damaged.img", BLOCKS)
        with open(damaged, "r+b") as f:
            f.seek(12000 * 1024 + 0x123)
            f.write(b"#")
        sticks = {
            "damaged": dict(image=damaged, bad=[(5000, 64)]),
            "fake": dict(image=good, filters=["truncate"], args=["truncate=64M"]),
            "healthy": dict(image=good),
        }
        rows = []
        for name, setup in sticks.items():
            setup = dict(setup)
            image = setup.pop("image")
            row = [name]
            with NbdDevice(image, **setup) as dev:
                row.append(penstick(args.bin, dev.path, work))
            with NbdDevice(image, **setup) as dev:
                row.append(badblocks(dev.path))
            if setup.get("bad"):
                row.append("not run (the stick refuses writes)")
            else:
                copy = work / f"{name}-f3.img"
                shutil.copyfile(image, copy)
                with NbdDevice(copy, **setup) as dev:
                    row.append(f3probe(dev.path))
            rows.append(row)
        print("| stick | penstick (one pass) | badblocks -b 1024 | f3probe --destructive |")
        print("|---|---|---|---|")
        for row in rows:
            print("| " + " | ".join(row) + " |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
