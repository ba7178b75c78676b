#!/usr/bin/python3
"""penwriter's write and read-back and penstick's read pass on a loop device beside dd and fio.

The stick is a loop device over a file in --dir (written whole once, attached with
--direct-io=on, so what reaches the device reaches the disk under the file past the system's
cache, as it would reach a stick); it is detached on every way out. Our side runs with
config:iosize:1048576, once with config:direct:1 and once without (buffered), reported apart;
the anchors are the same for both:

  write   penwriter's write pass (its figure ends with the device's fdatasync) against
          dd if=/dev/zero of=LOOP bs=1M oflag=direct; dd with conv=fdatasync added is shown
          beside it, for what the flush costs
  read    penwriter's read-back and penstick's pass against fio --rw=read --bs=1M --direct=1

For reference the buffered side is also set beside anchors that go through the system's cache
as it does (dd bs=1M conv=fdatasync without oflag=direct, fio --rw=read --invalidate=1): the
cost of that path itself, apart from the programs'.

The goal is a ratio ours / anchor of at least 0.9. Our figures are the programs' own exact
ones (the outside ones are shown too); dd's are its bytes over the seconds it reports, fio's its
bytes over its job's run time. A round runs three groups, in an order that changes from round to
round: the anchors, penwriter then penstick direct, penwriter then penstick buffered (penstick
reads the pattern penwriter has just written; dd overwrites it with zeros). Each anchor starts
after 5 s with no I/O, as the programs start their first pass after their start pause (see
iobench.IDLE_SECONDS); penwriter's read-back follows its write pass at once.

With --before (the folder of an earlier build) its penwriter and penstick, one block a call
through the cache, make a fourth group, set beside the buffered anchors for reference.

  bench/io/stick_vs_dd_fio.py [--bin build/bin] [--before OLD/bin] [--dir /var/tmp] [--rounds 5]
                              [--mib 1024] [--json FILE]
"""

import argparse
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import iobench  # noqa: E402
from iobench import MIB  # noqa: E402

GROUPS = ("anchors", "direct", "buffered")


def anchors(device, size, round_):
    mib = size // MIB
    runs = {
        "dd write": lambda: iobench.run_dd(
            ["if=/dev/zero", f"of={device}", "bs=1M", f"count={mib}", "oflag=direct"], size),
        "dd write+fdatasync": lambda: iobench.run_dd(
            ["if=/dev/zero", f"of={device}", "bs=1M", f"count={mib}", "oflag=direct",
             "conv=fdatasync"], size),
        "fio read": lambda: iobench.run_fio(
            [f"--filename={device}", "--rw=read", "--bs=1M", "--direct=1"], size),
        # The system's cache in the way, as in our buffered side: what that path itself costs.
        "dd buffered write": lambda: iobench.run_dd(
            ["if=/dev/zero", f"of={device}", "bs=1M", f"count={mib}", "conv=fdatasync"], size),
        "fio buffered read": lambda: iobench.run_fio(
            [f"--filename={device}", "--rw=read", "--bs=1M", "--invalidate=1"], size),
    }
    done = {}
    for name in iobench.order_of(list(runs), round_):
        iobench.idle()  # as the programs idle before their first pass
        done[name] = runs[name]()
    return done


def ours(bins, device, folder, kind):
    extra = iobench.config_lines(iosize=MIB, direct=kind == "direct") if kind != "before" else []
    if kind == "before":
        bins = {"penwriter": bins["before penwriter"], "penstick": bins["before penstick"]}
    work = Path(tempfile.mkdtemp(prefix="pw-", dir=folder))
    try:
        pw = iobench.run_penwriter(bins["penwriter"], work, device, extra)
    finally:
        iobench.remove_folder(work)
    ps = iobench.run_penstick(bins["penstick"], folder, device, extra)
    return {"penwriter": pw, "penstick": ps}


def main():
    ap = iobench.common_args(argparse.ArgumentParser(description=__doc__.splitlines()[0]))
    ap.add_argument("--mib", type=int, default=1024, help="the stick's size (default 1024 MiB)")
    args = ap.parse_args()
    iobench.need_root()
    bins = {name: iobench.binary(args.bin, name) for name in ("penwriter", "penstick")}
    groups = GROUPS
    if args.before:
        bins.update({f"before {n}": iobench.binary(args.before, n)
                     for n in ("penwriter", "penstick")})
        groups = GROUPS + ("before",)
    iobench.stop_on_signals()
    folder = Path(tempfile.mkdtemp(prefix="velk-iobench-", dir=args.dir))
    rounds = []
    try:
        with iobench.LoopDevice(folder, args.mib) as loop:
            print(f"penwriter and penstick of {args.bin} on {loop.path} ({args.mib} MiB over "
                  f"{loop.image}, direct-io {'on' if loop.direct_io else 'OFF'}); "
                  f"load {iobench.load()}", flush=True)
            for round_ in range(args.rounds):
                r = {}
                for group in iobench.order_of(groups, round_):
                    if group == "anchors":
                        r.update(anchors(loop.path, loop.bytes, round_))
                    else:
                        r[group] = ours(bins, loop.path, folder, group)
                r["load"] = iobench.load()
                rounds.append(r)
                anchors_seen = ", ".join(f"{name} {r[name]['rate']:.0f}" for name in (
                    "dd write", "dd write+fdatasync", "fio read", "dd buffered write",
                    "fio buffered read"))
                print(f"round {round_ + 1} (load {r['load']}), MiB/s: {anchors_seen}; " + "; ".join(
                    f"{k} penwriter {r[k]['penwriter']['write']:.0f}/"
                    f"{r[k]['penwriter']['read']:.0f} penstick {r[k]['penstick']['read']:.0f}"
                    for k in ("direct", "buffered")), flush=True)
    finally:
        iobench.remove_folder(folder)
    iobench.save(args.json, rounds)
    return report(rounds)


def report(rounds):
    print(f"\n{len(rounds)} rounds; MiB/s and ratios: median (min-max) [each round]")
    dd = [r["dd write"]["rate"] for r in rounds]
    fio = [r["fio read"]["rate"] for r in rounds]
    print(f"dd write {iobench.spread(dd)}, with conv=fdatasync "
          f"{iobench.spread([r['dd write+fdatasync']['rate'] for r in rounds])}; "
          f"fio read {iobench.spread(fio)}")
    met_all = True
    for kind in ("direct", "buffered"):
        pw = [r[kind]["penwriter"] for r in rounds]
        ps = [r[kind]["penstick"] for r in rounds]
        print(f"{kind} (config:iosize:1048576{', config:direct:1' if kind == 'direct' else ''}):")
        for label, figures in (("penwriter write", [x["write"] for x in pw]),
                               ("penwriter write, outside", [x["write_outside"] for x in pw]),
                               ("penwriter read-back", [x["read"] for x in pw]),
                               ("penwriter read-back, outside", [x["read_outside"] for x in pw]),
                               ("penstick read", [x["read"] for x in ps]),
                               ("penstick read, outside", [x["read_outside"] for x in ps])):
            print(f"  {label:30} {iobench.spread(figures)}")
        for label, num, den in (("penwriter write / dd", [x["write"] for x in pw], dd),
                                ("penwriter read-back / fio", [x["read"] for x in pw], fio),
                                ("penstick read / fio", [x["read"] for x in ps], fio)):
            text, met = iobench.ratio_line(f"  ratio {label} ({kind})", num, den, 0.9)
            met_all = met_all and met
            print(text)
        if kind == "buffered":
            ddb = [r["dd buffered write"]["rate"] for r in rounds]
            fiob = [r["fio buffered read"]["rate"] for r in rounds]
            print(f"  reference: dd buffered write {iobench.spread(ddb)}, fio buffered read "
                  f"{iobench.spread(fiob)}")
            for label, num, den in (("penwriter write / dd buffered", [x["write"] for x in pw],
                                     ddb),
                                    ("penwriter read-back / fio buffered", [x["read"] for x in pw],
                                     fiob),
                                    ("penstick read / fio buffered", [x["read"] for x in ps],
                                     fiob)):
                print(iobench.ratio_line(f"  ratio {label}", num, den)[0])
        print(f"  cpu s/GiB: penwriter {iobench.spread([x['cpu_per_gib'] for x in pw])}, "
              f"penstick {iobench.spread([x['cpu_per_gib'] for x in ps])}")
    for name in ("dd write", "fio read", "dd buffered write", "fio buffered read"):
        runs = [r[name] for r in rounds]
        job = [x["job_cpu"] / (x["bytes"] / iobench.GIB) for x in runs if "job_cpu" in x]
        print(f"cpu s/GiB: {name} {iobench.spread([x['cpu_per_gib'] for x in runs])}"
              + (f" (its job alone {iobench.spread(job)})" if job else ""))
    if "before" in rounds[0]:
        pw = [r["before"]["penwriter"] for r in rounds]
        ps = [r["before"]["penstick"] for r in rounds]
        print(f"before (one block a call, through the cache): penwriter write "
              f"{iobench.spread([x['write_outside'] for x in pw])} (outside), read-back "
              f"{iobench.spread([x['read'] for x in pw])}, penstick read "
              f"{iobench.spread([x['read'] for x in ps])}")
        for label, num, den in (
                ("penwriter write (outside) / dd buffered", [x["write_outside"] for x in pw],
                 [r["dd buffered write"]["rate"] for r in rounds]),
                ("penstick read / fio buffered", [x["read"] for x in ps],
                 [r["fio buffered read"]["rate"] for r in rounds])):
            print(iobench.ratio_line(f"  ratio before {label}", num, den)[0])
    print("goals (ratio >= 0.9 for every pass):", "met" if met_all else "NOT all met")
    return 0 if met_all else 1


if __name__ == "__main__":
    sys.exit(main())
