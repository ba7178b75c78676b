#!/usr/bin/env python3
"""Times penwriter's write and read-back passes over an image file beside dd with 1024-byte
blocks over the same file, in one run, and prints the throughput ratios (penwriter / dd; the
goal is at least 0.8 for each pass).

A pass of penwriter is timed from its first progress line (block 0 done) to its last (the last
block done), as its standard output, a pipe read here, delivers them; the progress output is part
of what is timed. dd writes the same number of blocks from /dev/zero, truncating the file first as
penwriter does, and reads the file back into /dev/null. The rounds alternate which program goes
first; the figures are the medians.

    penwriter_vs_dd.py [--bin build/bin] [--blocks 524288] [--rounds 5] [--dir /tmp]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def time_command(argv):
    start = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def dd_passes(image, blocks):
    write = time_command(["dd", "if=/dev/zero", f"of={image}", "bs=1024", f"count={blocks}"])
    read = time_command(["dd", f"if={image}", "of=/dev/null", "bs=1024"])
    return write, read


def penwriter_passes(penwriter, workdir):
    proc = subprocess.Popen([penwriter], cwd=workdir, stdout=subprocess.PIPE, text=True)
    marks = {}  # (pass: 0 write, 1 read-back; percent) -> arrival time
    current = -1
    lines = []
    for line in proc.stdout:
        now = time.monotonic()
        lines.append(line.rstrip("\n"))
        if line.startswith("Burning") or line.startswith("Summing"):
            current += 1
        if line.endswith(" percent complete\n"):
            marks.setdefault((current, int(line.split()[0])), now)
    proc.wait()
    if proc.returncode != 0 or lines[-1] != "Format complete":
        sys.exit("penwriter failed:\n" + "\n".join(lines[-5:]))
    write = marks[(0, 100)] - marks[(0, 0)]
    read = marks[(1, 100)] - marks[(1, 0)]
    return write, read, len(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=str(Path(__file__).resolve().parents[2] / "build" / "bin"))
    ap.add_argument("--blocks", type=int, default=524288, help="16,000 to 2,048,000")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir", default=None, help="where the image file goes")
    args = ap.parse_args()
    penwriter = str(Path(args.bin).resolve() / "penwriter")

    with tempfile.TemporaryDirectory(prefix="velk-penbench-", dir=args.dir) as tmp:
        image = Path(tmp, "stick.img")
        with open(image, "wb") as f:
            f.truncate(args.blocks * 1024)
        (Path(tmp) / "res").mkdir()
        Path(tmp, "res", "velk.config").write_text(
            f"config:runtime:1 min\ntest:penstick:Hard\nconfig:usbdevice:{image}\n")
        figures = {"dd write": [], "dd read": [], "pw write": [], "pw read": []}
        for round_ in range(args.rounds):
            order = ("dd", "pw") if round_ % 2 == 0 else ("pw", "dd")
            for who in order:
                os.sync()
                if who == "dd":
                    w, r = dd_passes(image, args.blocks)
                else:
                    w, r, count = penwriter_passes(penwriter, tmp)
                figures[f"{who} write"].append(w)
                figures[f"{who} read"].append(r)
        med = {k: statistics.median(v) for k, v in figures.items()}

    mb = args.blocks / 1024
    print(f"image: {args.blocks} blocks ({mb:.0f} MiB), {args.rounds} rounds, medians; "
          f"penwriter printed {count} lines")
    for kind in ("write", "read"):
        dd, pw = med[f"dd {kind}"], med[f"pw {kind}"]
        print(f"{kind:5}: dd {dd:.3f} s ({mb / dd:.0f} MiB/s), penwriter {pw:.3f} s "
              f"({mb / pw:.0f} MiB/s), ratio {dd / pw:.2f}")
    ok = all(med[f"dd {k}"] / med[f"pw {k}"] >= 0.8 for k in ("write", "read"))
    print("goal (ratio >= 0.8 for both passes):", "met" if ok else "NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
