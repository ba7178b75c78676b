#!/usr/bin/python3
"""The network test's store and retrieve beside curl, against one vsftpd, side by side.

Everything runs inside one private network namespace (loopback only) where vsftpd owns port 21,
with no rate limit, its folder on a tmpfs of the namespace (each file is deleted after its
round, so it holds one at a time). Each round runs, one after the other:

1. `network` in gentle mode for one iteration (a stop file goes in once its retrieve pass has
   logged its figure): its store and retrieve rates as it logs them, and its processor time
   (user and system, from wait4; and user alone: building and comparing the blocks) per GiB it
   moved;
2. with --before BIN, the same for another build of `network` (an older one, for the processor
   time per GiB before and after a change);
3. curl uploading a file of as many bytes as `network` stored, then downloading it: its own
   rates (speed_upload, speed_download) and its processor time per GiB.

Prints every round, then for each figure the median and the range over the rounds, and the
ratios network / curl (each round's ratio; median and range). Usage:
    bench/network/run_bench.py [--rounds N] [--before BIN] [BUILD_DIR]   (default: build, 5)
"""

import argparse
import json
import os
import pwd
import re
import statistics
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))

import ftp_peers  # noqa: E402

SUMMARY = re.compile(r"(\d+) blocks (transmitted|received), (\d+) seconds, (\d+\.\d\d) Mb/sec")
GIB = float(1 << 30)
MIB = float(1 << 20)


def cpu_of(usage):
    return usage.ru_utime + usage.ru_stime


def run_network(network, testdir):
    """One iteration of `network`: its two rates (MiB/s) and its processor seconds per GiB."""
    for name in ("network.log", "network.status", "stop"):
        (testdir / name).unlink(missing_ok=True)
    (testdir / "config").write_text(
        "config:runtime:1 min\ntest:network:Gentle\nconfig:netmachine:127.0.0.1\n"
        "config:ftpuser:anonymous\nconfig:ftppass:bench\n")
    proc = subprocess.Popen([network, str(testdir)], stdout=subprocess.DEVNULL)
    ended = threading.Event()

    # The stop file once the retrieve's figure is there: the delete runs, then the program ends.
    def watch():
        log = testdir / "network.log"
        while not ended.wait(0.1):
            if log.exists() and " blocks received, " in log.read_text(errors="replace"):
                (testdir / "stop").touch()
                return

    watcher = threading.Thread(target=watch)
    watcher.start()
    _, status, usage = os.wait4(proc.pid, 0)
    ended.set()
    watcher.join()
    log = (testdir / "network.log").read_text()
    passes = {w: (int(b), float(r)) for b, w, _, r in SUMMARY.findall(log)}
    if set(passes) != {"transmitted", "received"} or "Stopping test abnormally, 0 errors" not in log:
        sys.exit(f"network did not make one clean iteration:\n{log}")
    blocks = passes["transmitted"][0]
    moved = (passes["transmitted"][0] + passes["received"][0]) * 1024
    return {"store": passes["transmitted"][1], "retrieve": passes["received"][1],
            "blocks": blocks, "cpu_per_gib": cpu_of(usage) / (moved / GIB),
            "user_per_gib": usage.ru_utime / (moved / GIB)}


def run_curl(args):
    proc = subprocess.Popen(["curl", "-s", *args], stdout=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"curl {args} failed")
    return float(out) / MIB, cpu_of(usage)


def curl_round(source, size):
    url = "ftp://anonymous:bench@127.0.0.1/"
    up, up_cpu = run_curl(["-T", str(source), "-w", "%{speed_upload}", url + "curl.bin"])
    down, down_cpu = run_curl(["-o", "/dev/null", "-w", "%{speed_download}", "-Q", "-DELE curl.bin",
                               url + "curl.bin"])
    return {"store": up, "retrieve": down, "cpu_per_gib": (up_cpu + down_cpu) / (2 * size / GIB)}


def source_file(work, size):
    """A file of `size` bytes for curl to upload (written once per size)."""
    path = work / f"upload-{size}.bin"
    if not path.exists():
        chunk = b"\0" * (1 << 20)
        with open(path, "wb") as f:
            left = size
            while left > 0:
                f.write(chunk[:min(left, len(chunk))])
                left -= len(chunk)
    return path


def serve_from_memory(root):
    """The server's folder on a tmpfs of this mount namespace: the figures are the network's and
    the programs', not those of the disk under vsftpd (whose write-back stalls any writer in
    turn). vsftpd resolves its folder for each session, so the sessions to come see it."""
    ftp = pwd.getpwnam("ftp")
    subprocess.run(["mount", "-t", "tmpfs", "-o",
                    f"size=3g,mode=0755,uid={ftp.pw_uid},gid={ftp.pw_gid}", "velk-bench",
                    str(root)], check=True)


def inner(args_path):
    a = json.loads(Path(args_path).read_text())
    testdir = Path(a["testdir"])
    work = Path(a["work"])
    serve_from_memory(Path(a["root"]))
    rounds = []
    for _ in range(a["rounds"]):
        r = {"network": run_network(a["network"], testdir)}
        if a["before"]:
            r["before"] = run_network(a["before"], testdir)
        size = r["network"]["blocks"] * 1024
        r["curl"] = curl_round(source_file(work, size), size)
        rounds.append(r)
        print(json.dumps(r), flush=True)
    Path(a["out"]).write_text(json.dumps(rounds))
    return 0


def spread(values):
    return f"{statistics.median(values):8.2f}  ({min(values):.2f} to {max(values):.2f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(REPO / "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--before", help="another network binary, measured in the same rounds")
    opts = parser.parse_args()
    network = Path(opts.build).resolve() / "bin" / "network"
    before = Path(opts.before).resolve() if opts.before else None
    for p in (network, before):
        if p is not None and not p.exists():
            sys.exit(f"{p} is not built")
    server = ftp_peers.VsftpdRoot(rate=0)
    work = Path(tempfile.mkdtemp(prefix="velk-netbench-"))
    testdir = work / "t"
    testdir.mkdir()
    args = {"network": str(network), "before": str(before) if before else None,
            "testdir": str(testdir), "work": str(work), "root": str(server.root),
            "rounds": opts.rounds,
            "out": str(work / "result.json")}
    (work / "args.json").write_text(json.dumps(args))
    run = ftp_peers.NetnsRun(testdir, None, vsftpd=server, hostname="bench",
                             command=["/usr/bin/python3", __file__, "inner", work / "args.json"])
    run.start()
    rc = run.wait(timeout=3600)
    if rc != 0:
        print(run.stdout, run.stderr)
        sys.exit(f"benchmark run failed ({rc})")
    rounds = json.loads((work / "result.json").read_text())
    run.cleanup()
    server.cleanup()
    subprocess.run(["rm", "-rf", str(work)])

    kinds = ["network", "before", "curl"] if before else ["network", "curl"]
    print(f"{len(rounds)} rounds; MiB/s and processor seconds per GiB moved: median (range)")
    for i, r in enumerate(rounds):
        print(f"  round {i + 1}: " + "; ".join(
            f"{k} store {r[k]['store']:.1f} retrieve {r[k]['retrieve']:.1f} "
            f"cpu/GiB {r[k]['cpu_per_gib']:.3f}" for k in kinds))
    for k in kinds:
        for figure in ("store", "retrieve", "cpu_per_gib", "user_per_gib"):
            if figure in rounds[0][k]:
                print(f"{k:8} {figure:12} {spread([r[k][figure] for r in rounds])}")
    for figure in ("store", "retrieve"):
        print(f"ratio network/curl {figure:9} "
              f"{spread([r['network'][figure] / r['curl'][figure] for r in rounds])}  (goal >= 0.9)")
        if before:
            print(f"ratio before/curl  {figure:9} "
                  f"{spread([r['before'][figure] / r['curl'][figure] for r in rounds])}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "inner":
        sys.exit(inner(sys.argv[2]))
    main()
