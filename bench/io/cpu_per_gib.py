#!/usr/bin/python3
"""Processor seconds per GiB moved of disk and penstick, one block a call before the I/O size work
and 1 MiB a call after it, with fio's for reference, side by side.

  disk       the earlier build (--before; one block a call), this build with
             config:iosize:1048576 (through the cache, and with config:direct:1), fio writing
             (--end_fsync=1) and reading (--invalidate=1, or both --direct=1) a file of the size
             disk wrote, bs=1M; all in --dir
  penstick   the earlier build, this build with config:iosize:1048576 (through the cache, and
             with config:direct:1), fio --rw=read --bs=1M (--invalidate=1, or --direct=1), on a
             loop device over a file in --dir (attached with --direct-io=on, detached on every
             way out) that this build's penwriter filled with the pattern once, before the rounds

The processor time is user + system of the process and its children (wait4), over the bytes of
every pass it made (disk: written and read; fio: its job's bytes, the process's start in it, and
its job's own share beside it). User time is mostly building and comparing the blocks; system
time the calls, the copies and the page cache. Each round runs every side once, in an order that
changes from round to round; the medians and ranges are printed with each round's figures.

  bench/io/cpu_per_gib.py --before OLD/bin [--bin build/bin] [--dir /var/tmp] [--rounds 5]
                          [--mib 1024] [--json FILE]
"""

import argparse
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import iobench  # noqa: E402
from iobench import BLOCK, GIB, MIB  # noqa: E402

ONE_MIB = iobench.config_lines(iosize=MIB)
ONE_MIB_DIRECT = iobench.config_lines(iosize=MIB, direct=True)
DISK_SIDES = ("disk before", "disk 1 MiB", "disk 1 MiB direct", "fio", "fio direct")
STICK_SIDES = ("penstick before", "penstick 1 MiB", "penstick 1 MiB direct", "fio read",
               "fio read direct")


def fio_file(folder, size, direct):
    """fio's write and read of a new file: the two joined as one side (user + system, bytes)."""
    path = Path(folder, "fio.file")
    path.unlink(missing_ok=True)
    flags = ["--direct=1"] if direct else []
    iobench.idle()  # as disk idles before its write pass
    try:
        w = iobench.run_fio([f"--filename={path}", "--bs=1M", "--rw=write", "--end_fsync=1",
                             "--fallocate=none", *flags], size)
        r = iobench.run_fio([f"--filename={path}", "--bs=1M", "--rw=read",
                             *(flags or ["--invalidate=1"])], size)
    finally:
        path.unlink(missing_ok=True)
    return joined(w, r)


def joined(*runs):
    cpu = sum(x["cpu"] for x in runs)
    job = sum(x["job_cpu"] for x in runs)
    moved = sum(x["bytes"] for x in runs)
    return {"cpu": cpu, "bytes": moved, "cpu_per_gib": cpu / (moved / GIB),
            "job_per_gib": job / (moved / GIB)}


def disk_side(bins, folder, side, blocks):
    if side == "disk before":
        return iobench.run_disk(bins["before disk"], folder, [])
    if side.startswith("disk"):
        return iobench.run_disk(bins["disk"], folder,
                                ONE_MIB_DIRECT if side.endswith("direct") else ONE_MIB)
    return fio_file(folder, blocks * BLOCK // MIB * MIB, side.endswith("direct"))


def stick_side(bins, folder, side, loop):
    if side == "penstick before":
        return iobench.run_penstick(bins["before penstick"], folder, loop.path, [])
    if side.startswith("penstick"):
        return iobench.run_penstick(bins["penstick"], folder, loop.path,
                                    ONE_MIB_DIRECT if side.endswith("direct") else ONE_MIB)
    flag = "--direct=1" if side.endswith("direct") else "--invalidate=1"
    iobench.idle()  # as penstick idles before its pass
    return joined(iobench.run_fio([f"--filename={loop.path}", "--rw=read", "--bs=1M", flag],
                                  loop.bytes))


def main():
    ap = iobench.common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]),
                             before_required=True)
    ap.add_argument("--mib", type=int, default=1024, help="the stick's size (default 1024 MiB)")
    args = ap.parse_args()
    iobench.need_root()
    bins = {n: iobench.binary(args.bin, n) for n in ("disk", "penstick", "penwriter")}
    bins.update({f"before {n}": iobench.binary(args.before, n) for n in ("disk", "penstick")})
    iobench.stop_on_signals()
    folder = Path(tempfile.mkdtemp(prefix="velk-iobench-", dir=args.dir))
    rounds = []
    try:
        with iobench.LoopDevice(folder, args.mib) as loop:
            work = Path(tempfile.mkdtemp(prefix="pw-", dir=folder))
            iobench.run_penwriter(bins["penwriter"], work, loop.path, ONE_MIB_DIRECT)
            print(f"{args.bin} and {args.before}: disk in {args.dir}, penstick on {loop.path} "
                  f"({args.mib} MiB, direct-io {'on' if loop.direct_io else 'OFF'}); "
                  f"load {iobench.load()}", flush=True)
            blocks = 2000000
            for round_ in range(args.rounds):
                r = {}
                for side in iobench.order_of(DISK_SIDES, round_):
                    r[side] = disk_side(bins, folder, side, blocks)
                    blocks = r[side].get("blocks", blocks)
                for side in iobench.order_of(STICK_SIDES, round_):
                    r[side] = stick_side(bins, folder, side, loop)
                r["load"] = iobench.load()
                rounds.append(r)
                print(f"round {round_ + 1} (load {r['load']}), cpu s/GiB: " + ", ".join(
                    f"{side} {r[side]['cpu_per_gib']:.3f}" for side in DISK_SIDES + STICK_SIDES),
                      flush=True)
    finally:
        iobench.remove_folder(folder)
    iobench.save(args.json, rounds)
    report(rounds)
    return 0


def report(rounds):
    print(f"\n{len(rounds)} rounds; processor seconds per GiB moved: median (min-max)")
    for side in DISK_SIDES + STICK_SIDES:
        runs = [r[side] for r in rounds]
        line = f"{side:24} {iobench.spread([x['cpu_per_gib'] for x in runs])}"
        if "user" in runs[0]:
            line += (f"  user {iobench.spread([x['user'] / (x['bytes'] / GIB) for x in runs])}"
                     f"  system {iobench.spread([x['sys'] / (x['bytes'] / GIB) for x in runs])}")
        else:
            line += f"  its job alone {iobench.spread([x['job_per_gib'] for x in runs])}"
        print(line)
    for name, before, after in (("disk", "disk before", "disk 1 MiB"),
                                ("disk direct", "disk before", "disk 1 MiB direct"),
                                ("penstick", "penstick before", "penstick 1 MiB"),
                                ("penstick direct", "penstick before", "penstick 1 MiB direct")):
        print(iobench.ratio_line(f"ratio after/before {name}",
                                 [r[after]["cpu_per_gib"] for r in rounds],
                                 [r[before]["cpu_per_gib"] for r in rounds])[0])


if __name__ == "__main__":
    sys.exit(main())
