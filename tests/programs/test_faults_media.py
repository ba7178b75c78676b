"""A removable-media fault run: the disc image behind /dev/cd0 is cut short while the CD/DVD read
test is reading it (checksum mode, a 300,000-block disc cut to 200,000 blocks once the first
pass has sized it, before that pass reads past the new end). The pass must end in a read error, the next one must see the smaller disc, and
the run must end cleanly. About 20 seconds.
"""

import os
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from faultfs import FaultFS
from robust import finish, malformed_lines, sandbox, stop_lines, wait_gone
from velk import Sandbox, program, read_log, read_status, texts, wait_for, write_config

pytestmark = pytest.mark.sanitize

BLOCK = 1024
CUT = 200000


def read_position(pid, device="/dev/cd0"):
    """Where the program stands in the open device (its file offset), or None."""
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            if os.readlink(f"/proc/{pid}/fd/{fd}") == device:
                for line in Path(f"/proc/{pid}/fdinfo/{fd}").read_text().splitlines():
                    if line.startswith("pos:"):
                        return int(line.split()[1])
    except OSError:
        pass
    return None


def waits_on_the_daemon(pid):
    """True while the process waits for an answer of a FUSE daemon."""
    try:
        return Path(f"/proc/{pid}/wchan").read_text() == "request_wait_answer"
    except OSError:
        return False


@pytest.fixture(scope="module")
def cut_run():
    base = Path(tempfile.mkdtemp(prefix="velk-media-"))
    image = base / "disc.img"
    subprocess.run([program("slabgen"), str(image), "300"], check=True, capture_output=True,
                   timeout=600)
    # The test directory on faultfs: while its daemon stands stopped, the program waits at its
    # next look at the directory (a log line, the stop file at a checkpoint every 1024 blocks).
    fs = FaultFS(source=base / "src").start()
    d = fs.source / "t"
    d.mkdir()
    write_config(d, "cdrom", mode="Gentle")
    proc = fs.sandbox().place(str(image), "/dev/cd0").popen([program("cdrom"), fs.mounted("t")])
    # Once the first pass has sized the disc, the daemon stops: the program comes to wait on it
    # before its first read or within 1024 blocks of where it reads, and the image is cut there,
    # however far a loaded machine let it get.
    sized = lambda: any("half blocks" in t for t in texts(read_log(d, "cdrom")))
    assert wait_for(lambda: proc.poll() is not None or sized(), 600) and sized(), texts(read_log(d, "cdrom"))
    os.kill(fs.proc.pid, signal.SIGSTOP)
    try:
        # A program that ended meanwhile never comes to wait: say so at once, with its log.
        assert wait_for(lambda: proc.poll() is not None or waits_on_the_daemon(proc.pid), 600) \
            and proc.poll() is None, (proc.poll(), fs.proc.poll(), texts(read_log(d, "cdrom")))
        at = read_position(proc.pid) or 0  # 0: not a block read yet
        os.truncate(image, CUT * BLOCK)
    finally:
        os.kill(fs.proc.pid, signal.SIGCONT)
    # The second pass sizes the smaller disc; the run is hung up if it goes on after it.
    wait_for(lambda: proc.poll() is not None
             or sum("blocks summed" in l.raw for l in read_log(d, "cdrom")) >= 2, 600)
    if proc.poll() is None:
        proc.send_signal(signal.SIGHUP)
    outcome = finish(proc, 300)
    left = wait_gone(fs.mounted("t"))
    yield {"dir": d, "at": at, "outcome": outcome, "left": left, "lines": read_log(d, "cdrom")}
    fs.stop()
    subprocess.run(["rm", "-rf", str(base)])


def test_image_was_cut_while_the_first_pass_read_it(cut_run):
    assert cut_run["at"] is not None and cut_run["at"] < CUT * BLOCK


def test_first_pass_ends_in_a_read_error_at_the_new_end(cut_run):
    t = texts(cut_run["lines"])
    first = t.index(f"Read error on CDROM, block {CUT}")
    assert t[first + 1].startswith(f"{CUT} blocks summed, "), t
    assert t[first + 2] == (f"pass verified {CUT} of 300000 blocks: {CUT} good, 0 unreadable, "
                            f"0 not matching, {300000 - CUT} not read; ended by end of data")


def test_next_pass_sees_the_smaller_disc(cut_run):
    # 200,000 blocks are fewer than a checksum run takes: the next pass ends the run there,
    # before any comparison with the first pass's size.
    t = texts(cut_run["lines"])
    too_small = "Media too small, please use a CD/DVD with at least 300 Mb of data, aborting"
    assert too_small in t and not [x for x in t if "sized smaller than previous" in x], t
    assert t.index(too_small) > t.index(f"Read error on CDROM, block {CUT}")


def test_run_ends_cleanly(cut_run):
    assert cut_run["outcome"] is not None and cut_run["outcome"][0] == 0, cut_run["outcome"]
    assert cut_run["left"] == []
    assert read_status(cut_run["dir"], "cdrom")["running"] == "Stopped"
    assert stop_lines(cut_run["lines"]) == {0: 1}
    assert malformed_lines(cut_run["dir"], "cdrom") == []
