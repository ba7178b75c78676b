#!/usr/bin/python3
"""certify's reports of a very long run: a stand-in cpu program logs 2,000,000 iterations (one
figure each) and ends; certify reads them and writes the JSON, JUnit and HTML. Prints certify's
wall time and peak memory (its own, from wait4), beside the anchor of reading the same log once
with `wc -l`, as a ratio.

    bench/harness/report_scale.py [--bin build/bin] [--iterations 2000000]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

STANDIN = r'''#!/usr/bin/python3
import os, sys, time
d = sys.argv[1]
n = int(open(sys.argv[0] + ".n").read())
def status(state, i):
    open(d + "/cpu.status.tmp", "w").write(f"running={state}\niteration={i}\nerrors=0\npid={os.getpid()}\nelapsed=3\n")
    os.replace(d + "/cpu.status.tmp", d + "/cpu.status")
status("Running", 0)
with open(d + "/cpu.log", "a") as log:
    log.write("cpu:3: 10:00:00 : Starting cpu test for duration: 120 hr\n")
    for i in range(1, n + 1):
        at = 3 + i // 4
        log.write(f"cpu:{at}: 10:00:00 : Iteration {i}: Starting\ncpu:{at}: 10:00:00 :  {700 + i % 50:.2f} MIPS (add/sub)\n"
                  f"cpu:{at}: 10:00:00 : Iteration {i}: Complete\n")
    log.write(f"cpu:{3 + n // 4}: 10:00:00 : Stopping test normally, 0 errors\n")
status("Stopped", n)
'''


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=str(Path(__file__).resolve().parents[2] / "build" / "bin"))
    parser.add_argument("--iterations", type=int, default=2000000)
    args = parser.parse_args()
    tmp = Path(tempfile.mkdtemp(prefix="report-scale."))
    programs = tmp / "bin"
    programs.mkdir()
    (programs / "cpu").write_text(STANDIN)
    (programs / "cpu").chmod(0o755)
    (programs / "cpu.n").write_text(str(args.iterations))
    start = time.monotonic()
    proc = subprocess.Popen([f"{args.bin}/certify", "--time", "120h", "--programs", programs, "--dir", tmp / "t",
                             "--json", tmp / "r.json", "--junit", tmp / "r.xml", "--html", tmp / "r.html", "cpu"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    certify_seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"certify failed: {proc.stderr.read().decode()[-2000:]}")
    start = time.monotonic()
    subprocess.run(["wc", "-l", tmp / "t" / "cpu.log"], check=True, capture_output=True)
    anchor = time.monotonic() - start
    sizes = {p.name: p.stat().st_size for p in (tmp / "r.json", tmp / "r.xml", tmp / "r.html")}
    print(f"{args.iterations} iterations: certify {certify_seconds:.1f} s (the program's own writing included), "
          f"peak {usage.ru_maxrss / 1024:.0f} MB; wc -l of the log {anchor:.2f} s; "
          f"ratio {certify_seconds / max(anchor, 1e-3):.0f}x")
    print("report sizes: " + ", ".join(f"{k} {v / 1e6:.1f} MB" for k, v in sizes.items()))


if __name__ == "__main__":
    main()
