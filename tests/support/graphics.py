"""Helpers for the graphics test: a private X server and stand-in x11perf commands.

XServer starts Xvfb on a display it picks itself (-displayfd), so runs side by side never meet
another X server. stand_in() writes an x11perf of the test's own into a folder that the test then
names as "config:binpath:". split_iterations() cuts a graphics log into its passes.
"""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
from pathlib import Path

# The 144 benchmarks in the order in which the program must run them.
TNAMES = """
-dot -rect1 -rect10 -rect100 -rect500 -srect1 -srect10 -srect100 -srect500 -osrect -osrect10
-osrect100 -osrect500 -tilerect1 -tilerect10 -tilerect100 -tilerect500 -bigtilerect1
-bigtilerect10 -bigtilerect100 -bigtilerect500
-seg1 -seg10 -seg100 -seg500 -seg100c1 -seg100c2 -seg100c3 -dseg10 -dseg100 -ddseg100 -line1
-line10 -line100 -line500 -dline10 -dline100 -ddline100 -wline10 -wline100 -wline500 -wdline100
-wddline100
-circle1 -circle10 -circle100 -circle500 -dcircle100 -ddcircle100 -wcircle10 -wcircle100
-wcircle500 -wdcircle100 -wddcircle100 -pcircle10 -pcircle100 -fcircle1 -fcircle10 -fcircle100
-fcircle500 -fcpcircle10 -fcpcircle100 -fspcircle10 -fspcircle100
-ellipse10 -ellipse100 -ellipse500 -dellipse100 -ddellipse100 -wellipse10 -wellipse100
-wellipse500 -wdellipse100 -wddellipse100 -pellipse10 -pellipse100 -fellipse10 -fellipse100
-fellipse500 -fcpellipse10 -fcpellipse100 -fspellipse10 -fspellipse100
-triangle1 -triangle10 -triangle100 -trap10 -trap100 -strap10 -strap100 -ostrap10 -ostrap100
-tiletrap10 -tiletrap100 -complex10 -complex100
-ftext -tr10text -tr24text -polytext -fitext -tr10itext -tr24itext
-scroll10 -scroll100 -scroll500 -copywinwin10 -copywinwin100 -copywinwin500 -copypixwin10
-copypixwin100 -copypixwin500 -copywinpix10 -copywinpix100 -copywinpix500 -copypixpix10
-copypixpix100 -copypixpix500 -copyplane10 -copyplane100 -copyplane500
-putimage10 -putimage100 -putimage500 -getimage10 -getimage100 -getimage500
-noop -atom -prop -gc -create -ucreate -map -unmap -destroy -popup -move -umove -movetree
-resize -uresize -circulate -ucirculate
""".split()
assert len(TNAMES) == 144


def scratch(prefix):
    """A fresh temporary folder, on /dev/shm when there is one: the machine's disk is shared
    with tests that fill it for a while, and a full disk would cut lines out of the logs."""
    base = "/dev/shm" if os.access("/dev/shm", os.W_OK | os.X_OK) else None
    return Path(tempfile.mkdtemp(prefix=f"velk-graphics-{prefix}-", dir=base))


def remove(folder):
    shutil.rmtree(folder, ignore_errors=True)


# A private X socket folder: a tmpfs over /tmp/.X11-unix in a mount namespace of its own, and a
# network namespace of its own for the abstract socket of the same name. A server started there
# and the clients entered into it (XServer.argv) meet no other X server, and no other test can
# take its display or remove its socket; the lock file stays in the shared /tmp, so -displayfd
# still picks a number no other server holds.
PRIVATE_SOCKETS = ('mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777,size=1m tmpfs /tmp/.X11-unix'
                   ' && exec "$@"')


# By their full paths: the commands run in them may be given a PATH of their own.
UNSHARE = shutil.which("unshare") or "/usr/bin/unshare"
NSENTER = shutil.which("nsenter") or "/usr/bin/nsenter"


def without_x(command):
    """`command` run where no X server answers on any display (an empty private socket folder)."""
    return [UNSHARE, "--mount", "--propagation", "private", "--net", "/bin/sh", "-c", PRIVATE_SOCKETS,
            "no-x", *[str(c) for c in command]]


class XServer:
    """Xvfb on a free display for the life of the `with` block; .display is ":N".

    private=True puts the server behind a socket folder of its own: clients then run through
    argv(). The server's output goes to a file that is kept, and named, when the server ended
    before the block did or the block failed."""

    def __init__(self, screen="1280x1024x24", private=False):
        self.screen = screen
        self.private = private
        self.proc = None
        self.display = None
        self.errors = tempfile.NamedTemporaryFile(prefix="velk-xvfb-", suffix=".log", delete=False)

    def log(self):
        """What Xvfb printed so far."""
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def argv(self, command):
        """`command` run where this server's display is: in its namespaces when it is private."""
        command = [str(c) for c in command]
        if not self.private:
            return command
        return [NSENTER, f"--target={self.proc.pid}", "--mount", "--net", "--", *command]

    def __enter__(self):
        read_fd, write_fd = os.pipe()
        # -noreset: x11perf connects once per benchmark, and a server that resets whenever its
        # last client leaves refuses the next one while it resets (longer on a loaded machine):
        # that was the display "lost" mid-run.
        server = ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen, "-nolisten", "tcp",
                  "-noreset"]
        if self.private:
            server = without_x(server)
        self.proc = subprocess.Popen(
            server,
            pass_fds=(write_fd,),
            stdout=subprocess.DEVNULL,
            stderr=self.errors,
        )
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as f:
            # Xvfb writes the display number once it accepts connections.
            while not number.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"Xvfb did not start: {self.log()} (kept in {self.errors.name})")
        self.display = ":" + number.decode().strip()
        return self

    def __exit__(self, exc_type, *exc):
        ended = self.proc.poll()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.errors.close()
        if ended is None and exc_type is None:
            os.unlink(self.errors.name)
            return
        if ended is not None and exc_type is None:
            raise AssertionError(f"Xvfb on {self.display} ended before its clients did, status "
                                 f"{ended}; its output is kept in {self.errors.name}")
        print(f"Xvfb on {self.display}: its output is kept in {self.errors.name}")


def stand_in(folder, script):
    """Writes folder/x11perf, a /bin/sh script with `script` as its body; returns the folder.
    The script sees the benchmark name in $1 and the rest of the options behind it."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "x11perf"
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return folder


def graphics_config(directory, binpath, runtime="1 min", errormax=None, mode="Gentle"):
    lines = [f"config:runtime:{runtime}", f"test:graphics:{mode}", f"config:binpath:{binpath}"]
    if errormax is not None:
        lines.append(f"config:errormax:{errormax}")
    Path(directory, "config").write_text("".join(l + "\n" for l in lines))


class Iteration:
    """One pass of a graphics log: the benchmarks started, the failures logged, every line."""

    def __init__(self, number):
        self.number = number
        self.lines = []
        self.started = []  # names of "x11perf %s" lines, in order
        self.failed = []  # names of "test %s failed" lines, in order
        self.complete = False


def split_iterations(lines):
    """The iterations of a graphics log (LogLine objects), each with the lines between its
    "Iteration %d: Starting" and "Iteration %d: Complete"."""
    out, current = [], None
    for line in lines:
        if not line.prefixed:
            if current is not None:
                current.lines.append(line)
            continue
        text = line.text
        if text.startswith("Iteration ") and text.endswith(": Starting"):
            current = Iteration(int(text.split()[1].rstrip(":")))
            out.append(current)
            continue
        if current is None:
            continue
        if text == f"Iteration {current.number}: Complete":
            current.complete = True
            current = None
            continue
        current.lines.append(line)
        if text.startswith("x11perf -") and " " not in text[len("x11perf "):]:
            current.started.append(text[len("x11perf "):])
        elif text.startswith("test -") and text.endswith(" failed"):
            current.failed.append(text[len("test "):-len(" failed")])
    return out
