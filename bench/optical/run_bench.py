#!/usr/bin/python3
"""Times the CD/DVD read test beside its anchors on one pattern image in the page cache.

  checksum mode   cdrom's pass (read and checksum every 1024-byte block) against
                  `dd bs=1024 of=/dev/null` plus `sum -r` of the same image: goal ratio >= 0.8
  pattern mode    cdrom's pass (read and compare every block with the pattern) against
                  `dd bs=1024 of=/dev/null` alone: goal ratio >= 0.8
  --dvdrw         also the full DVD burn-and-verify run (4,500,000 blocks) with the stand-in
                  burner writing the whole image

A pass is timed from the moment its "Summing CD/DVD" line reaches the log to the moment its
summary line does (the log is polled every few milliseconds), so the figures are finer than the
whole seconds the program prints. Run as root from the repository (it uses private mount
namespaces); needs a built tree (VELK_BIN, default build/bin) and about 5 GB in --work.

  /usr/bin/python3 bench/optical/run_bench.py [--size dvd|cd] [--work DIR] [--dvdrw]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
if "VELK_BIN" in os.environ:  # the burn run starts from a folder of its own
    os.environ["VELK_BIN"] = str(Path(os.environ["VELK_BIN"]).resolve())
sys.path.insert(0, str(HERE.parents[1] / "tests" / "support"))

import optical  # noqa: E402
import velk  # noqa: E402


def timed(argv, **kw):
    start = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return time.monotonic() - start


def log_moments(directory, texts, timeout):
    """Monotonic times at which each of `texts` (substrings, in order) first shows in the log."""
    path = Path(directory, "cdrom.log")
    seen, moments = 0, []
    deadline = time.monotonic() + timeout
    while len(moments) < len(texts) and time.monotonic() < deadline:
        data = path.read_text(errors="replace") if path.exists() else ""
        now = time.monotonic()
        while len(moments) < len(texts):
            at = data.find(texts[len(moments)], seen)
            if at < 0:
                break
            seen = at + 1
            moments.append(now)
        time.sleep(0.003)
    return moments


def cdrom_passes(work, image, pattern, passes):
    """Durations of the first `passes` passes of cdrom over the image."""
    d = Path(tempfile.mkdtemp(prefix="cdrom-", dir=work))
    velk.write_config(d, "cdrom", extra=[f"config:cdpattern:{1 if pattern else 0}"],
                      runtime="30 min")
    box = velk.Sandbox().place(str(image), "/dev/cd0")
    proc = velk.start_program("cdrom", d, sandbox=box)
    try:
        marks = ["Summing CD/DVD", "blocks summed"] * passes
        moments = log_moments(d, marks, timeout=600)
    finally:
        proc.send_signal(signal.SIGHUP)
        proc.communicate(timeout=60)
        shutil.rmtree(box.tmp, ignore_errors=True)
    lines = velk.texts(velk.read_log(d, "cdrom"))
    errors = [t for t in lines if "not match" in t or "Read error" in t]
    assert len(moments) == len(marks), lines
    assert not errors, errors[:3]
    return [moments[2 * i + 1] - moments[2 * i] for i in range(passes)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", default="dvd", choices=["dvd", "cd"])
    ap.add_argument("--work", default="/tmp")
    ap.add_argument("--dvdrw", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-read", action="store_true", help="skip the read passes")
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="velk-bench-optical-", dir=args.work))
    try:
        image = work / f"{args.size}.img"
        blocks = optical.DVD_BLOCKS if args.size == "dvd" else optical.CD_BLOCKS
        mb = blocks * 1024 / 1048576
        if not args.no_read:
            read_passes(args, work, image, blocks, mb)

        if args.dvdrw:
            dvdrw_run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def read_passes(args, work, image, blocks, mb):
    print(f"making a {args.size} pattern image of {blocks} blocks", flush=True)
    optical.slabgen(image, args.size)
    timed(["cat", str(image)])  # into the page cache
    dd = min(timed(["dd", "bs=1024", f"if={image}", "of=/dev/null"]) for _ in range(args.repeat))
    sums = min(timed(["sum", "-r", str(image)]) for _ in range(args.repeat))
    checksum = min(cdrom_passes(work, image, pattern=False, passes=args.repeat))
    pattern = min(cdrom_passes(work, image, pattern=True, passes=args.repeat))

    def rate(seconds):
        return mb / seconds

    print(f"image: {blocks} blocks, {mb:.0f} MB, in page cache; best of {args.repeat}")
    print(f"dd bs=1024 to /dev/null     {dd:7.3f} s  {rate(dd):8.1f} MB/s")
    print(f"sum -r                      {sums:7.3f} s  {rate(sums):8.1f} MB/s")
    print(f"dd + sum -r                 {dd + sums:7.3f} s  {rate(dd + sums):8.1f} MB/s")
    print(f"cdrom checksum pass         {checksum:7.3f} s  {rate(checksum):8.1f} MB/s  "
          f"ratio {(dd + sums) / checksum:.2f} (goal >= 0.8)")
    print(f"cdrom pattern pass          {pattern:7.3f} s  {rate(pattern):8.1f} MB/s  "
          f"ratio {dd / pattern:.2f} (goal >= 0.8)", flush=True)


def dvdrw_run(work):
    """The full DVD burn and verify with the stand-in burner writing the whole image."""
    d = work / "dvdrw"
    (d / "res").mkdir(parents=True)
    (d / "res" / "velk.config").write_text(
        "config:runtime:1 min\ntest:cdrom:Gentle\nconfig:cddevice:0,0,0\n")
    disc = d / "disc.img"
    disc.write_bytes(b"")
    box = optical.burner_sandbox(disc)
    start = time.monotonic()
    try:
        r = box.run([velk.program("dvdrw")], cwd=d, timeout=1800)
    finally:
        shutil.rmtree(box.tmp, ignore_errors=True)
    total = time.monotonic() - start
    out = r.stdout.splitlines()
    assert r.returncode == 0 and out and out[-1] == "Format complete", (out[-5:], r.stderr)
    print(f"dvdrw full run              {total:7.3f} s  (burn, 4 s pause, verify)")
    for line in out:
        if "blocks written" in line or "blocks summed" in line:
            print(f"  {line}")


if __name__ == "__main__":
    main()
