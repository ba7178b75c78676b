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

    # A diskette that takes only 1 MB: the write fails part-way; the next iteration verifies
    # what is there all the same and meets the end of it.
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
    assert len(it[1]) == 4 and it[1][2] == "Summing Floppy"
    assert it[1][3].startswith("1440 blocks summed, ") and it[1][3].endswith(" Kb/sec")
    assert it[2][0] == "Summing Floppy" and it[2][1].startswith("1440 blocks summed, ")
    assert len(it[2]) == 2
    assert not [t for t in r.texts if "ERROR" in t]
    assert r.status["errors"] == "0"
    # The diskette holds the pattern of file 0, block for block.
    assert r.disk.read_bytes() == pattern_bytes(1440)


def test_summary_rate_is_kilobytes_per_second(runs):
    summaries = [t for t in finished(runs, "good").texts if " blocks " in t]
    assert len(summaries) == 3, summaries  # written and summed, then summed again
    for line in summaries:
        blocks, seconds, rate = line.split(", ")
        count, secs = int(blocks.split()[0]), int(seconds.split()[0])
        want = 0.0 if secs == 0 else count / secs
        assert rate == f"{want:4.2f} Kb/sec"


def test_stop_file_from_the_start_writes_one_track_and_sums_one_block(runs):
    r = finished(runs, "stop_first")
    assert r.returncode == 0
    assert list(r.iterations) == [1]
    body = r.iterations[1]
    assert body[0] == "Writing Floppy"
    assert body[1].startswith("9 blocks written, ")
    assert body[2] == "Summing Floppy"
    assert body[3].startswith("1 blocks summed, ")
    assert r.texts[-1] == "Stopping test abnormally, 0 errors"
    assert r.disk.read_bytes() == pattern_bytes(9)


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


def test_write_error_skips_verify_and_later_iterations_read_anyway(runs):
    r = finished(runs, "full")
    first, second = r.iterations[1], r.iterations[2]
    assert first[:2] == ["Writing Floppy", "Write error on floppy, possible bad or missing floppy"]
    # The track that met the full medium was taken only in part: no reason from the system.
    assert re.fullmatch(r"reason: only \d+ of 9216 bytes written", first[2]), first[2]
    written = int(first[3].split()[0])
    assert first[3].endswith(" Kb/sec") and 0 < written < 1440 and written % 9 == 0
    assert first[4:] == ["ERROR: errors ocurred, see above"]
    assert second[0] == "Summing Floppy"
    read_error = next(t for t in second if t.startswith("Read error on floppy, block "))
    end = int(read_error.rsplit(" ", 1)[1])
    assert written <= end < 1440
    assert next(t for t in second if "blocks summed" in t).startswith(f"{end} blocks summed, ")
    assert second[-1] == "ERROR: errors ocurred, see above"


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
