#!/usr/bin/env python3
"""Times one full pass of `graphics` over its 144 benchmarks on a private Xvfb, beside the sum of
the wall times of the 144 x11perf commands of that same pass.

The program is given a binpath folder whose x11perf is a small wrapper: it notes a nanosecond
clock before and after running the real x11perf, and after the last benchmark it creates the stop
file, so the run is exactly one pass. The pass time is the program's whole run less its two fixed
pauses (3 s after the configuration, 2 s at the iteration start). Everything outside the real
x11perf (the shell that starts each command, the wrapper itself, the program's start and stop)
is charged to the program, so its share is measured high, never low.

usage: full_pass.py [--bin build/bin] [--x11perf /usr/bin/x11perf]
"""

import argparse
import os
import shlex
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "support"))

from graphics import TNAMES, XServer, graphics_config, scratch, stand_in  # noqa: E402
from velk import read_log, texts  # noqa: E402

FIXED_PAUSES = 3.0 + 2.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(HERE.parents[1] / "build" / "bin"))
    ap.add_argument("--x11perf", default="/usr/bin/x11perf")
    args = ap.parse_args()

    work = scratch("bench")
    testdir = work / "t"
    testdir.mkdir()
    times = work / "times"
    q = shlex.quote
    stand_in(
        work / "bin",
        f"t0=$(date +%s%N)\n"
        f"{q(args.x11perf)} \"$@\"\n"
        f"rc=$?\n"
        f"t1=$(date +%s%N)\n"
        f"echo \"$1 $t0 $t1 $rc\" >> {q(str(times))}\n"
        f"[ \"$1\" = {TNAMES[-1]} ] && : > {q(str(testdir / 'stop'))}\n"
        f"exit $rc\n",
    )
    graphics_config(testdir, work / "bin", runtime="Indefinite")

    with XServer() as x:
        env = dict(os.environ, DISPLAY=x.display)
        t0 = time.monotonic()
        subprocess.run([str(Path(args.bin) / "graphics"), str(testdir)], env=env, check=True)
        wall = time.monotonic() - t0

    rows = [line.split() for line in times.read_text().splitlines()]
    names = [r[0] for r in rows]
    commands = sum((int(r[2]) - int(r[1])) / 1e9 for r in rows)
    failed = [r[0] for r in rows if r[3] != "0"]
    lines = texts(read_log(testdir, "graphics"))
    omitted = [l for l in lines if "benchmark omitted" in l]
    fonts = sorted({l.split("'")[1] for l in omitted if "'" in l})

    pass_time = wall - FIXED_PAUSES
    print(f"benchmarks run:            {len(rows)} (in list order: {names == TNAMES})")
    print(f"failed (non-zero status):  {len(failed)} {' '.join(failed)}")
    print(f"omitted by x11perf:        {len(omitted)} (missing fonts: {', '.join(fonts) or '-'})")
    print(f"whole run:                 {wall:.3f} s")
    print(f"full pass (run - {FIXED_PAUSES:.0f} s):     {pass_time:.3f} s")
    print(f"sum of the 144 commands:   {commands:.3f} s")
    print(f"program's share:           {pass_time - commands:.3f} s = "
          f"{100 * (pass_time - commands) / pass_time:.3f} % of the pass")
    print(f"log and timings kept in    {work}")


if __name__ == "__main__":
    main()
