"""A block device whose reads fail when a test says so: nbdkit's memory plugin behind its error
filter, served as a file by nbdfuse, and a loop device over that file with direct I/O (so no
page cache between the loop device and the file answers a read). While the trigger file exists
every read fails with EIO, and the kernel logs it as it logs a failing disk ("I/O error, dev
loopN, sector S ..."); writes always succeed.
"""

import os
import subprocess
from pathlib import Path

import velk


class FaultyDevice:
    def __init__(self, folder, size_bytes):
        folder = Path(folder)
        self.mountpoint = folder / "nbd"
        self.mountpoint.mkdir(parents=True)
        self.trigger = folder / "fail-reads"
        self.file = self.mountpoint / "disk"
        self.loop = None
        self.proc = subprocess.Popen(
            ["nbdfuse", str(self.file), "--command", "nbdkit", "-s", "--filter=error", "memory",
             f"size={size_bytes}", "error-pread=EIO", "error-pread-rate=100%",
             f"error-pread-file={self.trigger}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            served = velk.wait_for(lambda: self.proc.poll() is not None or
                                   (self.file.exists() and self.file.stat().st_size == size_bytes), 60,
                                   interval=0.05)
            assert served and self.proc.poll() is None, f"nbdfuse did not serve the file: {self._stderr()}"
            self.loop = subprocess.run(["losetup", "--find", "--show", "--direct-io=on", str(self.file)],
                                       check=True, capture_output=True, text=True, timeout=60).stdout.strip()
            self.name = os.path.basename(self.loop)
        except BaseException:
            self.close()
            raise

    def fail_reads(self, failing=True):
        if failing:
            self.trigger.touch()
        else:
            self.trigger.unlink(missing_ok=True)

    def _stderr(self):
        try:
            return self.proc.communicate(timeout=5)[1]
        except subprocess.TimeoutExpired:
            return ""

    def close(self):
        if self.loop:
            subprocess.run(["losetup", "--detach", self.loop], check=False, timeout=60)
            # The loop device lets go of the file when its last user has: until then the file
            # system cannot be unmounted.
            backing = Path("/sys/block") / self.name / "loop" / "backing_file"
            velk.wait_for(lambda: not backing.exists() or str(self.file) not in backing.read_text(), 60,
                          interval=0.05)
            self.loop = None
        if self.proc.poll() is None:
            subprocess.run(["fusermount3", "-u", str(self.mountpoint)], check=False, timeout=60,
                           capture_output=True)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
