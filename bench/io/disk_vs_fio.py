#!/usr/bin/python3
"""disk's write and verify passes with an I/O size of 1 MiB beside fio --bs=1M, on one file system.

  buffered   disk with config:iosize:1048576 against fio --rw=write --end_fsync=1 (the write)
             and fio --rw=read --invalidate=1 (the read) over a file of the same size
  direct     disk with config:iosize:1048576 and config:direct:1 against the same fio jobs
             with --direct=1 (the write still ends with its fsync, as disk's ends with its
             fdatasync)

The goal is a ratio disk / fio of at least 0.9 for each pass. disk's figures are its own exact
ones; fio's are its bytes over its job's run time (the final fsync of a write is in it). fio
moves whole MiB: its file is the size disk wrote, rounded down to a MiB. fio's write starts after
5 s with no I/O, as disk's write pass does after its start pause (see iobench.IDLE_SECONDS); its
read follows its write at once, as disk's verify pass does. Each round runs the four
sides once, in an order that changes from round to round; every round's figures are printed, then
the median and range of each and of each ratio, the outside timing of disk's passes and the
processor seconds per GiB moved (user + system) of every side. With --before (the folder of an
earlier build) its disk, one block a call, runs in the rounds too, beside the buffered fio. disk
writes up to 2,000,000 blocks (1.9 GiB), so --dir needs some 2 GB free.

  bench/io/disk_vs_fio.py [--bin build/bin] [--before OLD/bin] [--dir /var/tmp] [--rounds 5]
                          [--json FILE]
"""

import argparse
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import iobench  # noqa: E402
from iobench import BLOCK, MIB  # noqa: E402

SIDES = ("disk buffered", "fio buffered", "disk direct", "fio direct")


def fio_passes(folder, size, direct):
    """fio writing a new file of size bytes, then reading it back: (write, read) figures."""
    path = Path(folder, "fio.file")
    path.unlink(missing_ok=True)
    common = [f"--filename={path}", "--bs=1M"]
    iobench.idle()  # as disk idles before its write pass; its read follows the write at once
    try:
        if direct:
            write = iobench.run_fio([*common, "--rw=write", "--direct=1", "--end_fsync=1",
                                     "--fallocate=none"], size)
            read = iobench.run_fio([*common, "--rw=read", "--direct=1"], size)
        else:
            write = iobench.run_fio([*common, "--rw=write", "--end_fsync=1", "--fallocate=none"],
                                    size)
            read = iobench.run_fio([*common, "--rw=read", "--invalidate=1"], size)
    finally:
        path.unlink(missing_ok=True)
    return {"write": write, "read": read}


def one_round(disks, folder, round_, blocks):
    r = {}
    for side in iobench.order_of(SIDES + (("disk before",) if "before" in disks else ()), round_):
        direct = side.endswith("direct")
        if side == "disk before":
            r[side] = iobench.run_disk(disks["before"], folder, [])
        elif side.startswith("disk"):
            r[side] = iobench.run_disk(disks["new"], folder,
                                       iobench.config_lines(iosize=MIB, direct=direct))
            blocks = r[side]["blocks"]
        else:
            size = blocks * BLOCK // MIB * MIB
            r[side] = fio_passes(folder, size, direct)
    r["load"] = iobench.load()
    return r, blocks


def main():
    ap = iobench.common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]))
    args = ap.parse_args()
    disk = iobench.binary(args.bin, "disk")
    disks = {"new": disk}
    if args.before:
        disks["before"] = iobench.binary(args.before, "disk")
    iobench.stop_on_signals()
    folder = Path(tempfile.mkdtemp(prefix="velk-iobench-", dir=args.dir))
    rounds = []
    print(f"disk {disk} against fio in {args.dir}; load {iobench.load()}", flush=True)
    try:
        blocks = 2000000
        for round_ in range(args.rounds):
            r, blocks = one_round(disks, folder, round_, blocks)
            rounds.append(r)
            print(f"round {round_ + 1} (load {r['load']}), MiB/s write/read: " + "; ".join(
                f"{kind} disk {r['disk ' + kind]['write']:.0f}/{r['disk ' + kind]['verify']:.0f} "
                f"fio {r['fio ' + kind]['write']['rate']:.0f}/"
                f"{r['fio ' + kind]['read']['rate']:.0f}" for kind in ("buffered", "direct")),
                flush=True)
    finally:
        iobench.remove_folder(folder)
    iobench.save(args.json, rounds)
    return report(rounds)


def per_gib(fio):
    return (fio["write"]["bytes"] + fio["read"]["bytes"]) / iobench.GIB


def report(rounds):
    print(f"\n{len(rounds)} rounds; MiB/s and ratios: median (min-max) [each round]")
    met_all = True
    for kind in ("buffered", "direct"):
        d = [r[f"disk {kind}"] for r in rounds]
        f = [r[f"fio {kind}"] for r in rounds]
        print(f"{kind}:")
        print(f"  disk write {iobench.spread([x['write'] for x in d])}, outside "
              f"{iobench.spread([x['write_outside'] for x in d])}; fio write "
              f"{iobench.spread([x['write']['rate'] for x in f])}")
        print(f"  disk verify {iobench.spread([x['verify'] for x in d])}, outside "
              f"{iobench.spread([x['verify_outside'] for x in d])}; fio read "
              f"{iobench.spread([x['read']['rate'] for x in f])}")
        for label, ours, theirs in (
                (f"  ratio disk/fio {kind} write", [x["write"] for x in d],
                 [x["write"]["rate"] for x in f]),
                (f"  ratio disk/fio {kind} verify", [x["verify"] for x in d],
                 [x["read"]["rate"] for x in f])):
            text, met = iobench.ratio_line(label, ours, theirs, 0.9)
            met_all = met_all and met
            print(text)
        fio_cpu = [(x["write"]["cpu"] + x["read"]["cpu"]) / per_gib(x) for x in f]
        fio_job = [(x["write"]["job_cpu"] + x["read"]["job_cpu"]) / per_gib(x) for x in f]
        disk_user = [x["user"] / (x["bytes"] / iobench.GIB) for x in d]
        print(f"  cpu s/GiB: disk {iobench.spread([x['cpu_per_gib'] for x in d])} (user "
              f"{iobench.spread(disk_user)}); fio {iobench.spread(fio_cpu)} (its job alone "
              f"{iobench.spread(fio_job)})")
    if "disk before" in rounds[0]:
        b = [r["disk before"] for r in rounds]
        f = [r["fio buffered"] for r in rounds]
        print(f"before (one block a call): disk write {iobench.spread([x['write'] for x in b])}, "
              f"verify {iobench.spread([x['verify'] for x in b])}")
        print(iobench.ratio_line("  ratio before/fio buffered write", [x["write"] for x in b],
                                 [x["write"]["rate"] for x in f])[0])
        print(iobench.ratio_line("  ratio before/fio buffered verify", [x["verify"] for x in b],
                                 [x["read"]["rate"] for x in f])[0])
    print("goals (ratio >= 0.9 for every pass):", "met" if met_all else "NOT all met")
    return 0 if met_all else 1


if __name__ == "__main__":
    sys.exit(main())
