"""The suite as a Debian machine gets it: the .deb built from the build folder, and a machine to
install it on that is this one seen through an overlay.

OverlayRoot runs a script in private namespaces whose / is an overlay over the host's /: the
script may install and purge packages, write /etc and /var, and the host's own files stay as they
were (every change lands in the overlay's upper folder, which the test can read afterwards).
"""

import fcntl
import os
import shlex
import shutil
import stat
import subprocess
import tempfile
import weakref
from pathlib import Path

from velk import BIN

BUILD = BIN.parent


def build_deb(dest):
    """Builds the .deb with CPack from the build folder into `dest`; returns its path.

    Two test files may want it at once: CPack builds the folder's preinstall target, so the runs
    take turns.
    """
    dest = Path(dest)
    dest.mkdir(parents=True, exist_ok=True)
    with open(BUILD / ".velk-cpack.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        proc = subprocess.run(["cpack", "-G", "DEB", "-B", str(dest)], cwd=BUILD,
                              capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    debs = list(dest.glob("velk_*.deb"))
    assert len(debs) == 1, proc.stdout
    return debs[0]


class OverlayRoot:
    """A root file system of its own for scripts: an overlay over /, with /proc, /sys and /dev of
    the host, and the folders given to `share` seen as they are (writes there reach the host).

    `upper` is the overlay's upper folder: after a run it holds exactly what the scripts
    changed."""

    def __init__(self, base=None, private_dev=False):
        self.private_dev = private_dev
        self.tmp = Path(tempfile.mkdtemp(prefix="velk-root-", dir=base))
        weakref.finalize(self, shutil.rmtree, str(self.tmp), True)
        self.upper = self.tmp / "u"
        self.root = self.tmp / "r"
        for d in (self.upper, self.tmp / "w", self.root):
            d.mkdir()
        self.shared = []
        self.steps = []

    def share(self, folder):
        """Makes `folder` (made when missing) the host's own inside the root."""
        Path(folder).mkdir(parents=True, exist_ok=True)
        self.shared.append(str(folder))
        return self

    def before(self, line):
        """A shell line run as root of the namespace before it enters the new root: `$ROOT`
        names the new root's folder (e.g. a tmpfs mounted at "$ROOT/var/lib/x")."""
        self.steps.append(line)
        return self

    def mount_script(self, fresh_proc=False):
        """The shell lines that build the root at $ROOT."""
        q = shlex.quote
        t = q(str(self.tmp))
        lines = [
            f"ROOT={q(str(self.root))}",
            f"mount -t overlay overlay -o lowerdir=/,upperdir={t}/u,workdir={t}/w \"$ROOT\"",
            # A pid namespace needs its own /proc; otherwise the host's is seen.
            "mount -t proc proc \"$ROOT/proc\"" if fresh_proc
            else "mount --rbind /proc \"$ROOT/proc\"",
            "mount --rbind /sys \"$ROOT/sys\"",
        ]
        if self.private_dev:
            # A /dev of its own, so the scripts may make device nodes: the host's harmless ones.
            lines += [
                "mount -t tmpfs -o mode=755 tmpfs \"$ROOT/dev\"",
                "for n in null zero full random urandom tty; do touch \"$ROOT/dev/$n\"; "
                "mount --bind /dev/$n \"$ROOT/dev/$n\"; done",
            ]
        else:
            lines.append("mount --rbind /dev \"$ROOT/dev\"")
        for folder in self.shared:
            lines.append(f"mkdir -p \"$ROOT\"{q(folder)} && mount --bind {q(folder)} \"$ROOT\"{q(folder)}")
        lines.extend(self.steps)
        return lines

    def argv(self, command, namespaces=("--mount",), fresh_proc=False):
        """The command line that runs `command` (a list) inside the root."""
        script = ["set -e", *self.mount_script(fresh_proc), 'exec chroot "$ROOT" "$@"']
        return (["unshare", *namespaces, "--propagation", "private", "bash", "-c",
                 "\n".join(script), "overlay-root"] + [str(c) for c in command])

    def run(self, command, timeout=600, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(self.argv(command), timeout=timeout, **kw)

    def changes(self):
        """What the scripts left in the root: (kind, path) for every file, link and whiteout in
        the upper folder, and every folder there that the host does not have."""
        out = []
        for dirpath, dirnames, filenames in os.walk(self.upper):
            rel = Path(dirpath).relative_to(self.upper)
            for d in dirnames:
                host = Path("/") / rel / d
                if not host.exists():
                    out.append(("folder", str(host)))
            for f in filenames:
                st = (Path(dirpath) / f).lstat()
                whiteout = stat.S_ISCHR(st.st_mode) and st.st_rdev == 0
                out.append(("whiteout" if whiteout else "file", str(Path("/") / rel / f)))
        return out
