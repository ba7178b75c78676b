"""The burn-and-verify tests (cdrw, dvdrw) run as a technician runs them: from a folder holding
res/velk.config, with a disc image behind /dev/cd0 and a stand-in burner at /usr/bin/cdrecord
inside a private mount namespace (or the machine's own recording tool, which finds no drive).

All runs start at once in one module fixture; the module takes about as long as its slowest
run (the DVD burn, some 20 seconds).
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

import optical
import velk

FAILED = "Burn failed, check media and device"
WITH_ERRORS = "Format complete with errors"


class Burn:
    def __init__(self, name, program="cdrw", config=("config:cddevice:0,0,0",), env=None,
                 fake=True, burner_missing=False, existing_tmp=None):
        self.name = name
        self.program = program
        self.config = list(config)
        self.env = dict(env or {})
        self.fake = fake
        self.burner_missing = burner_missing
        self.existing_tmp = existing_tmp  # "symlink" or "file" at the temporary file's name

    def go(self, root):
        self.dir = Path(root, self.name)
        (self.dir / "res").mkdir(parents=True)
        self.config = [line.replace("{dir}", str(self.dir)) for line in self.config]
        if self.config != ["none"]:
            lines = ["config:runtime:1 min", "test:cdrom:Gentle"] + self.config
            (self.dir / "res" / "velk.config").write_text("".join(l + "\n" for l in lines))
        self.disc = self.dir / "disc.img"
        self.disc.write_bytes(b"")
        self.victim = self.dir / "victim"
        self.victim.write_text("keep me\n")
        box = optical.burner_sandbox(self.disc, fake=self.fake and not self.burner_missing)
        if self.burner_missing:
            box.remove("/usr/bin/cdrecord")
        env = dict(os.environ, FAKE_CDRECORD_CALLS=str(self.dir / "calls"), **self.env)
        proc = box.popen([velk.program(self.program)], cwd=self.dir, env=env,
                         stderr=subprocess.DEVNULL, errors="replace")
        self.stamps, self.tmp = [], None
        try:
            for raw in proc.stdout:
                self.stamps.append((time.monotonic(), raw.rstrip("\n")))
                if len(self.stamps) == 1 and self.existing_tmp:
                    pid = int(raw.split(":")[1])
                    self.tmp = Path(f"/tmp/{self.program}{pid}")
                    if self.existing_tmp == "symlink":
                        self.tmp.symlink_to(self.victim)
                    else:
                        self.tmp.write_text("keep me too\n")
            self.end = time.monotonic()
            self.status = proc.wait(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            shutil.rmtree(box.tmp, ignore_errors=True)
        self.lines = [line for _, line in self.stamps]
        assert self.lines and self.lines[0].startswith("pid:"), f"{self.name}: no output"
        self.pid = int(self.lines[0].split(":")[1])
        calls = self.dir / "calls"
        self.calls = [json.loads(l) for l in calls.read_text().splitlines()] if calls.exists() else []

    def at(self, text):
        return next(t for t, line in self.stamps if line == text)


def progress(last):
    return [f"{p:3d} percent complete" for p in range(last + 1)]


def written(blocks):
    return re.compile(rf"{blocks} blocks written, \d+ seconds, \d+\.\d\d Mb/sec")


def summed(blocks):
    return re.compile(rf"{blocks} blocks summed, \d+ seconds, \d+\.\d\d Mb/sec")


LATENCY = re.compile(r"read latency: p50 \d+\.\d{3} ms, p99 \d+\.\d{3} ms, "
                     r"slowest \d+\.\d{3} ms at block \d+")


def verified(of, good, bad=0, ended="end of medium"):
    """The coverage line of the read-back and the latency line after it."""
    return [f"pass verified {good + bad} of {of} blocks: {good} good, 0 unreadable, {bad} not "
            f"matching, {of - good - bad} not read; ended by {ended}", LATENCY]


def matches(lines, expected):
    """Lines against a list of texts and compiled patterns."""
    assert len(lines) == len(expected), lines
    for line, want in zip(lines, expected):
        if isinstance(want, re.Pattern):
            assert want.fullmatch(line), (line, want.pattern)
        else:
            assert line == want


@pytest.fixture(scope="module")
def burns():
    root = Path(tempfile.mkdtemp(prefix="velk-burn-"))
    all_burns = {}
    try:
        all_burns = {
            b.name: b
            for b in [
                Burn("good"),
                Burn("bad_block", env={"FAKE_CDRECORD_BAD_BLOCK": "299999"}),
                Burn("status", env={"FAKE_CDRECORD_MODE": "fail"}),
                Burn("early", env={"FAKE_CDRECORD_MODE": "early", "FAKE_CDRECORD_BYTES": "100000"}),
                Burn("short_disc", env={"FAKE_CDRECORD_SIZE": "600000"}),
                Burn("dev_injection", config=["config:cddevice:0,0,0;touch {dir}/pwned"],
                     env={"FAKE_CDRECORD_MODE": "no-drive"}),
                Burn("dev_auto", config=["config:cddevice:auto"],
                     env={"FAKE_CDRECORD_MODE": "no-drive"}),
                Burn("dev_unset", config=[], env={"FAKE_CDRECORD_MODE": "no-drive"}),
                Burn("missing", burner_missing=True),
                Burn("no_config", config=["none"]),
                Burn("tmp_symlink", existing_tmp="symlink"),
                Burn("tmp_file", program="dvdrw", existing_tmp="file"),
                Burn("wodim", fake=False),
                # The disc holds the pattern up to block 2,100,000, past the 2 GiB mark (block
                # 2,097,152), and zeros behind it.
                Burn("dvd", program="dvdrw", env={"FAKE_CDRECORD_KEEP": "2100000"}),
            ]
        }
        if not Path("/usr/bin/wodim").exists():
            del all_burns["wodim"]
        reference = optical.slabgen(root / "cd.img", "cd")
        threads = [threading.Thread(target=b.go, args=(root,)) for b in all_burns.values()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for b in all_burns.values():
            b.reference = reference
        yield all_burns
    finally:
        for b in all_burns.values():
            if getattr(b, "tmp", None) is not None and (b.tmp.is_symlink() or b.tmp.exists()):
                b.tmp.unlink()
        shutil.rmtree(root, ignore_errors=True)


def test_good_cd_burn_verifies_and_leaves_the_pattern_on_the_disc(burns):
    b = burns["good"]
    assert b.status == 0
    matches(
        b.lines,
        [f"pid:{b.pid}", "Blanking CD", "Burning CD"]
        + progress(100)
        + ["Finalization in Progress", written(649000), "Summing CD"]
        + progress(100)
        + [summed(649000)] + verified(649000, 649000) + ["Format complete"],
    )
    assert subprocess.run(["cmp", "-s", str(b.disc), str(b.reference)]).returncode == 0
    assert [c["args"] for c in b.calls] == [
        ["-blank=fast", "-force", "-dev=0,0,0"],
        ["speed=8", "-dev=0,0,0", "-"],
    ]
    # The burner wrote into the temporary file in a private folder of an unpredictable name,
    # both gone afterwards.
    out = b.calls[1]["stdout"]
    assert re.fullmatch(rf"/tmp/cdrw{b.pid}\.[A-Za-z0-9]{{6}}/burner\.out", out), out
    assert not Path(out).parent.exists()
    # The pause between the burn and the read-back.
    assert b.at("Summing CD") - b.at(b.lines[b.lines.index("Finalization in Progress") + 1]) >= 3.9


def test_bad_block_stops_the_verify_with_its_dump(burns):
    b = burns["bad_block"]
    assert b.status == 1
    after = b.lines[b.lines.index("Summing CD") + 1 :]
    bad = bytearray(optical.makeblock(299999))
    bad[0] ^= 0x20
    dump = bad.decode().split("\n")[:-1]
    matches(
        after,
        progress(46)
        + ["ERROR: Block 299999 not match", "here is bad block 299999:"]
        + dump
        + ["end of bad block 299999", "bad block 299999: 1 bytes differ at 0x000: 10 for 30",
           summed(299999)]
        + verified(649000, 299999, 1, "error maximum") + [WITH_ERRORS],
    )


@pytest.mark.parametrize(
    "name, burner_says, last_progress",
    [
        ("status", "cdrecord: fixating failed: medium error", 100),
        ("early", "cdrecord: Input/output error. write_g1: scsi sendcmd: no error", 0),
    ],
)
def test_failed_burn_shows_the_burner_output(burns, name, burner_says, last_progress):
    b = burns[name]
    assert b.status == 1
    burning = b.lines.index("Burning CD")
    shown = b.lines[burning + 1 :]
    expected = progress(last_progress)
    if last_progress == 100:
        expected.append("Finalization in Progress")
    assert shown[: len(expected)] == expected
    output = shown[len(expected) : -2]
    assert output[0] == "Starting to write CD/DVD at speed 8 in real TAO mode for single session."
    assert output[-1] == burner_says
    assert shown[-2:] == [FAILED, WITH_ERRORS]
    # No verify, but the pause all the same.
    assert "Summing CD" not in b.lines
    assert b.end - b.at(FAILED) >= 3.9


@pytest.mark.parametrize(
    "name, option",
    [("dev_injection", ["-dev=0,0,0;touch {dir}/pwned"]), ("dev_auto", []), ("dev_unset", ["-dev="])],
)
def test_device_option_reaches_the_burner_as_one_argument(burns, name, option):
    b = burns[name]
    option = [o.replace("{dir}", str(b.dir)) for o in option]
    assert [c["args"] for c in b.calls] == [
        ["-blank=fast", "-force"] + option,
        ["speed=8"] + option + ["-"],
    ]
    assert not (b.dir / "pwned").exists()
    # A burner that finds no drive takes nothing: the short write is a failed burn.
    assert b.lines[-3:] == [
        "cdrecord: No such file or directory. Cannot open SCSI driver!", FAILED, WITH_ERRORS]
    assert b.status == 1


@pytest.mark.parametrize(
    "name, messages",
    [("missing", ["cdrecord missing, please make sure it is installed"]),
     ("no_config", ["Unable to read config file",
                    "Unable to open res/velk.config: No such file or directory"])],
)
def test_nothing_is_burned_without_burner_or_config(burns, name, messages):
    b = burns[name]
    assert b.lines == [f"pid:{b.pid}", *messages]
    assert b.status == 1
    assert b.calls == []


@pytest.mark.parametrize("name, medium", [("tmp_symlink", "CD"), ("tmp_file", "DVD")])
def test_a_name_planted_at_the_old_temporary_name_is_left_alone_and_stops_nothing(burns, name, medium):
    b = burns[name]
    assert b.lines[:3] == [f"pid:{b.pid}", f"Blanking {medium}", f"Burning {medium}"]
    assert b.lines[-1] == "Format complete" and b.status == 0
    assert b.victim.read_text() == "keep me\n"
    assert not b.calls[1]["stdout"].startswith(f"{b.tmp}/")
    if name == "tmp_file":
        assert b.tmp.read_text() == "keep me too\n"
    else:
        assert b.tmp.is_symlink()


def test_disc_shorter_than_the_pattern(burns):
    b = burns["short_disc"]
    assert written(649000).fullmatch(b.lines[-3])
    assert b.lines[-2:] == ["Device not correct size, bad media, aborting", WITH_ERRORS]
    assert b.status == 1


def test_real_recording_tool_without_a_drive_is_a_failed_burn(burns):
    if "wodim" not in burns:
        pytest.skip("the recording tool is not installed")
    b = burns["wodim"]
    assert b.status == 1
    assert b.lines[-2:] == [FAILED, WITH_ERRORS]
    shown = b.lines[b.lines.index("Burning CD") + 1 : -2]
    assert any("wodim" in line for line in shown)
    assert "Summing CD" not in b.lines


def test_dvd_burn_is_sized_and_read_beyond_two_gibibytes(burns):
    b = burns["dvd"]
    assert b.status == 1
    matches(
        b.lines,
        [f"pid:{b.pid}", "Blanking DVD", "Burning DVD"]
        + progress(100)
        + ["Finalization in Progress", written(4500000), "Summing DVD"]
        + progress(46)
        + ["ERROR: Block 2100000 not match", "here is bad block 2100000:",
           "end of bad block 2100000",
           re.compile(r"bad block 2100000: 1024 bytes differ at 0x000-0x3ff: 00 00 .*"),
           summed(2100000)]
        + verified(4500000, 2100000, 1, "error maximum") + [WITH_ERRORS],
    )
    assert re.fullmatch(rf"/tmp/dvdrw{b.pid}\.[A-Za-z0-9]{{6}}/burner\.out", b.calls[1]["stdout"])
