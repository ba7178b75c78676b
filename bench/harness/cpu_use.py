#!/usr/bin/python3
"""How much processor time certify itself uses while it watches a run.

Runs `certify --time "1 min" TEST...` (default: disk, plus cpu and memory when they are built) in
a fresh folder, waits for it to end without reaping it, and reads the user and system time of the
certify process alone from /proc/<pid>/stat (the programs it started are not counted: their time
goes to their own processes). Prints the harness's share of one core over its wall time.

    bench/harness/cpu_use.py [--bin build/bin] [--mode gentle] [--tty] [TEST ...]

With --tty certify runs on a pseudo-terminal, redrawing its live lines every second.
"""

import argparse
import os
import pty
import select
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=str(Path(__file__).resolve().parents[2] / "build" / "bin"))
    parser.add_argument("--mode", default="gentle")
    parser.add_argument("--time", default="1 min")
    parser.add_argument("--tty", action="store_true", help="run certify on a pseudo-terminal")
    parser.add_argument("tests", nargs="*")
    args = parser.parse_args()
    bin_dir = Path(args.bin)
    tests = args.tests or [t for t in ("disk", "cpu", "memory") if (bin_dir / t).exists()]
    folder = Path(tempfile.mkdtemp(prefix="certify-bench-"))
    command = [str(bin_dir / "certify"), "--time", args.time, "--mode", args.mode, "--dir", str(folder / "t"),
               "--json", str(folder / "run.json"), *tests]
    start = time.monotonic()
    if args.tty:
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["TERM"] = "xterm"
            os.execv(command[0], command)
        while True:  # drain the terminal until certify closes it
            ready, _, _ = select.select([fd], [], [], 1)
            try:
                if ready and not os.read(fd, 65536):
                    break
            except OSError:
                break
    else:
        pid = subprocess.Popen(command, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL).pid
    # Wait for the end but leave the process unreaped, so its final counters can still be read.
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - start
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    user, system = int(fields[11]) / ticks, int(fields[12]) / ticks
    # The scheduler's own count, in nanoseconds, is finer than the clock ticks above.
    on_cpu = int(Path(f"/proc/{pid}/schedstat").read_text().split()[0]) / 1e9
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    share = 100 * on_cpu / wall
    print(f"tests: {' '.join(tests)} ({args.mode}, {args.time}{', on a terminal' if args.tty else ''}); certify exit status {code}")
    print(f"wall {wall:.1f} s, certify on a processor {on_cpu * 1000:.1f} ms (user {user:.2f} s, system "
          f"{system:.2f} s) = {share:.3f}% of one core")
    return 0 if share < 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
