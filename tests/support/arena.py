"""A place where root and another user work side by side, for the tests of attacks on certify.

An Arena is a private mount namespace, kept alive by a sleeping holder process, with a small tmpfs
at /mnt/arena (root's, mode 0755) and in it "tmp", a sticky folder everyone may write into, as
/tmp is. Commands enter it with nsenter, as root or as the attacker: uid and gid 65534 with no
groups, through setpriv. The test reads and writes the arena's files from outside through the
holder's /proc/<pid>/root. Nothing of it is visible on the host, and it goes when the holder does.
"""

import os
import signal
import subprocess
from pathlib import Path

from velk import Sandbox, wait_for

ATTACKER_UID = 65534
ATTACKER = ["setpriv", f"--reuid={ATTACKER_UID}", f"--regid={ATTACKER_UID}", "--clear-groups"]


class Arena:
    ROOT = "/mnt/arena"
    TMP = "/mnt/arena/tmp"

    def __init__(self, size="64m"):
        box = (Sandbox().overlay("/mnt").tmpfs(self.ROOT, size)
               .shell(f"chmod 0755 {self.ROOT} && mkdir -m 1777 {self.TMP}"))
        self.holder = box.popen(["sleep", "infinity"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        self.pid = self.holder.pid
        ready = wait_for(lambda: self._comm() == "sleep" or self.holder.poll() is not None, 600, 0.05)
        assert ready and self.holder.poll() is None, self.holder.stderr.read()

    def _comm(self):
        try:
            return Path(f"/proc/{self.pid}/comm").read_text().strip()
        except OSError:
            return ""

    def argv(self, command, attacker=False):
        return ["nsenter", f"--target={self.pid}", "--mount", *(ATTACKER if attacker else []),
                *map(str, command)]

    def run(self, command, attacker=False, timeout=600, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        kw.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run(self.argv(command, attacker), timeout=timeout, **kw)

    def popen(self, command, attacker=False, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("text", True)
        kw.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.Popen(self.argv(command, attacker), **kw)

    def sh(self, script, attacker=False, check=True):
        """Runs a shell script in the arena; its output, or an assertion with its errors."""
        proc = self.run(["sh", "-c", script], attacker=attacker)
        assert not check or proc.returncode == 0, proc.stderr
        return proc

    def attack(self, script, check=True):
        return self.sh(script, attacker=True, check=check)

    def mount_tmpfs(self, path, size):
        self.sh(f"mkdir -p {path} && mount -t tmpfs -o size={size},mode=0755 tmpfs {path}")

    def path(self, path):
        """The arena's `path` as the test reaches it from outside."""
        return Path(f"/proc/{self.pid}/root{path}")

    def close(self):
        if self.holder.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.holder.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
