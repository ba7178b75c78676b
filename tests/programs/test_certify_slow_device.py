"""A stick that stops answering. Its image is served by the fault-injecting FUSE file system and
attached to a loop device, which certify hands to the real penstick. Once penstick reads it, the
daemon is stopped (SIGSTOP): every read of the stick then waits in the kernel (state D) and makes
no I/O progress. certify says the device has not answered and fails the test; once the daemon goes
on, the reads come back and the hang-up ends penstick.
"""

import json
import os
import re
import signal
import subprocess
import threading

import velk
from certify_runs import certify_command
from fake_sysfs import Loop
from faultfs import FaultFS
from removable import write_pattern_image

BLOCKS = 65536  # 64 MiB


class Lines:
    """A process's standard output, line by line as it comes, and the first line holding `text`."""

    def __init__(self, proc, text):
        self.lines, self.text, self.seen = [], text, threading.Event()
        self.thread = threading.Thread(target=self._read, args=(proc,), daemon=True)
        self.thread.start()

    def _read(self, proc):
        for line in proc.stdout:
            self.lines.append(line)
            if self.text in line:
                self.seen.set()
        self.seen.set()  # the end: nothing more will come


def test_a_device_that_does_not_answer_fails_the_test(tmp_path):
    fs = FaultFS(options=["-s", "-o", "direct_io"])
    write_pattern_image(fs.source / "stick.img", BLOCKS)
    fs.start()
    loop = Loop(fs.mounted("stick.img"), namespace_of=fs.proc.pid)
    proc = None
    try:
        proc = subprocess.Popen(
            certify_command("--time", "1 min", "--stall", "5", "--usbdevice", loop.node, "--dir",
                            tmp_path / "t", "--json", tmp_path / "r.json", "penstick"),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)
        out = Lines(proc, "penstick: HUNG: ")
        velk.wait_for_log(tmp_path / "t", "penstick", "Iteration 1: Starting")
        os.kill(fs.proc.pid, signal.SIGSTOP)
        assert out.seen.wait(120), "".join(out.lines)
        # Seen from outside: penstick waits in the kernel on a request the stick has not answered.
        pid = int(velk.read_status(tmp_path / "t", "penstick")["pid"])
        assert open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "D"
        name = os.path.basename(loop.node)
        assert sum(map(int, open(f"/sys/block/{name}/inflight").read().split())) > 0
        os.kill(fs.proc.pid, signal.SIGCONT)
        proc.wait(timeout=120)
        out.thread.join(10)
        text = "".join(out.lines)
        assert proc.returncode == 1, text
        assert re.search(r"penstick: HUNG: the device has not answered for \d+ s; hanging it up", text)
        test = json.loads((tmp_path / "r.json").read_text())["tests"][0]
        assert test["verdict"] == "FAIL"
        assert re.fullmatch(r"hung: the device has not answered for \d+ s", test["how_stopped"])
        # The stop lands in the sizing or the first pass (nothing verified yet, as a rule), or, on a
        # slow machine, in a later pass.
        assert re.fullmatch(r"penstick: FAIL: (nothing of the medium was verified in \d+:\d\d "
                            r"\(\d+ blocks read, no pass ended\); )?hung: the device has not "
                            r"answered for \d+ s", test["why"]), test["why"]
    finally:
        os.kill(fs.proc.pid, signal.SIGCONT)
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        loop.detach()
        fs.stop()
