#!/usr/bin/python3
"""The lab playbook at the scale of a lab, by hand (too heavy for CI, whose lab test has three
machines): N machines (default 12) of tests/support/lab.py, each in a memory cgroup of its own
(384 MiB; one of them 192 MiB: apt on the machine needs about 150), running the gentle memory
test for a minute; one machine's test directory is a 256 KiB tmpfs and runs the disk test, which
fails; one machine's cable is pulled while the collect waits on it through ssh's shared
connection. Prints the time of install and start, of the collect, and what the fleet page says.

Measured here (15 processors, loaded by other work): 12 machines, install and start 18.0 s,
collect 67.0 s with the 5 s poll and one machine unplugged mid-collect; the page: 10 passed, the
tiny directory's machine failed with its why line, the unplugged one UNREACHABLE with the time
it was last heard from, the 192 MiB machine's memory test ran its time.

    sudo bench/harness/lab_scale.py [--hosts 12]   (root: namespaces, cgroups, bridges)
"""

import argparse
import json
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))

from installed import build_deb  # noqa: E402
from lab import Lab  # noqa: E402
from velk import BIN  # noqa: E402

CGROUPS = Path("/sys/fs/cgroup/memory")


def limit(host, mib):
    group = CGROUPS / f"velk-lab-{host.name}"
    group.mkdir(exist_ok=True)
    (group / "memory.limit_in_bytes").write_text(str(mib << 20))
    (group / "cgroup.procs").write_text(str(host.first_pid))
    return group


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hosts", type=int, default=12)
    args = parser.parse_args()
    names = [f"m{i:02d}" for i in range(1, args.hosts + 1)]
    tiny, lost, tight = names[2], names[6], names[9]
    with tempfile.TemporaryDirectory(prefix="lab-scale-") as tmp:
        tmp = Path(tmp)
        deb = build_deb(tmp / "deb")
        lab = Lab(tmp, {n: {"velk_tests": ["disk"] if n == tiny else ["memory"]} for n in names})
        test_dir = "$ROOT/var/lib/velk-lab/scale/test"
        lab.hosts[names.index(tiny)].before(
            f"mkdir -p \"{test_dir}\" && mount -t tmpfs -o size=256k,mode=700 tmpfs \"{test_dir}\"")
        groups = []
        try:
            lab.start()
            for host in lab.hosts:
                groups.append(limit(host, 192 if host.name == tight else 384))
            plan = ["-e", json.dumps({"velk_run": "scale", "velk_mode": "gentle",
                                      "velk_time": "1m", "velk_poll": 5,
                                      "velk_reports": str(tmp / "reports"),
                                      "velk_certify": str(BIN / "certify")})]
            start = time.monotonic()
            proc = lab.playbook("--tags", "install,start", "-e", f"velk_deb={deb}", *plan,
                                timeout=3600)
            started = time.monotonic() - start
            if proc.returncode != 0:
                sys.exit(proc.stdout[-4000:] + proc.stderr[-2000:])
            start = time.monotonic()
            collect = lab.playbook_started("--tags", "collect", *plan)
            for line in collect.stdout:
                if line.startswith(f"FAILED - RETRYING: [{lost}]: Wait for certify to end"):
                    lab.unplug(lab.hosts[names.index(lost)])
                    break
            collect.stdout.read()
            collect.wait(timeout=3600)
            collected = time.monotonic() - start
            fleet = json.loads((tmp / "reports" / "fleet.json").read_text())
            print(f"{args.hosts} machines: install and start {started:.1f} s, collect "
                  f"{collected:.1f} s (poll 5 s, {lost} unplugged mid-collect)")
            print("fleet:", fleet["verdict"], fleet["counts"])
            for m in fleet["machines"]:
                if m["host"] in (tiny, lost, tight) or m["verdict"] != "PASS":
                    print(f"  {m['host']}: {m['verdict']}: {'; '.join(m['why'])}")
            doc = json.loads((tmp / "reports" / tight / "report.json").read_text())
            print(f"  {tight} (192 MiB cgroup): memory {doc['tests'][0]['how_stopped']}")
        finally:
            lab.stop()
            for group in groups:
                try:
                    group.rmdir()
                except OSError as e:
                    print(f"cannot remove {group}: {e}", file=sys.stderr)


if __name__ == "__main__":
    main()
