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


class XServer:
    """Xvfb on a free display for the life of the `with` block; .display is ":N"."""

    def __init__(self, screen="1280x1024x24"):
        self.screen = screen
        self.proc = None
        self.display = None
        self.errors = tempfile.TemporaryFile()  # the server's own complaints, for failures

    def log(self):
        """What Xvfb printed so far."""
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def __enter__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen, "-nolisten", "tcp"],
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
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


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
