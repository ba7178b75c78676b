"""The floppy test run as the harness runs it: a diskette image bound at the raw and block device
paths inside a private /dev, a config in the test directory, a stop file to end the run.

Every run is started at once by the module fixture and driven in its own thread, so the whole
file takes about as long as its slowest run (some 15 seconds).
"""

import re
import shutil
import time
from pathlib import Path

import pytest

import velk
from removable import FLOPPY_BYTES, finished, pattern_bytes, run_side_by_side, sparse_image

RAW = "/dev/rfd0135ds18"
BLOCKDEV = "/dev/fd0135ds18"


def iterations(lines):
    """{iteration number: the texts logged between its Starting and Complete lines}."""
    out, current = {}, None
    for text in velk.texts(lines):
        if text.startswith("Iteration ") and text.endswith(": Starting"):
            current = int(text.split()[1].rstrip(":"))
            out[current] = []
        elif text.startswith("Iteration ") and text.endswith(": Complete"):
            current = None
        elif current is not None:
            out[current].append(text)
    return out


class Run:
    """One floppy run: its sandbox, test directory, and what it left behind."""

    def __init__(self, root, name, mode="Hard", extra=(), runtime="1 min"):
        self.dir = Path(root, name)
        self.dir.mkdir()
        self.box = velk.Sandbox()
        velk.write_config(self.dir, "floppy", mode=mode, extra=extra, runtime=runtime)
        self.stop_after = None  # log text after which the stop file is made
        self.stop_first = False
        self.stop_to_exit = None

    def image(self, name, content=None, size=None):
        path = self.dir / name
        if content is not None:
            path.write_bytes(content)
        else:
            sparse_image(path, size or FLOPPY_BYTES)
        return path

    def drive(self):
        if self.stop_first:
            (self.dir / "stop").touch()
        proc = velk.start_program("floppy", self.dir, sandbox=self.box)
        try:
            if self.stop_after is not None:
                seen = lambda: self.stop_after in velk.texts(velk.read_log(self.dir, "floppy"))
                assert velk.wait_for(lambda: seen() or proc.poll() is not None, 600) and seen(), \
                    velk.texts(velk.read_log(self.dir, "floppy"))
                stopped = time.monotonic()
                (self.dir / "stop").touch()
                proc.wait(timeout=600)
                self.stop_to_exit = time.monotonic() - stopped
            else:
                proc.wait(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
        self.returncode = proc.returncode
        self.stderr = proc.stderr.read()
        self.lines = velk.read_log(self.dir, "floppy")
        self.texts = velk.texts(self.lines)
        self.iterations = iterations(self.lines)
        self.status = velk.read_status(self.dir, "floppy")
        return self


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    root = tmp_path_factory.mktemp("floppy")
    runs = {}

    # A good diskette, hard mode: written and verified, then verified again.
    r = runs["good"] = Run(root, "good")
    r.disk = r.image("disk.img")
    r.box.place(r.disk, RAW).place(r.disk, BLOCKDEV)
    r.stop_after = "Iteration 2: Complete"

    # A stop file from the start: one track written, block 0 verified.
    r = runs["stop_first"] = Run(root, "stop_first")
    r.disk = r.image("disk.img")
    r.box.place(r.disk, RAW).place(r.disk, BLOCKDEV)
    r.stop_first = True

    # The block device reads back a short diskette holding one damaged block.
    r = runs["short"] = Run(root, "short")
    r.disk = r.image("written.img")
    damaged = bytearray(pattern_bytes(1000))
    damaged[500 * 1024 + 100 : 500 * 1024 + 104] = b"XXXX"
    r.damaged = bytes(damaged[500 * 1024 : 501 * 1024])
    r.box.place(r.disk, RAW).place(r.image("short.img", bytes(damaged)), BLOCKDEV)
    r.stop_after = "Iteration 1: Complete"

    # A diskette that takes only 1 MB: the write fails part-way and goes on to the last track;
    # the verify passes judge what is there.
    r = runs["full"] = Run(root, "full")
    media = str(r.box.tmp / "media")
    r.box.tmpfs(media, "1m").shell(f"truncate -s {FLOPPY_BYTES} {media}/disk.img")
    r.box.place(f"{media}/disk.img", RAW).place(f"{media}/disk.img", BLOCKDEV)
    r.stop_after = "Iteration 2: Complete"

    # No drive at all.
    r = runs["missing"] = Run(root, "missing")
    r.box.remove(RAW).remove(BLOCKDEV)
    r.stop_after = "Iteration 2: Complete"

    # Gentle mode: the stop file comes as the second iteration starts, so its rest before the
    # second verify meets it at its first checkpoint. The run time is longer than that rest: only
    # the stop file can end the run before the rest is over.
    r = runs["gentle"] = Run(root, "gentle", mode="Gentle", runtime="15 min")
    r.disk = r.image("disk.img")
    r.box.place(r.disk, RAW).place(r.disk, BLOCKDEV)
    r.stop_after = "Iteration 2: Starting"

    run_side_by_side(runs)
    yield runs
    for r in runs.values():
        shutil.rmtree(r.box.tmp, ignore_errors=True)


def test_good_diskette_is_written_once_then_only_verified(runs):
    r = finished(runs, "good")
    assert r.returncode == 0, r.stderr
    it = r.iterations
    assert it[1][0] == "Writing Floppy"
    assert it[1][1].startswith("1440 blocks written, ") and it[1][1].endswith(" Kb/sec")
    assert it[1][2].startswith("write latency: ")
    assert len(it[1]) == 7 and it[1][3] == "Summing Floppy"
    assert it[1][4].startswith("1440 blocks summed, ") and it[1][4].endswith(" Kb/sec")
    verified = ("pass verified 1440 of 1440 blocks: 1440 good, 0 unreadable, 0 not matching, "
                "0 not read; ended by end of medium")
    assert it[1][5] == verified and it[1][6].startswith("read latency: ")
    assert it[2][0] == "Summing Floppy" and it[2][1].startswith("1440 blocks summed, ")
    assert it[2][2:3] == [verified] and len(it[2]) == 4
    assert not [t for t in r.texts if "ERROR" in t]
    assert r.status["errors"] == "0"
    # The diskette holds the pattern of file 0, block for block.
    assert r.disk.read_bytes() == pattern_bytes(1440)


def test_summary_rate_is_kilobytes_per_second(runs):
    # The rate comes from the pass's monotonic time, the seconds shown are whole seconds of the
    # clock: the time behind the rate lies within a second of them, and is never taken as 0.
    figures = [t for t in finished(runs, "good").texts
               if " blocks written, " in t or " blocks summed, " in t]
    assert len(figures) >= 3, figures  # written and summed, then summed again
    for line in figures:
        blocks, seconds, rate = line.split(", ")
        count, secs = int(blocks.split()[0]), int(seconds.split()[0])
        assert rate.endswith(" Kb/sec")
        kb = float(rate.split()[0])
        assert kb > 0 and kb + 0.01 >= count / (secs + 1), line
        if secs >= 2:
            assert kb - 0.01 <= count / (secs - 1), line


def test_stop_file_from_the_start_writes_one_call_and_sums_one_block(runs):
    # One write of four tracks (nine pages: the least the pass writes in a call) before the stop.
    r = finished(runs, "stop_first")
    assert r.returncode == 0
    assert list(r.iterations) == [1]
    body = r.iterations[1]
    assert body[0] == "Writing Floppy"
    assert body[1].startswith("36 blocks written, ")
    assert body[3] == "Summing Floppy"
    assert body[4].startswith("1 blocks summed, ")
    assert body[5].endswith(" 1439 not read; ended by stop")
    assert r.texts[-1] == "Stopping test abnormally, 0 errors"
    assert r.disk.read_bytes() == pattern_bytes(36)


def test_short_diskette_ends_verify_with_read_error_after_the_damaged_block(runs):
    r = finished(runs, "short")
    body = r.iterations[1]
    assert body[:2] == ["Writing Floppy", body[1]] and body[1].startswith("1440 blocks written")
    assert "ERROR: Block 500 not match" in body
    assert "Read error on floppy, block 1000" in body
    summed = [t for t in body if "blocks summed" in t]
    assert len(summed) == 1 and summed[0].startswith("1000 blocks summed, ")
    assert body[-1] == "ERROR: errors ocurred, see above"
    # The dump is the block as read, between its two lines.
    raws = [l.raw for l in r.lines]
    start = raws.index(next(l.raw for l in r.lines if l.text == "here is bad block 500:"))
    end = raws.index(next(l.raw for l in r.lines if l.text == "end of bad block 500"))
    assert "\n".join(raws[start + 1 : end]) + "\n" == r.damaged.decode()
    assert int(r.status["errors"]) >= 2


def test_write_error_goes_on_and_the_verify_judges_what_was_written(runs):
    r = finished(runs, "full")
    first, second = r.iterations[1], r.iterations[2]
    assert first[:2] == ["Writing Floppy", "Write error on floppy, possible bad or missing floppy"]
    # The track that met the full medium was taken only in part: no reason from the system. The
    # tracks after it fail too: one line for all of them, to the last block.
    reason = re.fullmatch(r"reason: (only \d+ of 9216 bytes written)", first[2])
    assert reason, first[2]
    extent = re.fullmatch(r"ERROR: write error on blocks (\d+)-1439 \((\d+) blocks\): (.*)",
                          first[3])
    assert extent and extent[3] == reason[1], first[3]
    failed = int(extent[1])
    assert 0 < failed < 1440 and failed % 9 == 0 and int(extent[2]) == 1440 - failed
    written = int(first[4].split()[0])
    assert first[4].endswith(" Kb/sec") and written == failed
    # The verify pass reads what is there, and meets the end of the medium early: every block
    # it could read is the pattern (the part of the track that was taken included).
    assert first[6] == "Summing Floppy"
    end = int(first[7].rsplit(" ", 1)[1])
    assert first[7] == f"Read error on floppy, block {end}" and failed <= end < 1440
    verified = (f"pass verified {end} of 1440 blocks: {end} good, 0 unreadable, 0 not matching, "
                f"{1440 - end} not read; ended by end of data")
    assert first[9] == verified
    assert first[-1] == "ERROR: errors ocurred, see above"
    assert second[:2] == ["Summing Floppy", f"Read error on floppy, block {end}"]
    assert verified in second and second[-1] == "ERROR: errors ocurred, see above"


def test_missing_drive_is_reported_and_no_device_file_is_made(runs):
    r = finished(runs, "missing")
    assert r.iterations[1] == [
        "Writing Floppy",
        f"Unable to create {RAW}",
        "reason: No such file or directory",
        "ERROR: errors ocurred, see above",
    ]
    assert r.iterations[2] == ["Summing Floppy", f"Unable to open {BLOCKDEV}",
                               "reason: No such file or directory",
                               "ERROR: errors ocurred, see above"]
    upper = r.box.tmp / "ov-dev" / "u"
    assert not (upper / "rfd0135ds18").exists()


GENTLE_REST = 90  # seconds of rest before each later verify in gentle mode


def test_gentle_rest_ends_at_the_stop_file(runs):
    r = finished(runs, "gentle")
    assert r.returncode == 0
    assert r.iterations[1][0] == "Writing Floppy" and "Summing Floppy" in r.iterations[1]
    assert r.iterations[2] == []  # no read during the rest, no error
    # In the log's own seconds: the run ended while the rest had most of its time to go.
    started = next(l.elapsed for l in r.lines if l.text == "Iteration 2: Starting")
    assert r.lines[-1].elapsed - started < GENTLE_REST / 2, (r.texts, r.stop_to_exit)
    assert r.texts[-1] == "Stopping test abnormally, 0 errors"
