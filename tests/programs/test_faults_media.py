"""A removable-media fault run: the disc image behind /dev/cd0 is cut short while the CD/DVD read
test is reading it (checksum mode, a 300,000-block disc cut to 200,000 blocks in the middle of
the first pass). The pass must end in a read error, the next one must see the smaller disc, and
the run must end cleanly. About 20 seconds.
"""

import os
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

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


@pytest.fixture(scope="module")
def cut_run():
    base = Path(tempfile.mkdtemp(prefix="velk-media-"))
    image = base / "disc.img"
    subprocess.run([program("slabgen"), str(image), "300"], check=True, capture_output=True,
                   timeout=600)
    d = base / "t"
    d.mkdir()
    write_config(d, "cdrom", mode="Gentle")
    # The reader reads at memory speed: until the cut it shares one processor with this poller
    # and runs only in the idle class there, so it moves only while the poller sleeps between
    # two looks (a millisecond), and is stopped while the image is cut. A loaded machine then
    # slows both alike instead of letting the reader run past the new end unseen.
    own = os.sched_getaffinity(0)
    cpu = min(own)

    def idle_on_cpu():
        os.sched_setaffinity(0, {cpu})
        os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))

    os.sched_setaffinity(0, {cpu})
    try:
        proc = sandbox(base).place(str(image), "/dev/cd0").popen([program("cdrom"), str(d)],
                                                                  preexec_fn=idle_on_cpu)
        # Cut the image once the first pass has read some 30 MB of it, well before its new end.
        at = None
        deadline = time.monotonic() + 600  # only a run that hangs takes this long
        while time.monotonic() < deadline and proc.poll() is None:
            pos = read_position(proc.pid)
            if pos is not None and pos >= 30 << 20:
                os.kill(proc.pid, signal.SIGSTOP)
                at = read_position(proc.pid)
                os.truncate(image, CUT * BLOCK)
                os.sched_setscheduler(proc.pid, os.SCHED_OTHER, os.sched_param(0))
                os.sched_setaffinity(proc.pid, own)
                os.kill(proc.pid, signal.SIGCONT)
                break
            time.sleep(0.001)
    finally:
        os.sched_setaffinity(0, own)
    # The second pass sizes the smaller disc; the run is hung up if it goes on after it.
    wait_for(lambda: proc.poll() is not None
             or sum("blocks summed" in l.raw for l in read_log(d, "cdrom")) >= 2, 600)
    if proc.poll() is None:
        proc.send_signal(signal.SIGHUP)
    outcome = finish(proc, 300)
    left = wait_gone(str(d))
    yield {"dir": d, "at": at, "outcome": outcome, "left": left, "lines": read_log(d, "cdrom")}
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
    assert t.index(too_small) > t.index("Read error on CDROM")


def test_run_ends_cleanly(cut_run):
    assert cut_run["outcome"] is not None and cut_run["outcome"][0] == 0, cut_run["outcome"]
    assert cut_run["left"] == []
    assert read_status(cut_run["dir"], "cdrom")["running"] == "Stopped"
    assert stop_lines(cut_run["lines"]) == {0: 1}
    assert malformed_lines(cut_run["dir"], "cdrom") == []
