"""The CD/DVD read test run as a technician runs it: a disc image behind /dev/cd0 inside a
private mount namespace, a test directory with its config, real signals.

Every run is started at once in one module fixture; each follows a small script (wait for the
n-th pass to end, change the disc, ...) and is hung up when its script is done, so the whole
module takes about as long as its slowest run (some 15 seconds).
"""

import re
import shutil
import signal
import tempfile
import threading
from pathlib import Path

import pytest

import optical
import velk
from optical import BLOCK

SUMMED = "blocks summed"
DATA_LIMIT = ["prlimit", f"--data={4 << 20}"]


def sanitized():
    """True when the build carries the address sanitizer, which a data limit would starve."""
    return b"__asan_init" in Path(velk.program("cdrom")).read_bytes()


class Run:
    """One cdrom run: the disc image, the config lines, and what to do after each pass."""

    def __init__(self, name, disc, extra=(), steps=(), passes=1, hang_up=True, wrapper=()):
        self.name = name
        self.wrapper = list(wrapper)  # a command the program runs under (limits)
        self.disc = disc  # None: no /dev/cd0 at all
        self.extra = list(extra)
        self.steps = dict(steps)  # pass number -> function run once that pass has ended
        self.passes = passes  # passes to wait for before the hang-up
        self.hang_up = hang_up  # False: the program ends by itself
        self.notes = {}

    def go(self, root):
        self.dir = Path(root, self.name)
        self.dir.mkdir()
        # A run the test hangs up gets time to spare: on a loaded machine a pass of a DVD image
        # can take most of a minute, and the run time must not cut the pass the test waits for.
        velk.write_config(self.dir, "cdrom", mode="Hard", extra=self.extra,
                          runtime="5 min" if self.hang_up else "1 min")
        box = velk.Sandbox()
        if self.disc is None:
            box.remove("/dev/cd0")
        else:
            box.place(str(self.disc), "/dev/cd0")
        proc = box.popen(self.wrapper + [velk.program("cdrom"), str(self.dir)])
        try:
            for n in range(1, self.passes + 1):
                assert velk.wait_for_log(self.dir, "cdrom", SUMMED, timeout=600, count=n)
                if n in self.steps:
                    self.notes[n] = self.steps[n](self)
            if self.hang_up:
                proc.send_signal(signal.SIGHUP)
            self.out, self.err = proc.communicate(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            shutil.rmtree(box.tmp, ignore_errors=True)
        self.status = proc.returncode
        self.lines = velk.read_log(self.dir, "cdrom")
        self.texts = velk.texts(self.lines)

    def passes_texts(self):
        """The message texts of each pass, from its sizing to its summary line."""
        out, current = [], None
        for t in self.texts:
            if t.startswith("Sizing "):
                current = []
                out.append(current)
            if current is not None:
                current.append(t)
            if SUMMED in t:
                current = None
        return out


def change_byte(block):
    def step(run):
        original = optical.makeblock(block) if run.disc_pattern else None
        with open(run.disc, "rb") as f:
            f.seek(block * BLOCK)
            before = f.read(BLOCK)
        after = optical.poke(run.disc, block)
        return {"before": before, "after": after, "original": original}

    return step


def grow(blocks):
    def step(run):
        optical.resize(run.disc, blocks)

    return step


def then(*steps):
    def step(run):
        return [s(run) for s in steps]

    return step


@pytest.fixture(scope="module")
def runs():
    root = Path(tempfile.mkdtemp(prefix="velk-cdrom-"))
    try:
        img = root / "img"
        img.mkdir()
        cd = optical.slabgen(img / "cd.img", "cd")
        sums = optical.slabgen(img / "sums.img", 300)
        larger = optical.slabgen(img / "larger.img", 300)
        smaller = optical.slabgen(img / "smaller.img", 310)
        # Beyond the 2 GiB mark (block 2,097,152) sits patterned data; the rest is a hole.
        far = optical.sparse(img / "far.img", 2200000, patterned=range(2150000, 2150010))
        all_runs = {
            r.name: r
            for r in [
                Run("pattern_cd", cd, ["config:cdpattern:1"], {1: change_byte(400000)}, 2),
                Run("pattern_500000", optical.sparse(img / "500000.img", 500000),
                    ["config:cdpattern:1"], passes=0, hang_up=False),
                Run("pattern_299999", optical.sparse(img / "299999a.img", 299999),
                    ["config:cdpattern:1"], passes=0, hang_up=False),
                Run("sums_299999", optical.sparse(img / "299999b.img", 299999), passes=0,
                    hang_up=False),
                Run("no_disc", None, passes=0, hang_up=False),
                Run("pattern_dvd", optical.sparse(img / "dvd.img", 4700000),
                    ["config:cdpattern:1", "config:errormax:1"], passes=0, hang_up=False),
                Run("sums", sums, [], {1: change_byte(123456)}, 2),
                # Pass 2 sees 350,000 blocks and records the new ones; pass 3 must find a byte
                # changed among them.
                Run("larger", larger, [], {1: grow(350000), 2: change_byte(340000)}, 3),
                Run("smaller", smaller, [], {1: grow(305000)}, 2),
                Run("far", far, [], {1: change_byte(2150005)}, 2),
                # 4 MB of data space: room for the program and the 300,000-block table of a
                # CD, not for the 4,700,000-block table of a DVD.
                Run("table_first", optical.sparse(img / "table1.img", 4700000), passes=0,
                    hang_up=False, wrapper=DATA_LIMIT),
                Run("table_grow", optical.sparse(img / "table2.img", 300000),
                    steps={1: grow(4700000)}, passes=1, wrapper=DATA_LIMIT, hang_up=False),
            ]
        }
        if sanitized():
            del all_runs["table_first"], all_runs["table_grow"]
        for r in all_runs.values():
            r.disc_pattern = r.name != "far"
        threads = [threading.Thread(target=r.go, args=(root,)) for r in all_runs.values()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        yield all_runs
    finally:
        shutil.rmtree(root, ignore_errors=True)


def assert_aborted(run, errors=1):
    assert run.status == 0
    assert run.texts[-2:] == ["ERROR: Abort received", f"Stopping test abnormally, {errors} errors"]
    assert velk.read_status(run.dir, "cdrom")["running"] == "Stopped"


def test_pattern_cd_passes_with_649000_blocks_and_finds_a_changed_byte(runs):
    run = runs["pattern_cd"]
    first, second = run.passes_texts()[:2]
    assert first[:4] == [
        "Sizing /dev/cd0",
        "base 10 size is 1298000 half blocks, 649000 k, 649 Mb   0.65 Gb",
        "base 16 size is 1298000 half blocks, 649000 k, 633 Mb   0.63 Gb",
        "detected test pattern CD 649 Mb",
    ]
    assert first[4] == "Summing CD/DVD"
    assert first[5].startswith("649000 blocks summed, ") and first[5].endswith(" Mb/sec")
    assert len(first) == 6
    # Pass 2: the changed block is found and shown as read.
    assert "ERROR Block 400000 not match" in second
    assert second[-1].startswith("649000 blocks summed, ")
    changed = run.notes[1]["after"]
    assert "\n".join(optical.dump_after(run.lines, 400000)) + "\n" == changed.decode()
    assert "ERROR: errors ocurred, see above" in run.texts
    assert_aborted(run, errors=2)


@pytest.mark.parametrize(
    "name, message",
    [
        ("pattern_500000", "CD size not right for test pattern CD, got 500000 blocks"),
        ("pattern_299999",
         "Media too small, please use a CD/DVD with at least 300 Mb of data, aborting"),
        ("sums_299999",
         "Media too small, please use a CD/DVD with at least 300 Mb of data, aborting"),
        ("no_disc", "Media too small, please use a CD/DVD with at least 300 Mb of data, aborting"),
    ],
)
def test_unusable_media_abort_the_run(runs, name, message):
    run = runs[name]
    assert message in run.texts
    after = run.texts[run.texts.index(message) + 1 :]
    assert after == ["ERROR: Abort received", "Stopping test abnormally, 1 errors"]
    assert "Summing CD/DVD" not in run.texts
    assert_aborted(run)
    if name == "no_disc":
        assert run.texts[run.texts.index("Sizing /dev/cd0") + 1] == "Unable to open /dev/cd0"


def test_pattern_dvd_is_cut_to_4500000_blocks(runs):
    run = runs["pattern_dvd"]
    texts = run.texts
    assert "base 10 size is 9400000 half blocks, 4700000 k, 4700 Mb   4.70 Gb" in texts
    assert "detected test pattern DVD 4.5 Gb" in texts
    # The image holds zeros: block 0 mismatches, the dump shows nothing, and the error
    # maximum of 1 ends the pass and the run.
    i = texts.index("ERROR Block 0 not match")
    assert texts[i + 1 : i + 3] == ["here is bad block 0:", "end of bad block 0"]
    # The change the empty dump cannot show, named byte by byte.
    assert texts[i + 3].startswith("bad block 0: 1024 bytes differ at 0x000-0x3ff: 00 00 00 00 "
                                   "00 00 00 00 ... for 30 30 30 62 30 30 30 30 ...")
    assert texts[i + 4] == "Maximum # of errors exceeded, aborting"
    assert re.fullmatch(r"1 blocks summed, [01] seconds, \d+\.\d\d Mb/sec", texts[i + 5])
    assert texts[i + 6] == ("pass verified 1 of 4500000 blocks: 0 good, 0 unreadable, 1 not "
                            "matching, 4499999 not read; ended by error maximum")
    assert texts[-1] == "Stopping test normally, 1 errors"
    assert run.status == 0


def test_checksum_mode_records_then_judges(runs):
    run = runs["sums"]
    first, second = run.passes_texts()[:2]
    assert len(first) == 5 and first[3] == "Summing CD/DVD"
    assert first[4].startswith("300000 blocks summed")
    assert not any("not match" in t for t in first)
    note = run.notes[1]
    expected, obtained = optical.sumr(note["before"]), optical.sumr(note["after"])
    assert expected != obtained
    assert second[second.index("Summing CD/DVD") + 1 :] == [
        f"ERROR: Block 123456 not match, sum expected {expected} sum obtained: {obtained}",
        "here is bad block 123456:",
        "end of bad block 123456",
        second[-1],
    ]
    assert second[-1].startswith("300000 blocks summed")
    assert "\n".join(optical.dump_after(run.lines, 123456)) + "\n" == note["after"].decode()
    assert run.texts.count("ERROR: errors ocurred, see above") == 1
    assert_aborted(run, errors=2)


def test_larger_disc_is_adopted_and_its_new_blocks_recorded(runs):
    run = runs["larger"]
    first, second, third = run.passes_texts()[:3]
    larger = "ERROR: CD/DVD sized larger than previous, check the media, using larger size"
    assert larger not in first
    assert larger in second
    assert second[-1].startswith("350000 blocks summed")
    assert not any("not match" in t for t in second)
    # The blocks beyond the old size were recorded in pass 2, so pass 3 judges them.
    assert any(t.startswith("ERROR: Block 340000 not match, sum expected 0 sum obtained: ")
               for t in third)
    assert third[-1].startswith("350000 blocks summed")
    assert run.texts.count(larger) == 1
    assert_aborted(run, errors=3)


def test_smaller_disc_is_ignored_and_its_end_is_a_read_error(runs):
    run = runs["smaller"]
    second = run.passes_texts()[1]
    assert "ERROR: CD/DVD sized smaller than previous, check the media, ignoring smaller size" in second
    assert second[-2:] == ["Read error on CDROM, block 305000", second[-1]]
    assert second[-1].startswith("305000 blocks summed")
    assert "ERROR: errors ocurred, see above" in run.texts
    assert_aborted(run, errors=3)


def test_blocks_beyond_two_gibibytes_are_read_and_judged(runs):
    run = runs["far"]
    first, second = run.passes_texts()[:2]
    assert first[-1].startswith("2200000 blocks summed")
    note = run.notes[1]
    assert note["before"] == optical.makeblock(2150005)
    mismatch = [t for t in second if "not match" in t]
    assert mismatch == [
        f"ERROR: Block 2150005 not match, sum expected {optical.sumr(note['before'])} "
        f"sum obtained: {optical.sumr(note['after'])}"
    ]
    dump = optical.dump_after(run.lines, 2150005)
    assert dump[0] == "000b2150005o000"
    assert second[-1].startswith("2200000 blocks summed")


@pytest.mark.parametrize("name", ["table_first", "table_grow"])
def test_checksum_table_that_cannot_be_had_ends_the_run(runs, name):
    if sanitized():
        pytest.skip("the sanitizer's own memory needs no data limit")
    run = runs[name]
    message = "Unable to allocate the checksum table for 4700000 blocks, aborting"
    assert message in run.texts
    after = run.texts[run.texts.index(message) + 1 :]
    errors = 1 if name == "table_first" else 2
    assert after == ["ERROR: Abort received", f"Stopping test abnormally, {errors} errors"]
    if name == "table_grow":
        assert ("ERROR: CD/DVD sized larger than previous, check the media, using larger size"
                in run.texts)
    assert_aborted(run, errors=errors)
