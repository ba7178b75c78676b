#!/usr/bin/python3
"""Runs every I/O benchmark of bench/io, one after the other, and ends with their verdicts.

  disk_vs_fio.py          disk at 1 MiB a call (buffered and direct) against fio --bs=1M
  stick_vs_dd_fio.py      penwriter and penstick at 1 MiB a call on a loop device against dd and fio
  one_block_vs_before.py  one block a call against the earlier build (--before)
  cpu_per_gib.py          processor seconds per GiB, one block a call before, 1 MiB after, and fio's

The last two need --before (a folder with an earlier build's disk, penwriter and penstick) and
are left out without it; with it the first two also run that build, one block a call, for
reference. Each script's output is shown as it comes; with --json DIR each also writes its
rounds to DIR/<script>.json. Exits 1 when a goal was missed or a benchmark failed.

  bench/io/run_all.py [--bin build/bin] [--before OLD/bin] [--dir /var/tmp] [--rounds 5]
                      [--json DIR]
"""

import argparse
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPTS = ("disk_vs_fio.py", "stick_vs_dd_fio.py", "one_block_vs_before.py", "cpu_per_gib.py")
NEED_BEFORE = ("one_block_vs_before.py", "cpu_per_gib.py")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=str(HERE.parents[1] / "build" / "bin"))
    ap.add_argument("--before", help="the folder of an earlier build's programs")
    ap.add_argument("--dir", default="/var/tmp")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--json", help="a folder for each benchmark's rounds")
    args = ap.parse_args()
    if args.json:
        Path(args.json).mkdir(parents=True, exist_ok=True)
    verdicts = []  # (script, its last line, whether it met its goals)
    for script in SCRIPTS:
        if script in NEED_BEFORE and not args.before:
            verdicts.append((script, "left out: no --before build", True))
            continue
        argv = [sys.executable, str(HERE / script), "--bin", args.bin, "--dir", args.dir,
                "--rounds", str(args.rounds)]
        if args.before:
            argv += ["--before", args.before]
        if args.json:
            argv += ["--json", str(Path(args.json, Path(script).stem + ".json"))]
        print(f"\n=== {script}", flush=True)
        last = ""
        with subprocess.Popen(argv, stdout=subprocess.PIPE, text=True) as proc:
            for line in proc.stdout:
                print(line, end="", flush=True)
                if line.strip():
                    last = line.strip()
        if proc.returncode not in (0, 1):
            last = f"FAILED (exit {proc.returncode})"
        verdicts.append((script, last, proc.returncode == 0))
    print("\n=== verdicts")
    for script, text, _ in verdicts:
        print(f"{script:26} {text}")
    return 0 if all(ok for _, _, ok in verdicts) else 1

if __name__ == "__main__":
    sys.exit(main())
