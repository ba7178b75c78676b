"""Faulty block devices from an outside fault injector: Debian's nbdkit serves an image through
its plugins and filters (bad regions from a ddrescue map, a delay on every read, a size larger
than the data), nbdfuse shows that export as a file, and a loop device over the file makes it a
real block device the programs open like a stick.

nbdkit and nbdfuse run in a private mount namespace of their own (`unshare`), so the host never
sees the FUSE mount; only the loop device is the kernel's, and it goes away with its last close
(it is detached at once, lazily, as tests/support/medium.LoopDevice does).

    with NbdDevice(image, bad=[(102400, 64)], filters=["delay"], args=["rdelay=2s"]) as dev:
        velk.write_config(d, "penstick", extra=[f"config:usbdevice:{dev.path}"])

Every path cleans up: close() (or leaving the with-block) closes the device, ends the namespace
helper (which unmounts, ending nbdfuse and the nbdkit it started) and removes the work folder.
"""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

BLOCK = 1024

# The helper inside the namespace: serves the export, attaches a loop device to it, prints the
# loop device's path, then waits for its standard input to close and takes everything down.
HELPER = r"""
set -u
mnt="$1"; shift
mkdir -p "$mnt"
nbdfuse "$mnt/dev" --command "$@" &
fuse=$!
for i in $(seq 1 600); do
    [ -e "$mnt/dev" ] && break
    kill -0 "$fuse" 2>/dev/null || exit 1
    sleep 0.05
done
dev=$(losetup --find --show "$mnt/dev") || exit 1
echo "$dev"
cat > /dev/null
losetup --detach "$dev" 2>/dev/null
fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt"
wait "$fuse"
"""


def ddrescue_map(path, size, bad):
    """A ddrescue mapfile of a `size`-byte image whose `bad` regions ((first block, blocks) of
    1 KiB) read back with EIO."""
    lines = ["# nbdkit ddrescue-filter map", "0x00000000     +     1"]
    at = 0
    for first, count in sorted(bad):
        start, length = first * BLOCK, count * BLOCK
        if start > at:
            lines.append(f"0x{at:08X}  0x{start - at:08X}  +")
        lines.append(f"0x{start:08X}  0x{length:08X}  -")
        at = start + length
    if at < size:
        lines.append(f"0x{at:08X}  0x{size - at:08X}  +")
    Path(path).write_text("\n".join(lines) + "\n")
    return Path(path)


class NbdDevice:
    """A loop device over an nbdkit export of `image` (the file plugin).

    bad: regions ((first block, blocks)) that fail every read (the ddrescue filter; read-only).
    filters, args: more nbdkit filters and their parameters, e.g. ["delay"], ["rdelay=2s"], or
    ["truncate"], ["truncate=64M"] (a device larger than its data: the rest reads as zeros).
    read_only: the export refuses writes (always so with bad regions)."""

    def __init__(self, image, bad=(), filters=(), args=(), read_only=False):
        self.tmp = Path(tempfile.mkdtemp(prefix="velk-nbd-"))
        self.helper = None
        self.holder = None
        self.path = None
        try:
            command = ["nbdkit", "-s", "--exit-with-parent"]
            extra = list(args)
            if bad:
                command.append("--filter=ddrescue")
                size = os.path.getsize(image)
                extra.append(f"ddrescue-mapfile={ddrescue_map(self.tmp / 'bad.map', size, bad)}")
                read_only = True
            for f in filters:
                command.append(f"--filter={f}")
            if read_only:
                command.append("-r")
            command += ["file", f"file={image}", *extra]
            self.helper = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "bash", "-c", HELPER, "nbd",
                 str(self.tmp / "mnt"), *command],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.path = self.helper.stdout.readline().strip()
            if not self.path.startswith("/dev/loop"):
                raise RuntimeError(f"no loop device: {self.helper.stderr.read()[-2000:]}")
            self.holder = os.open(self.path, os.O_RDONLY)
            # Busy as it is, the device is only marked to go with its last close.
            subprocess.run(["losetup", "--detach", self.path], check=False, timeout=60)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.holder is not None:
            os.close(self.holder)
            self.holder = None
        if self.helper is not None:
            try:
                self.helper.stdin.close()
                self.helper.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.helper.kill()
                self.helper.wait()
            for pipe in (self.helper.stdout, self.helper.stderr):
                pipe.close()
            self.helper = None
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
