#!/usr/bin/python3
"""The network test's transfer rates beside a plain FTP client and curl, against one vsftpd.

Runs everything inside one private network namespace (loopback only) where vsftpd owns port 21,
with no rate limit:

1. `network` in gentle mode for one minute (several iterations); its reported store and
   retrieve rates, and its user time: the share of one core over the transfers (user seconds /
   reported transfer seconds) and the highest share in any one-second window (sampled from
   /proc every 100 ms);
2. the plain client (plain_ftp_client, one send or receive call per 1024-byte block) storing and
   retrieving as many blocks as `network` stored, three times each;
3. curl uploading and downloading a file of that size, three times each.

Prints the figures and the ratios network / plain client. Usage:
    bench/network/run_bench.py [BUILD_DIR]      (default: build)
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))

import ftp_peers  # noqa: E402

SUMMARY = re.compile(r"(\d+) blocks (transmitted|received), (\d+) seconds, (\d+\.\d\d) Mb/sec")
TICK = os.sysconf("SC_CLK_TCK")


def user_ticks(pid):
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return int(fields[11])  # utime
    except (OSError, IndexError):
        return None


def run_network(network, testdir):
    (testdir / "config").write_text(
        "config:runtime:1 min\ntest:network:Gentle\nconfig:netmachine:127.0.0.1\n"
        "config:ftpuser:anonymous\nconfig:ftppass:bench\n")
    proc = subprocess.Popen([network, str(testdir)])
    samples = []
    ended = threading.Event()

    # The sampler never reaps (proc.poll() would, and os.wait4 below would then find no child).
    def sample():
        while not ended.is_set():
            u = user_ticks(proc.pid)
            if u is not None:
                samples.append((time.monotonic(), u))
            ended.wait(0.1)

    sampler = threading.Thread(target=sample)
    sampler.start()
    _, status, usage = os.wait4(proc.pid, 0)
    ended.set()
    proc.returncode = os.waitstatus_to_exitcode(status)
    sampler.join()
    # The highest user-time share of one core over any window of about one second.
    peak = 0.0
    j = 0
    for i in range(len(samples)):
        while samples[i][0] - samples[j][0] > 1.0:
            j += 1
        dt = samples[i][0] - samples[j][0]
        if dt >= 0.9:
            peak = max(peak, (samples[i][1] - samples[j][1]) / TICK / dt)
    log = (testdir / "network.log").read_text()
    passes = [(int(b), w, int(s), float(r)) for b, w, s, r in SUMMARY.findall(log)]
    return {"passes": passes, "user_seconds": usage.ru_utime, "system_seconds": usage.ru_stime,
            "peak_user_share": peak, "errors_line": log.strip().splitlines()[-1]}


def run_plain(client, blocks, direction):
    out = subprocess.run([client, "127.0.0.1", "anonymous", "bench", direction, "plain.bin",
                          str(blocks)], capture_output=True, text=True, check=True).stdout
    b, seconds, rate = re.match(r"(\d+) blocks ([\d.]+) seconds ([\d.]+) MB/s", out).groups()
    return float(rate)


def run_curl(root, direction):
    url = "ftp://anonymous:bench@127.0.0.1/"
    if direction == "upload":
        cmd = ["curl", "-s", "-T", str(root / "plain.bin"), "-w", "%{speed_upload}",
               url + "curl.bin"]
    else:
        cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download}", url + "plain.bin"]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return float(out) / 1048576


def inner(args_path):
    a = json.loads(Path(args_path).read_text())
    testdir = Path(a["testdir"])
    root = Path(a["root"])
    result = {"network": run_network(a["network"], testdir)}
    stored = [p[0] for p in result["network"]["passes"] if p[1] == "transmitted"]
    blocks = stored[0]
    result["blocks"] = blocks
    result["plain_store"] = [run_plain(a["client"], blocks, "store") for _ in range(3)]
    result["plain_retrieve"] = [run_plain(a["client"], blocks, "retrieve") for _ in range(3)]
    result["curl_upload"] = [run_curl(root, "upload") for _ in range(3)]
    result["curl_download"] = [run_curl(root, "download") for _ in range(3)]
    Path(a["out"]).write_text(json.dumps(result))
    return 0


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else REPO / "build").resolve()
    network = build / "bin" / "network"
    client = build / "bench" / "network" / "plain_ftp_client"
    for p in (network, client):
        if not p.exists():
            sys.exit(f"{p} is not built")
    server = ftp_peers.VsftpdRoot(rate=0)
    work = Path(tempfile.mkdtemp(prefix="velk-netbench-"))
    testdir = work / "t"
    testdir.mkdir()
    args = {"network": str(network), "client": str(client), "testdir": str(testdir),
            "root": str(server.root), "out": str(work / "result.json")}
    (work / "args.json").write_text(json.dumps(args))
    run = ftp_peers.NetnsRun(testdir, None, vsftpd=server, hostname="bench",
                             command=["/usr/bin/python3", __file__, "inner", work / "args.json"])
    run.start()
    rc = run.wait(timeout=600)
    if rc != 0:
        print(run.stderr)
        sys.exit(f"benchmark run failed ({rc})")
    r = json.loads((work / "result.json").read_text())
    run.cleanup()
    server.cleanup()
    subprocess.run(["rm", "-rf", str(work)])

    n = r["network"]
    stores = [p for p in n["passes"] if p[1] == "transmitted"]
    retrieves = [p for p in n["passes"] if p[1] == "received"]
    transfer_seconds = sum(p[2] for p in n["passes"])
    print(f"network, gentle, 1 min: {len(stores)} iterations; {n['errors_line']}")
    for p in n["passes"]:
        print(f"  {p[0]} blocks {p[1]}, {p[2]} s, {p[3]:.2f} Mb/sec")

    def mean(v):
        return statistics.mean(v)
    net_store = mean([p[3] for p in stores])
    net_retr = mean([p[3] for p in retrieves])
    # The program counts whole seconds, cut down: a pass of 4.9 s reports 4. The lower bound
    # takes every pass as one second longer than reported.
    low_store = mean([p[0] / 1024 / (p[2] + 1) for p in stores])
    low_retr = mean([p[0] / 1024 / (p[2] + 1) for p in retrieves])
    print(f"network store    {net_store:8.1f} MB/s (mean of reported rates; "
          f"lower bound {low_store:.1f})")
    print(f"network retrieve {net_retr:8.1f} MB/s (lower bound {low_retr:.1f})")
    ps, pr = mean(r["plain_store"]), mean(r["plain_retrieve"])
    print(f"plain client store    {ps:8.1f} MB/s  {r['plain_store']}")
    print(f"plain client retrieve {pr:8.1f} MB/s  {r['plain_retrieve']}")
    print(f"curl upload           {mean(r['curl_upload']):8.1f} MB/s")
    print(f"curl download         {mean(r['curl_download']):8.1f} MB/s")
    print(f"ratio store    network/plain {net_store / ps:5.2f}, lower bound "
          f"{low_store / ps:5.2f}  (goal >= 0.8)")
    print(f"ratio retrieve network/plain {net_retr / pr:5.2f}, lower bound "
          f"{low_retr / pr:5.2f}  (goal >= 0.8)")
    share = n["user_seconds"] / transfer_seconds if transfer_seconds else float("nan")
    print(f"network user time: {n['user_seconds']:.2f} s over {transfer_seconds} s of transfers"
          f" = {100 * share:.1f}% of one core; peak 1 s window {100 * n['peak_user_share']:.1f}%"
          f" (goal < 20%); system time {n['system_seconds']:.2f} s")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "inner":
        sys.exit(inner(sys.argv[2]))
    main()
