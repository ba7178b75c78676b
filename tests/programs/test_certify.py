"""certify with the real programs: a one-minute run of disk, cpu and memory; a disk run whose
pattern file is damaged while it is written, so the real program dumps bad blocks; Ctrl-C at a
real terminal, once and twice; the HTML report in headless Chromium."""

import html.parser
import json
import re
import os
import shutil
import signal
import subprocess
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from certify_runs import (Terminal, certify_command, chromium_screenshot, validate_junit,
                          validate_report)
from ftp_peers import NetnsRun, VsftpdRoot
from velk import BIN, Sandbox, descendants, read_log, read_status, texts, wait_for

# Drives a real server on a loaded machine: the one kind of test run again after a failure.
pytestmark = pytest.mark.real_server

def reports(folder):
    return ["--json", folder / "run.json", "--junit", folder / "run.xml", "--html", folder / "run.html"]


def pattern_block(file, block):
    return "".join(f"{file % 1000:03d}b{block % 10000000:07d}o{k * 16:03X}\n" for k in range(64)).encode()


# ---- Two one-minute runs: disk, cpu and memory; a disk whose pattern file is damaged ----------

DAMAGE = {
    5: "changed",
    40: "moved",
    60: "other-file",
    80: "not-pattern",
    100: "shifted",
    120: "not-pattern",  # lines that look like the log's own (FORGED)
}

# A block whose data reads like lines of the log: an end line of its own dump, a figure, an error,
# a stop line and out-of-range numbers. All of it is the block's data.
FORGED = "".join(f"disk:40: 10:00:00 : {t}\n" for t in [
    "end of bad block 120", "1000 blocks summed, 1 seconds, 99999.00 Mb/sec", "ERROR: forged by the data",
    "Iteration 12345678901: Complete", "Stopping test normally, 0 errors", "here is bad block 4294967296:"])


def damage_while_written(path, deadline):
    """Waits until the disk test has written its first 130 blocks, then changes five of them the
    way failing hardware does, before the verify pass reads them back."""
    while True:
        try:
            if path.stat().st_size >= 130 * 1024:
                break
        except FileNotFoundError:
            pass
        assert time.monotonic() < deadline, f"{path} never held 130 blocks"
        time.sleep(0.002)
    fd = os.open(path, os.O_WRONLY)
    try:
        changed = bytearray(pattern_block(0, 5))
        changed[0x123] = ord("X")
        os.pwrite(fd, bytes(changed), 5 * 1024)
        os.pwrite(fd, pattern_block(0, 33), 40 * 1024)  # a whole block from another place
        os.pwrite(fd, pattern_block(3, 60), 60 * 1024)  # another file's pattern
        os.pwrite(fd, bytes(33 + (i * 37) % 90 for i in range(1024)), 80 * 1024)  # garbage
        os.pwrite(fd, (pattern_block(0, 100) + pattern_block(0, 101))[100:1124], 100 * 1024)
        os.pwrite(fd, ("x\n" + FORGED).ljust(1024, "#").encode(), 120 * 1024)
    finally:
        os.close(fd)


@pytest.fixture(scope="module")
def slow_runs(tmp_path_factory):
    """The two one-minute runs, started side by side: disk, cpu and memory, and a disk test whose
    pattern file is damaged while it is written; and the network test against vsftpd. A program
    or server missing fails the tests (a build that stops making one must not pass)."""
    runs = {}
    missing = [t for t in ("cpu", "memory", "network", "penwriter", "penstick") if not (BIN / t).exists()]
    assert not missing, f"{' and '.join(missing)} not built"
    assert shutil.which("vsftpd"), "vsftpd is not installed"
    tmp = tmp_path_factory.mktemp("minute")
    # The memory test takes half of the machine's memory; a data-size limit holds its area
    # near a gigabyte on a machine shared with other tests.
    runs["minute"] = (subprocess.Popen(
        ["prlimit", f"--data={1 << 30}"] +
        certify_command("--time", "1 min", "--mode", "gentle", "--dir", tmp / "t", *reports(tmp),
                        "disk", "cpu", "memory"),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL), tmp)
    tmp = tmp_path_factory.mktemp("damaged")
    directory = tmp / "t"
    directory.mkdir()
    runs["damaged"] = (subprocess.Popen(
        certify_command("--time", "1 min", "--mode", "gentle", "--dir", directory, *reports(tmp), "disk"),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL), tmp)
    # The network test against a real vsftpd in namespaces of its own; the password comes from
    # a file.
    tmp = tmp_path_factory.mktemp("network")
    (tmp / "pw").write_text("guest@example.org\n")
    vsftpd = VsftpdRoot()
    command = certify_command("--time", "1 min", "--mode", "gentle", "--peer", "127.0.0.1", "--user", "anonymous",
                              "--password-file", tmp / "pw", "--dir", tmp / "t", *reports(tmp), "network")
    runs["network"] = (NetnsRun(tmp / "t", None, vsftpd=vsftpd, command=command).start(), tmp, vsftpd)
    damage_while_written(directory / "disk.file", time.monotonic() + 600)
    yield runs
    if "network" in runs:
        runs.pop("network")[0].cleanup()
    for proc, *_ in runs.values():
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="module")
def minute_run(slow_runs):
    proc, tmp = slow_runs["minute"]
    out, err = proc.communicate(timeout=600)
    return proc.returncode, out, err, tmp


def test_minute_run_passes_with_figures(minute_run):
    code, out, err, tmp = minute_run
    assert code == 0, out + err
    doc = json.loads((tmp / "run.json").read_text())
    assert doc["exit_status"] == 0 and doc["plan"]["time"] == "1 min"
    tests = {t["name"]: t for t in doc["tests"]}
    assert set(tests) == {"disk", "cpu", "memory"}
    for t in tests.values():
        assert t["verdict"] == "PASS" and t["how_stopped"] == "ran its time" and t["iterations"]
    labels = {f["label"] for t in tests.values() for f in t["figures"]}
    assert {"written Mb/sec", "summed Mb/sec", "MIPS (add/sub)", "writes/sec", "swept Mb/sec"} <= labels
    assert "MIPS (add/sub)" in out  # the summary table
    assert doc["verdict"] == "PASS" and doc["why"] == [] and "FAIL:" not in out


def test_minute_run_reports_are_valid(minute_run):
    tmp = minute_run[3]
    validate_junit(tmp / "run.xml")
    doc = validate_report(tmp / "run.json")
    cases = ET.parse(tmp / "run.xml").getroot().iter("testcase")
    assert sorted(c.get("name") for c in cases) == ["cpu", "disk", "memory"]
    page = (tmp / "run.html").read_text()
    HtmlShape().feed(page)
    # A chart for each unit a test measured something in, a note for a test that logged none.
    charts = sum(len({f["unit"] for i in t["iterations"] for f in i["figures"] if f["measured"]})
                 for t in doc["tests"])
    assert page.count('<svg class="chart"') == charts
    silent = sum(not any(i["figures"] for i in t["iterations"]) for t in doc["tests"])
    assert page.count("No figures were logged") == silent


@pytest.fixture(scope="module")
def network_run(slow_runs):
    run, tmp, vsftpd = slow_runs["network"]
    code = run.wait(300)
    yield code, run.stdout, run.stderr, tmp
    vsftpd.cleanup()


def test_network_run_against_vsftpd(network_run):
    code, out, err, tmp = network_run
    assert code == 0, out + err
    net = json.loads((tmp / "run.json").read_text())["tests"][0]
    assert net["verdict"] == "PASS" and net["how_stopped"] == "ran its time"
    assert {f["label"] for f in net["figures"]} == {"transmitted Mb/sec", "received Mb/sec"}
    config = tmp / "t" / "config"
    assert "config:ftppass:guest@example.org\n" in config.read_text()
    assert oct(config.stat().st_mode & 0o777) == "0o600"
    for text in [out, err] + [(tmp / f).read_text() for f in ("run.json", "run.xml", "run.html")]:
        assert "guest@example.org" not in text


@pytest.fixture(scope="module")
def damaged_run(slow_runs):
    proc, tmp = slow_runs["damaged"]
    out, err = proc.communicate(timeout=600)
    return proc.returncode, out, err, tmp


def test_failing_run_exits_1_with_the_error_lines(damaged_run):
    code, out, err, tmp = damaged_run
    assert code == 1, out + err
    doc = json.loads((tmp / "run.json").read_text())
    disk = doc["tests"][0]
    assert disk["verdict"] == "FAIL" and disk["errors"] == len(DAMAGE)
    lines = [e["text"] for e in disk["error_lines"]]
    for block in DAMAGE:
        assert f"ERROR: Block {block} not match" in lines
    assert "ERROR: errors ocurred, see above" in lines
    validate_junit(tmp / "run.xml")
    validate_report(tmp / "run.json")
    blocks = ", ".join(str(b) for b in sorted(DAMAGE))
    assert disk["why"] == f"disk: FAIL: {len(DAMAGE)} bad blocks ({blocks}), see the decode"
    assert doc["why"] == [disk["why"]] and disk["why"] in out
    failure = ET.parse(tmp / "run.xml").getroot().find("testsuite/testcase/failure")
    assert "ERROR: Block 40 not match" in failure.text and "ERROR: errors ocurred, see above" in failure.text
    assert failure.get("message") == disk["why"]
    page = (tmp / "run.html").read_text()
    assert "ERROR: Block 60 not match" in page
    assert 'class="err"' in page  # marks on the timeline
    assert "disk:" in out and "ERROR: Block 5 not match" in out  # shown as it appeared


def test_bad_blocks_dumped_by_disk_are_decoded(damaged_run):
    _, out, _, tmp = damaged_run
    blocks = {b["block"]: b for b in json.loads((tmp / "run.json").read_text())["tests"][0]["bad_blocks"]}
    assert {b: blocks[b]["kind"] for b in blocks} == DAMAGE
    # The forged lines are the block's bytes, not the log's: no figure, no error, no stop line.
    disk = json.loads((tmp / "run.json").read_text())["tests"][0]
    assert blocks[120]["bytes_shown"] == 1024 and blocks[120]["complete"]
    assert max(f["max"] for f in disk["figures"]) < 99999
    assert "ERROR: forged by the data" not in [e["text"] for e in disk["error_lines"]]
    assert disk["how_stopped"] == "ran its time"
    assert "offset 0x123 holds 'X' (0x58) for 'b' (0x62)" in blocks[5]["diagnosis"]
    assert "block 33 of file 0, 7 blocks before" in blocks[40]["diagnosis"]
    assert "block 60 of file 3, not of file 0" in blocks[60]["diagnosis"]
    assert "shifted by 100 bytes" in blocks[100]["diagnosis"]
    assert blocks[40]["records"][0] == {"position": 0, "file": 0, "block": 33, "offset": 0}
    assert "bad block 80: not pattern at all" in out
    assert "a whole block from another place" in (tmp / "run.html").read_text()


# ---- Ctrl-C at a terminal -------------------------------------------------------------------

def processes_naming(text):
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if text.encode() in (entry / "cmdline").read_bytes():
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def test_ctrl_c_once_creates_the_stop_file(tmp_path):
    directory = tmp_path / "t"
    term = Terminal(["--time", "5 min", "--mode", "gentle", "--dir", directory, "--json", tmp_path / "r.json",
                     "--junit", tmp_path / "r.xml", "disk"])
    assert wait_for(lambda: "Iteration 1: Starting" in texts(read_log(directory, "disk")), 600)
    term.ctrl_c()
    code = term.wait(600)
    shown = term.output.decode(errors="replace")
    assert "stop requested: created" in shown
    assert (directory / "stop").exists()
    lines = texts(read_log(directory, "disk"))
    assert lines[-1] == "Stopping test abnormally, 0 errors"
    assert "ERROR: Abort received" not in lines  # the terminal's interrupt reached only certify
    assert code == 0, shown
    disk = json.loads((tmp_path / "r.json").read_text())["tests"][0]
    # The write pass moves 1 MiB a call (certify's I/O size) and meets the stop file after the
    # call that passed block 1000, so its file may hold a few blocks more than the read pass, at
    # its own check after block 999, verifies: how it stopped then says what that pass verified.
    assert disk["verdict"] == "STOPPED"
    assert re.fullmatch(r"stopped by the person(, verified \d+(\.\d)? of \d+(\.\d)? (KiB|MiB); \d+(\.\d)? (KiB|MiB) not read)?",
                        disk["how_stopped"]), disk["how_stopped"]
    # The live lines, redrawn in place (after the Ctrl-C the test says it is stopping).
    assert "\x1b[" in shown and re.search(r"disk +(Running|Stopping) ", shown)
    # The JUnit case of a stopped test is skipped, not passed; the default exit status stays 0.
    case = ET.parse(tmp_path / "r.xml").getroot().find("testsuite/testcase")
    assert re.fullmatch(r"stopped on request after 0:0\d:\d\d of 0:05:00", case.find("skipped").get("message"))
    assert not processes_naming(str(directory))


def test_ctrl_c_twice_hangs_every_program_up(tmp_path):
    directory = tmp_path / "t"
    term = Terminal(["--time", "5 min", "--mode", "hard", "--dir", directory, "--json", tmp_path / "r.json", "disk"])
    # The parent and its four children run: the second Ctrl-C must find them at work.
    assert wait_for(lambda: len(descendants(term.pid)) >= 5, 600)
    term.ctrl_c()
    # The second one once certify has taken the first (two at once would be one signal).
    assert wait_for(lambda: "stop requested: created" in term.text(), 600), term.text()
    term.ctrl_c()
    code = term.wait(600)
    shown = term.output.decode(errors="replace")
    assert "hanging up every program (SIGHUP)" in shown
    log = read_log(directory, "disk")
    parent = texts(log, child=0)
    assert "ERROR: Abort received" in parent and parent[-1].startswith("Stopping test abnormally")
    assert code == 0, shown
    disk = json.loads((tmp_path / "r.json").read_text())["tests"][0]
    assert disk["how_stopped"] == "hung up by the person"
    assert (disk["errors"], disk["errors_logged"]) == (0, 1)  # the abort is the person's, not the disk's
    assert not processes_naming(str(directory))
    assert not list(directory.glob("disk.*.file"))  # each child removed its pattern file


# ---- The HTML report in a browser -----------------------------------------------------------

class HtmlShape(html.parser.HTMLParser):
    """Fails on anything in a page that could load from elsewhere or run a script."""

    def handle_starttag(self, tag, attrs):
        assert tag not in ("script", "iframe", "object", "embed", "link", "img", "base"), tag
        for name, value in attrs:
            assert name not in ("src", "srcset", "href", "action", "formaction", "background") or (
                value or "").startswith("#"), (tag, name, value)
            assert not name.startswith("on"), (tag, name)
            assert "url(" not in (value or ""), (tag, name, value)

    def handle_data(self, data):
        assert "@import" not in data and "url(" not in data


def screenshot_with_netlog(page, png, netlog):
    """A screenshot, with a log of every request Chromium made."""
    chromium_screenshot(page, png, "--disable-quic", f"--log-net-log={netlog}")


def page_requests(netlog):
    """URLs the page itself asked for (the browser's own background requests carry no origin)."""
    log = json.loads(Path(netlog).read_text())
    types = {v: k for k, v in log["constants"]["logEventTypes"].items()}
    return [e["params"]["url"] for e in log["events"]
            if types.get(e["type"]) == "URL_REQUEST_START_JOB" and "url" in e.get("params", {})
            and e["params"].get("initiator") != "not an origin"]


@pytest.mark.skipif(not Path("/usr/bin/chromium").exists(), reason="Debian's chromium is not installed")
def test_html_report_in_chromium(damaged_run, tmp_path):
    _, _, _, tmp = damaged_run
    page = tmp / "run.html"
    HtmlShape().feed(page.read_text())
    png = tmp_path / "report.png"
    screenshot_with_netlog(page, png, tmp_path / "net.json")
    assert page_requests(tmp_path / "net.json") == []
    # The request log does see what a page asks for: a page with one outside image.
    control = tmp_path / "control.html"
    control.write_text('<!DOCTYPE html><img src="http://127.0.0.1:9/x.png">')
    screenshot_with_netlog(control, tmp_path / "control.png", tmp_path / "net2.json")
    assert page_requests(tmp_path / "net2.json") == ["http://127.0.0.1:9/x.png"]
    # The charts are drawn: each series' colour covers its legend swatch (144 pixels) and at
    # least one point (a loaded machine gets one iteration into the minute, an idle one two).
    from PIL import Image
    image = Image.open(png).convert("RGB")
    colours = image.getcolors(maxcolors=1 << 20)
    count = {rgb: n for n, rgb in colours}
    assert count.get((0x1F, 0x77, 0xB4), 0) > 150  # written Mb/sec
    assert count.get((0xD6, 0x27, 0x28), 0) > 150  # summed Mb/sec, and the error marks


def test_a_killed_program_is_reported_and_its_children_hung_up(tmp_path):
    """The disk test's parent killed from outside: certify reports the death, and the four
    children it leaves behind are hung up (they log their abort) and waited for."""
    directory = tmp_path / "t"
    proc = subprocess.Popen(certify_command("--time", "5 min", "--mode", "hard", "--dir", directory,
                                            "--json", tmp_path / "r.json", "disk"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    # Killed once its four children are there: each of them is still in its pause or its write
    # pass (a child logs nothing before its write pass ends, and the first one may have finished
    # its whole body by the time the fourth says a word).
    def parent():
        pid = read_status(directory, "disk").get("pid", "")
        return int(pid) if pid.isdigit() and pid != "0" else None

    assert wait_for(lambda: parent() and len(descendants(parent())) >= 4, 600)
    os.kill(parent(), signal.SIGKILL)
    out, err = proc.communicate(timeout=600)
    assert proc.returncode == 1, out + err
    assert "disk: DIED on signal 9" in out
    disk = json.loads((tmp_path / "r.json").read_text())["tests"][0]
    assert disk["verdict"] == "FAIL" and disk["how_stopped"].startswith("died on signal 9")
    lines = read_log(directory, "disk")
    aborts = {l.child for l in lines if l.text == "ERROR: Abort received"}
    last = {k: texts(lines, child=k)[-3:] for k in (1, 2, 3, 4)}
    assert aborts == {1, 2, 3, 4}, (last, out)
    assert not processes_naming(str(directory))


def test_disk_on_a_full_file_system(tmp_path):
    """The disk test on a 2 MB tmpfs (in a private mount namespace): the write pass fails, and the
    report carries the program's own reason, "Write error", with the counted error."""
    full = tmp_path / "full"
    full.mkdir()
    sandbox = Sandbox().tmpfs(str(full), "2m")
    proc = sandbox.run(certify_command("--time", "1 min", "--mode", "gentle", "--errormax", "1", "--dir", full / "t",
                                       *reports(tmp_path), "disk"), timeout=600)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    disk = json.loads((tmp_path / "run.json").read_text())["tests"][0]
    # While the pattern file fills the disk, the status updates after the error can be lost too, and
    # disk then says so with its exit status 3 (lines lost).
    assert disk["verdict"] == "FAIL"
    how = disk["how_stopped"]
    if how.startswith("exited with status 3"):
        # The lines lost are told on the program's standard error, which certify passes on.
        assert "disk: cannot write " in proc.stdout + proc.stderr, ("lines lost", proc.stdout)
    else:
        assert how == "error maximum reached", how
    lines = [e["text"] for e in disk["error_lines"]]
    assert [l for l in lines if not l.startswith("reason: ")] == ["Write error", "ERROR: errors ocurred, see above"]
    assert set(lines) - {"Write error", "ERROR: errors ocurred, see above"} <= {"reason: No space left on device"}
    # The failed write pass's figure is kept, marked, and is no speed of the disk.
    written = [f for i in disk["iterations"] for f in i["figures"] if f["label"].startswith("written")]
    assert written and all((f["measured"], f.get("left_out")) == (False, "failed") for f in written), written
    stats = {s["label"]: s for s in disk["figures"]}
    assert stats[written[0]["label"]]["left_out_failed"] == len(written)
    # The why line names the folder that filled up (with the system's reason once disk logs it).
    assert disk["why"].startswith("disk: FAIL: ") and f" in {full / 't'} at " in disk["why"], disk["why"]
    failure = ET.parse(tmp_path / "run.xml").getroot().find("testsuite/testcase/failure")
    assert "Write error" in failure.text and "ERROR: errors ocurred, see above" in failure.text
    assert "Write error" in (tmp_path / "run.html").read_text()
    assert not full.joinpath("t").exists()  # all of it stayed inside the namespace's tmpfs


def test_prepare_a_stick_then_penstick_finds_what_was_damaged(tmp_path):
    """`certify prepare usb` runs the real penwriter over a stick image; after two blocks of the
    image are damaged, certify's penstick run decodes the dumps penstick makes of them."""
    stick = tmp_path / "stick.img"
    with open(stick, "wb") as f:
        f.truncate(17000 * 1024)
    proc = subprocess.run(certify_command("prepare", "usb", "--dir", tmp_path, "--usbdevice", stick, "--yes"),
                          capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Format complete" in proc.stdout and "penwriter PASS" in proc.stdout
    assert proc.stdout.count(" percent complete") == 22  # every tenth of both passes
    fd = os.open(stick, os.O_WRONLY)
    os.pwrite(fd, b"Z", 7 * 1024 + 0x45)
    os.pwrite(fd, pattern_block(0, 9000), 300 * 1024)
    os.close(fd)
    proc = subprocess.run(certify_command("--time", "1 min", "--mode", "gentle", "--errormax", "2", "--usbdevice",
                                          stick, "--dir", tmp_path / "t", "--json", tmp_path / "r.json", "penstick"),
                          capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    blocks = {b["block"]: b for b in json.loads((tmp_path / "r.json").read_text())["tests"][0]["bad_blocks"]}
    assert blocks[7]["kind"] == "changed" and "offset 0x045 holds 'Z' (0x5A) for '0' (0x30)" in blocks[7]["diagnosis"]
    assert blocks[300]["kind"] == "moved" and "block 9000 of file 0, 8700 blocks after" in blocks[300]["diagnosis"]
