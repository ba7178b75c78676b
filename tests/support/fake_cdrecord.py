#!/usr/bin/python3
"""A stand-in for a CD/DVD writer and its recording tool, placed at /usr/bin/cdrecord inside a
test's private mount namespace, with the disc image behind /dev/cd0.

It answers the two command lines the burn tests give it, like the real tool with a drive:
  cdrecord -blank=fast -force [-dev=X]    erases the disc (the image becomes empty)
  cdrecord speed=8 [-dev=X] -             writes the track from standard input onto the disc
and prints some chatter on standard output and standard error as the real one does.

Behaviour is chosen by environment variables:
  FAKE_CDRECORD_CALLS  file to which each call's argument vector and standard output are
                       appended (one JSON line)
  FAKE_CDRECORD_MODE   ok (default): write everything, exit 0
                       fail: take all the data, write it, exit 255 ("fixating failed")
                       early: take FAKE_CDRECORD_BYTES bytes, then exit 0 as if it crashed
                       no-drive: take nothing, exit 255
  FAKE_CDRECORD_BAD_BLOCK  1024-byte block whose first byte is burned wrong
  FAKE_CDRECORD_KEEP   blocks really written to the image; the rest of the track is taken and
                       dropped, and the disc keeps its full length as a sparse file (a DVD-sized
                       image without gigabytes of data)
  FAKE_CDRECORD_SIZE   blocks the disc holds after the burn (a disc shorter than its track)
  FAKE_CDRECORD_DISC   the disc image (default /dev/cd0); a block device (a loop device) is
                       written in place, through the device's page cache, and keeps its size
                       (blanking leaves it as it is, FAKE_CDRECORD_SIZE is refused)
"""

import json
import os
import stat
import sys

BLOCK = 1024


def log_call():
    path = os.environ.get("FAKE_CDRECORD_CALLS")
    if path:
        with open(path, "a") as f:
            try:
                out = os.readlink("/proc/self/fd/1")
            except OSError:
                out = None
            f.write(json.dumps({"args": sys.argv[1:], "stdout": out}) + "\n")


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def complain(text):
    sys.stderr.write("cdrecord: " + text + "\n")
    sys.stderr.flush()


def is_device(disc):
    return stat.S_ISBLK(os.stat(disc).st_mode)


def burn(mode, disc):
    bad = int(os.environ.get("FAKE_CDRECORD_BAD_BLOCK", "-1"))
    keep = int(os.environ.get("FAKE_CDRECORD_KEEP", "-1"))
    limit = int(os.environ.get("FAKE_CDRECORD_BYTES", "-1")) if mode == "early" else -1
    size = int(os.environ.get("FAKE_CDRECORD_SIZE", "-1"))
    device = is_device(disc)
    if device and size >= 0:
        complain("FAKE_CDRECORD_SIZE cannot change the size of a device")
        return 255
    say("Starting to write CD/DVD at speed 8 in real TAO mode for single session.")
    total = 0
    with open(disc, "r+b") as out:
        if not device:
            out.truncate(0)
        stdin = sys.stdin.buffer
        while True:
            want = 1 << 20
            if limit >= 0:
                want = min(want, limit - total)
                if want == 0:
                    complain("Input/output error. write_g1: scsi sendcmd: no error")
                    os._exit(0)
            chunk = stdin.read(want)
            if not chunk:
                break
            start = total
            total += len(chunk)
            if 0 <= bad and start <= bad * BLOCK < total:
                at = bad * BLOCK - start
                chunk = chunk[:at] + bytes([chunk[at] ^ 0x20]) + chunk[at + 1 :]
            if keep >= 0:
                end = min(total, keep * BLOCK)
                if end > start:
                    out.write(chunk[: end - start])
            else:
                out.write(chunk)
        if keep >= 0 and not device:
            out.truncate(total)
        if size >= 0:
            out.truncate(size * BLOCK)
    say(f"Track 01: Total bytes read/written: {total}/{total} ({total // 2048} sectors).")
    if mode == "fail":
        complain("fixating failed: medium error")
        return 255
    say("Fixating...")
    return 0


def main():
    log_call()
    args = sys.argv[1:]
    mode = os.environ.get("FAKE_CDRECORD_MODE", "ok")
    disc = os.environ.get("FAKE_CDRECORD_DISC", "/dev/cd0")
    if mode == "no-drive":
        complain("No such file or directory. Cannot open SCSI driver!")
        return 255
    if "-blank=fast" in args:
        say("Blanking PMA, TOC, pma gap")
        if not is_device(disc):
            with open(disc, "r+b") as out:
                out.truncate(0)
        return 0
    if args and args[-1] == "-":
        return burn(mode, disc)
    complain("No track specified.")
    return 255


if __name__ == "__main__":
    sys.exit(main())
