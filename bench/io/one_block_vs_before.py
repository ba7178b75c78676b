#!/usr/bin/python3
"""The one-block mode of the programs against an earlier build of them, side by side.

Three sides each round: the earlier build (--before, a folder with disk, penwriter and penstick;
its configuration has no I/O size), this build with config:iosize:1024, and this build with no
config:iosize: line at all. Each runs disk in a test directory under --dir, then penwriter and
penstick through the system's cache on a loop device over a file in --dir (attached with
--direct-io=on, detached on every way out). The goal: each figure of this build within 5% of the
earlier one's (median ratio new / before in 0.95..1.05).

The figures compared are the ones both builds time alike: the reads' own exact figures, and the
writes timed from outside, since a write figure now ends with the file's or device's flush where
it used to end after the system-wide sync (disk) or before any flush (penwriter): disk's write
from its file's creation to its figure in the log (the flush and the sync in it for both builds),
penwriter's from its first progress line to the read-back's first (the push to the stick in it
for both). The programs' own write figures are shown too, and the processor seconds per GiB.

  bench/io/one_block_vs_before.py --before OLD/bin [--bin build/bin] [--dir /var/tmp]
                                  [--rounds 5] [--mib 1024] [--json FILE]
"""

import argparse
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import iobench  # noqa: E402

SIDES = ("before", "iosize 1024", "no iosize")
EXTRA = {"before": [], "iosize 1024": ["config:iosize:1024"], "no iosize": []}
FIGURES = (  # (program, figure, what is compared)
    ("disk", "write_outside", "disk write (outside)"),
    ("disk", "verify", "disk verify"),
    ("penwriter", "write_outside", "penwriter write (outside)"),
    ("penwriter", "read", "penwriter read-back"),
    ("penstick", "read", "penstick read"),
)
SHOWN = (("disk", "write", "disk write (own figure)"),
         ("penwriter", "write", "penwriter write (own figure)"))


def main():
    ap = iobench.common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]),
                             before_required=True)
    ap.add_argument("--mib", type=int, default=1024, help="the stick's size (default 1024 MiB)")
    args = ap.parse_args()
    iobench.need_root()
    names = ("disk", "penwriter", "penstick")
    bins = {"before": {n: iobench.binary(args.before, n) for n in names}}
    bins["iosize 1024"] = bins["no iosize"] = {n: iobench.binary(args.bin, n) for n in names}
    iobench.stop_on_signals()
    folder = Path(tempfile.mkdtemp(prefix="velk-iobench-", dir=args.dir))
    rounds = []
    try:
        with iobench.LoopDevice(folder, args.mib) as loop:
            print(f"{args.bin} against {args.before}: disk in {args.dir}, the sticks on "
                  f"{loop.path} ({args.mib} MiB, direct-io {'on' if loop.direct_io else 'OFF'}); "
                  f"load {iobench.load()}", flush=True)
            for round_ in range(args.rounds):
                r = {side: {} for side in SIDES}
                for side in iobench.order_of(SIDES, round_):
                    r[side]["disk"] = iobench.run_disk(bins[side]["disk"], folder, EXTRA[side])
                for side in iobench.order_of(SIDES, round_ + 1):
                    work = Path(tempfile.mkdtemp(prefix="pw-", dir=folder))
                    try:
                        r[side]["penwriter"] = iobench.run_penwriter(
                            bins[side]["penwriter"], work, loop.path, EXTRA[side])
                    finally:
                        iobench.remove_folder(work)
                    r[side]["penstick"] = iobench.run_penstick(bins[side]["penstick"], folder,
                                                               loop.path, EXTRA[side])
                r["load"] = iobench.load()
                rounds.append(r)
                print(f"round {round_ + 1} (load {r['load']}), MiB/s: " + "; ".join(
                    f"{side}: " + " ".join(f"{label.split(' (')[0]} {r[side][p][f]:.0f}"
                                           for p, f, label in FIGURES) for side in SIDES),
                      flush=True)
    finally:
        iobench.remove_folder(folder)
    iobench.save(args.json, rounds)
    return report(rounds)


def report(rounds):
    print(f"\n{len(rounds)} rounds; MiB/s and ratios: median (min-max) [each round]")
    for program, figure, label in FIGURES + SHOWN:
        print(f"{label:30} " + "; ".join(
            f"{side} {iobench.spread([r[side][program][figure] for r in rounds])}"
            for side in SIDES))
    met_all = True
    for side in SIDES[1:]:
        for program, figure, label in FIGURES:
            nums = [r[side][program][figure] for r in rounds]
            dens = [r["before"][program][figure] for r in rounds]
            print(iobench.ratio_line(f"ratio {side}/before {label}", nums, dens, 0.95, 1.05)[0])
            met_all = met_all and not iobench.slower(nums, dens, 0.95)
        for program, figure, label in SHOWN:
            print(iobench.ratio_line(
                f"ratio {side}/before {label}", [r[side][program][figure] for r in rounds],
                [r["before"][program][figure] for r in rounds])[0])
    for program in ("disk", "penwriter", "penstick"):
        print(f"cpu s/GiB {program:10} " + "; ".join(
            f"{side} {iobench.spread([r[side][program]['cpu_per_gib'] for r in rounds])}"
            for side in SIDES))
    print("no regression (no median ratio new/before under 0.95):",
          "met" if met_all else "NOT met")
    return 0 if met_all else 1


if __name__ == "__main__":
    sys.exit(main())
