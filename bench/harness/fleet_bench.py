#!/usr/bin/python3
"""certify fleet and certify compare over many reports, and over one large one: wall time and
peak memory (the process's own maximum resident set), beside a plain reader of the same files in
the same run (Python's json.load of each file in turn, keeping nothing), as ratios.

The reports are of the shape certify writes for a run of disk, cpu and memory: 40 iterations of
each, a figure per process and iteration, a few error lines (about 60 KB each); one machine in 97
writes at half the others' rate. The large one holds iterations and 100,000 error lines to about
--large-mb MB.

    bench/harness/fleet_bench.py [--bin build/bin] [--counts 500,5000] [--large-mb 50]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def figure(label, unit, value, child):
    return {"label": label, "value": value, "unit": unit, "measured": True, "child": child,
            "at": "2027-01-02T10:00:00+00:00", "elapsed": 60, "blocks": 1000, "seconds": 1}


def report(host, rate, iterations, error_lines):
    def test(name, label, unit, value):
        its = [{"number": i, "started": "2027-01-02T10:00:00+00:00", "started_elapsed": i,
                "ended": "2027-01-02T10:00:00+00:00", "ended_elapsed": i + 1,
                "figures": [figure(label, unit, value, c) for c in (1, 2)]}
               for i in range(1, iterations + 1)]
        return {"name": name, "verdict": "PASS", "why": None, "how_stopped": "ran its time",
                "errors": 0, "errors_logged": 0, "error_lines_counted": 0, "exit_code": 0,
                "signal": 0, "wall_seconds": 28800, "last_elapsed": 28800, "iterations": its,
                "figures": [{"label": label, "unit": unit, "count": 2 * iterations,
                             "left_out": 0, "min": value, "median": value, "max": value}],
                "error_lines": [{"at": "2027-01-02T10:00:00+00:00", "elapsed": i, "child": 1,
                                 "iteration": 1, "text": f"ERROR: Block {i} not match"}
                                for i in range(error_lines)],
                "bad_blocks_seen": 0, "bad_block_summary": [], "bad_blocks": []}
    return {"format": "velk-certify-report", "schema_version": 1, "suite_version": "1.0.0",
            "tool": "certify", "host": host, "verdict": "PASS", "why": [],
            "started": "2027-01-02T10:00:00+00:00", "ended": "2027-01-02T18:00:00+00:00",
            "seconds": 28800, "exit_status": 0, "interrupts": 0, "block_size": 1024,
            "units": {}, "machine": {"hostname": host, "cpu_model": "Lab CPU",
                                     "physical_cpus": 8, "logical_cpus": 16,
                                     "memory_bytes": 32 << 30, "kernel": "6.1.0",
                                     "dmi": {"vendor": "Maker", "product": "Bench",
                                             "serial": f"SN-{host}"}, "disks": []},
            "reports": {}, "plan": {"tests": ["disk", "cpu", "memory"], "time": "8 hr",
                                    "seconds": 28800, "mode": "hard", "errormax": 0, "dir": "/t"},
            "tests": [test("disk", "written MiB/s", "MiB/s", rate),
                      test("cpu", "MIPS (add/sub)", "MIPS", 5000),
                      test("memory", "writes/sec", "writes/sec", 9e6)]}


def measured(argv):
    """Wall seconds and peak resident memory (bytes) of one process run to its end."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    rc = os.waitstatus_to_exitcode(status)
    if rc not in (0, 1):
        sys.exit(f"{argv[:2]} ended with {rc}: {proc.stderr.read().decode()[-500:]}")
    return wall, usage.ru_maxrss * 1024


PLAIN = "import json, sys\nfor p in sys.argv[1:]:\n    json.load(open(p))\n"


def line(what, inputs, own, plain):
    size = sum(p.stat().st_size for p in inputs)
    print(f"{what}: {len(inputs)} reports, {size / 2**20:.1f} MiB in: certify {own[0]:.2f} s, "
          f"{own[1] / 2**20:.0f} MiB peak; json.load {plain[0]:.2f} s, {plain[1] / 2**20:.0f} MiB "
          f"peak; ratios {own[0] / plain[0]:.2f} (time), {own[1] / plain[1]:.2f} (memory), "
          f"peak memory {own[1] / max(p.stat().st_size for p in inputs):.1f}x the largest input")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=str(Path(__file__).resolve().parents[2] / "build" / "bin"))
    parser.add_argument("--counts", default="500,5000")
    parser.add_argument("--large-mb", type=int, default=50)
    parser.add_argument("--write-large", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.write_large:
        per_test = max(1, args.large_mb * 2**20 // (3 * 450))  # about 450 bytes an iteration
        Path(args.write_large).write_text(json.dumps(report("big", 100, per_test, 100_000 // 3)))
        return
    certify = str(Path(args.bin) / "certify")
    with tempfile.TemporaryDirectory(prefix="fleet-bench-") as tmp:
        tmp = Path(tmp)
        counts = [int(c) for c in args.counts.split(",")]
        paths = []
        for i in range(max(counts)):
            host = f"m{i:05d}"
            path = tmp / host / "report.json"
            path.parent.mkdir()
            path.write_text(json.dumps(report(host, 100 + (i % 7) * 5 - (50 if i % 97 == 0 else 0),
                                              40, 5)))
            paths.append(path)
        for n in counts:
            inputs = paths[:n]
            entries = [f"{p.parent.name}={p}" for p in inputs]
            own = measured([certify, "fleet", "--html", str(tmp / "fleet.html"), "--junit",
                            str(tmp / "fleet.xml"), "--json", str(tmp / "fleet.json"), *entries])
            plain = measured([sys.executable, "-c", PLAIN, *map(str, inputs)])
            line(f"fleet of {n}", inputs, own, plain)
        # One large report, written by a process of its own: a process forked from one holding
        # the document would start with its memory counted.
        large = tmp / "large.json"
        subprocess.run([sys.executable, __file__, "--write-large", str(large),
                        "--large-mb", str(args.large_mb)], check=True)
        own = measured([certify, "fleet", "--html", str(tmp / "large.html"), str(large)])
        plain = measured([sys.executable, "-c", PLAIN, str(large)])
        line("fleet of one large report", [large], own, plain)
        own = measured([certify, "compare", str(large), str(large)])
        plain = measured([sys.executable, "-c", PLAIN, str(large), str(large)])
        line("compare of the large report with itself", [large, large], own, plain)


if __name__ == "__main__":
    main()
