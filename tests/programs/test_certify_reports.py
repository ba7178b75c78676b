"""certify's reports as a technician and a lab's CI server read them: three machines' runs with
stand-in programs (two pass; the third fills its disk and finds bad blocks on its stick), each a
machine of its own (host name in a UTS namespace; the third with its maker's DMI data); their
JSON against the schema, their JUnit against the XSD, their HTML pages in headless Chromium
(picture and DOM), and `certify fleet` over the three. Then the live view on terminals 80 and 60
columns wide."""

import html.parser
import json
import math
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from certify_runs import (Terminal, certify_command, chromium_dom, chromium_screenshot, standins,
                          validate_junit, validate_report)
from velk import Sandbox, read_status, wait_for, wait_for_log

HAVE_CHROMIUM = Path("/usr/bin/chromium").exists()


def pattern_block(file, block):
    return "".join(f"{file % 1000:03d}b{block % 10000000:07d}o{k * 16:03X}\n" for k in range(64))


def dump(block, text):
    """The lines a data program logs for a block that read back wrong."""
    return [f"ERROR: Block {block} not match", f"here is bad block {block}:", {"raw": text + "\n"},
            f"end of bad block {block}"]


FULL = ["Write error", "reason: No space left on device"]
CHANGED = pattern_block(0, 7)[:0x45] + "Z" + pattern_block(0, 7)[0x46:]
PASSING = {
    "disk": {"iteration_seconds": 1, "figure": "2000 blocks written, 1 seconds, 1.95 Mb/sec", "iterations": 3,
             # a pass under a second: 0.00 logged, no measurement
             "lines_at": {"3": ["1000 blocks summed, 0 seconds, 0.00 Mb/sec"]}},
    "cpu": {"iteration_seconds": 1, "figure": " 737.70 MIPS (add/sub)", "iterations": 3},
}
FAILING = {
    # The disk fills: the log still takes the lines, the status file and the stop line are lost.
    "disk": {"iteration_seconds": 1, "figure": "2000 blocks written, 1 seconds, 1.95 Mb/sec", "iterations": 3,
             "lines_at": {"2": FULL, "3": FULL}, "no_stop_line": True},
    "penstick": {"iteration_seconds": 1, "figure": "16000 blocks summed, 1 seconds, 15.62 Mb/sec", "iterations": 2,
                 "lines_at": {str(i): dump(7, CHANGED) + dump(300, pattern_block(0, 9000)) for i in (1, 2)}},
    "cpu": PASSING["cpu"],
}
DMI = {"sys_vendor": "Maker Inc.", "product_name": "Bench Box 9", "product_serial": "SN-4711"}


def machine_sandbox(host, dmi=None):
    """A machine of its own: its host name, and (when given) its maker's DMI data under /sys."""
    box = Sandbox().hostname(host)
    if dmi:
        box.shell("mount -t tmpfs tmpfs /sys/class && mkdir -p /sys/class/dmi/id")
        for name, value in dmi.items():
            box.shell(f"printf '%s\\n' '{value}' > /sys/class/dmi/id/{name}")
    return box


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    """Three machines' one-minute runs of stand-ins, side by side, each writing its reports into
    a folder named for the machine, as the lab's playbook gathers them."""
    tmp = tmp_path_factory.mktemp("lab")
    machines = {"bench-a": (PASSING, None), "bench-b": (PASSING, None), "bench-c": (FAILING, DMI)}
    procs = {}
    for host, (behaviours, dmi) in machines.items():
        folder = tmp / host
        programs = standins(folder / "bin", behaviours)
        args = certify_command("--time", "1 min", "--mode", "gentle", "--programs", programs, "--dir", folder / "t",
                               "--json", folder / "run.json", "--junit", folder / "run.xml",
                               "--html", folder / "run.html", *behaviours)
        procs[host] = machine_sandbox(host, dmi).popen(args, stdin=subprocess.DEVNULL)
    runs = {}
    for host, proc in procs.items():
        out, err = proc.communicate(timeout=600)
        runs[host] = {"code": proc.returncode, "out": out, "err": err, "dir": tmp / host}
    return tmp, runs


def report(lab, host):
    return lab[1][host]["dir"] / "run.json"


@pytest.mark.sanitize
def test_reports_validate_against_their_schemas(lab):
    _, runs = lab
    for host, run in runs.items():
        assert run["code"] == (1 if host == "bench-c" else 0), run["out"] + run["err"]
        doc = validate_report(run["dir"] / "run.json")
        validate_junit(run["dir"] / "run.xml")
        assert doc["host"] == doc["machine"]["hostname"] == host
        assert doc["reports"] == {"json": "run.json", "junit": "run.xml", "html": "run.html"}


def test_the_failing_machine_says_why(lab):
    _, runs = lab
    run = runs["bench-c"]
    doc = json.loads(report(lab, "bench-c").read_text())
    tests = {t["name"]: t for t in doc["tests"]}
    disk, stick = tests["disk"], tests["penstick"]
    test_dir = run["dir"] / "t"
    # The status file stayed at 0 errors; the four lines logged are what counts.
    assert read_status(test_dir, "disk")["errors"] == "0"
    assert disk["errors"] == disk["error_lines_counted"] == 2
    assert re.fullmatch(rf"disk: FAIL: no space left on device in {re.escape(str(test_dir))} at \d+ s "
                        r"\(2 write errors\); ended without its stop line", disk["why"]), disk["why"]
    assert stick["why"] == "penstick: FAIL: 2 bad blocks (7, 300), see the decode"
    assert doc["verdict"] == "FAIL" and doc["why"] == [disk["why"], stick["why"]]
    assert tests["cpu"]["why"] is None
    # Every bad block once, with the iterations that saw it.
    assert [(b["block"], b["iterations"]) for b in stick["bad_block_summary"]] == [(7, [1, 2]), (300, [1, 2])]
    summary = run["out"]
    assert summary.count("bad block 7, iterations 1-2: the right block") == 1
    # As they arrive, a decoded bad block is shown once; a later reading the same way is counted.
    assert summary.count("penstick: bad block 7: ") == 1 and summary.count("penstick: bad block 300: ") == 1
    again = re.findall(r"^penstick: (\d+) bad blocks? read again as shown before$", summary, re.M)
    assert sum(map(int, again)) == 2, summary
    assert disk["why"] in summary and stick["why"] in summary
    # JUnit: the why line is the failure's message.
    cases = {c.get("name"): c for c in ET.parse(run["dir"] / "run.xml").getroot().iter("testcase")}
    assert cases["disk"].find("failure").get("message") == disk["why"]
    assert cases["penstick"].find("failure").get("message") == stick["why"]
    assert cases["cpu"].find("failure") is None
    assert re.fullmatch(r"\d+\.\d{3}", cases["disk"].get("time"))
    assert doc["machine"]["dmi"] == {"vendor": "Maker Inc.", "product": "Bench Box 9", "serial": "SN-4711"}


def test_a_pass_under_a_second_is_no_figure(lab):
    doc = json.loads(report(lab, "bench-a").read_text())
    disk = {t["name"]: t for t in doc["tests"]}["disk"]
    summed = [f for i in disk["iterations"] for f in i["figures"] if f["label"] == "summed Mb/sec"]
    assert [f["measured"] for f in summed] == [False]
    stats = {s["label"]: s for s in disk["figures"]}
    assert stats["summed Mb/sec"] == {"label": "summed Mb/sec", "unit": "Mb/sec", "unit_shown": "MiB/s", "count": 0,
                                      "left_out": 1, "left_out_failed": 0, "left_out_stopped": 0,
                                      "min": None, "median": None, "max": None}
    # The JSON in bytes and seconds beside the program's own figure.
    written = next(f for i in disk["iterations"] for f in i["figures"] if f["label"] == "written Mb/sec")
    assert (written["bytes"], written["seconds"], written["bytes_per_second"]) == (2048000, 1, round(1.95 * 1048576))
    assert stats["written Mb/sec"]["median"] == 1.95 and stats["written Mb/sec"]["count"] == 3


class Dom(html.parser.HTMLParser):
    """The elements of a page with their attributes and their text, as the browser built it."""

    VOID = {"meta", "br", "hr", "img", "input", "link", "col", "area", "base", "wbr"}

    def __init__(self, text):
        super().__init__()
        self.elements, self.open = [], []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        element = {"tag": tag, "attrs": dict(attrs), "text": "", "parents": list(self.open)}
        self.elements.append(element)
        if tag not in self.VOID:
            self.open.append(element)

    def handle_endtag(self, tag):
        while self.open:
            if self.open.pop()["tag"] == tag:
                break

    def handle_data(self, data):
        for e in self.open:
            e["text"] += data

    def by_id(self, id_):
        return next((e for e in self.elements if e["attrs"].get("id") == id_), None)

    def by_class(self, name, tag=None, within=None):
        """Elements of class `name` (and tag), inside an element of class `within` when given."""
        return [e for e in self.elements
                if has_class(e, name) and (tag is None or e["tag"] == tag)
                and (within is None or any(has_class(p, within) for p in e["parents"]))]


def has_class(element, name):
    return name in (element["attrs"].get("class") or "").split()


def assert_round(values):
    """Ticks from 0 at one step of 1, 2 or 5 times a power of ten."""
    assert values[0] == 0 and len(values) >= 2, values
    step = values[1] - values[0]
    mantissa = step / 10 ** math.floor(math.log10(step))
    assert any(math.isclose(mantissa, m) for m in (1, 2, 5)), values
    assert all(math.isclose(b - a, step) for a, b in zip(values, values[1:])), values


def chart_ticks(dom):
    """The value ticks of each chart (drawn right-aligned against the axis)."""
    charts, current = [], None
    for e in dom.elements:
        if e["tag"] == "svg" and "chart" in (e["attrs"].get("class") or ""):
            current = []
            charts.append(current)
        elif e["tag"] == "svg":
            current = None
        elif current is not None and e["tag"] == "text" and "tick" in (e["attrs"].get("class") or "") \
                and e["attrs"].get("text-anchor") == "end":
            current.append(float(e["text"]))
    return charts


def check_page_in_chromium(page, png, verdict, host):
    """The picture is drawn, and the DOM Chromium built holds the banner, the machine and units."""
    chromium_screenshot(page, png)
    from PIL import Image

    count = {rgb: n for n, rgb in Image.open(png).convert("RGB").getcolors(maxcolors=1 << 22)}
    banner_colour = {"PASS": (0xC8, 0xF0, 0xC8), "FAIL": (0xF6, 0xC4, 0xC4)}[verdict]
    assert count.get(banner_colour, 0) > 20000  # the banner across the top
    assert count.get((0x1F, 0x77, 0xB4), 0) > 200  # a chart's first series
    dom = Dom(chromium_dom(page))
    banner = dom.by_id("verdict")
    assert banner is not None and banner["attrs"]["class"] == f"banner {verdict}"
    assert dom.by_class("verdict", "p")[0]["text"] == verdict
    assert dom.by_id("machine-hostname")["text"] == f"host name{host}"
    model = re.search(r"^model name\s*:\s*(.+)$", Path("/proc/cpuinfo").read_text(), re.M)
    if model:
        assert model.group(1).strip() in dom.by_id("machine-cpu")["text"]
    assert re.search(r"\d+ cores?, \d+ logical processors?", dom.by_id("machine-cpus")["text"])
    assert re.search(r"\d+\.\d [KMGT]iB", dom.by_id("machine-memory")["text"])
    assert Path("/proc/sys/kernel/osrelease").read_text().strip() in dom.by_id("machine-kernel")["text"]
    assert dom.by_id("machine-suite")["text"].startswith("suite version")
    units = {e["text"] for e in dom.by_class("unit", "text")}
    assert {"MiB/s", "MIPS", "iteration (number)", "time since the start (s)"} <= units
    ticks = chart_ticks(dom)
    assert len(ticks) >= 2
    for values in ticks:
        assert_round(values)
    timeline = dom.by_id("timeline")["text"]
    return dom, timeline


@pytest.mark.skipif(not HAVE_CHROMIUM, reason="Debian's chromium is not installed")
def test_passing_page_in_chromium(lab, tmp_path):
    dom, timeline = check_page_in_chromium(lab[1]["bench-a"]["dir"] / "run.html", tmp_path / "a.png", "PASS",
                                           "bench-a")
    assert timeline == "Timeline: iterations of each test over the run"
    assert not dom.by_class("why", "ul")
    legend = {e["text"] for e in dom.by_class("legend", "text")}
    assert "iteration (shades alternate)" in legend and "error line" not in legend


@pytest.mark.skipif(not HAVE_CHROMIUM, reason="Debian's chromium is not installed")
def test_failing_page_in_chromium(lab, tmp_path):
    dom, timeline = check_page_in_chromium(lab[1]["bench-c"]["dir"] / "run.html", tmp_path / "c.png", "FAIL",
                                           "bench-c")
    doc = json.loads(report(lab, "bench-c").read_text())
    banner_why = [e["text"] for e in dom.elements if e["tag"] == "li" and any(
        p["attrs"].get("id") == "verdict" for p in e["parents"])]
    assert banner_why == doc["why"]
    assert dom.by_id("machine-vendor")["text"] == "vendorMaker Inc."
    assert dom.by_id("machine-serial")["text"] == "serial numberSN-4711"
    assert timeline == "Timeline: iterations, error lines and bad blocks of each test over the run"
    legend = {e["text"] for e in dom.by_class("legend", "text")}
    assert {"error line", "bad block"} <= legend
    # Each error text once, with its count beside it.
    cells = [e["text"] for e in dom.elements if e["tag"] == "td" and any(has_class(p, "errors") for p in e["parents"])]
    assert cells.count("Write error") == 1 and cells[cells.index("Write error") + 1] == "2"
    assert cells.count("ERROR: Block 7 not match") == 1
    assert cells[cells.index("ERROR: Block 7 not match") + 1] == "2"


@pytest.mark.sanitize
def test_fleet_page_and_junit_of_three_machines(lab, tmp_path):
    tmp, _ = lab
    page_dir = tmp / "fleet"
    page_dir.mkdir(exist_ok=True)
    proc = subprocess.run(certify_command("fleet", *(report(lab, h) for h in ("bench-a", "bench-b", "bench-c")),
                                          "--html", page_dir / "index.html", "--junit", page_dir / "fleet.xml"),
                          capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    assert proc.returncode == 1, proc.stdout + proc.stderr  # one machine failed
    assert "bench-a: PASS\nbench-b: PASS\nbench-c: FAIL\n" in proc.stdout
    validate_junit(page_dir / "fleet.xml")
    suites = ET.parse(page_dir / "fleet.xml").getroot()
    assert (suites.get("tests"), suites.get("failures"), suites.get("errors")) == ("7", "2", "0")
    by_host = {s.get("hostname"): s for s in suites.iter("testsuite")}
    assert list(by_host) == ["bench-a", "bench-b", "bench-c"]
    assert [s.get("failures") for s in by_host.values()] == ["0", "0", "2"]
    c_doc = json.loads(report(lab, "bench-c").read_text())
    messages = [f.get("message") for f in by_host["bench-c"].iter("failure")]
    assert messages == c_doc["why"]
    # The machine's own JUnit file says the same as its suite in the fleet's.
    own = ET.parse(lab[1]["bench-c"]["dir"] / "run.xml").getroot().find("testsuite")
    assert ET.tostring(own) == ET.tostring(by_host["bench-c"])

    page = (page_dir / "index.html").read_text()
    dom = Dom(page)
    assert dom.by_id("verdict")["attrs"]["class"] == "banner FAIL"
    assert "3 machines: 2 passed, 1 failed" in dom.by_id("verdict")["text"]
    rows = [e for e in dom.elements if e["tag"] == "tr" and "machine" in (e["attrs"].get("class") or "")]
    assert len(rows) == 3
    links = [e["attrs"]["href"] for e in dom.elements if e["tag"] == "a" and "href" in e["attrs"]]
    assert links == ["../bench-a/run.html", "../bench-b/run.html", "../bench-c/run.html"]
    for link in links:
        assert (page_dir / link).resolve().is_file()
    for why in c_doc["why"]:
        assert why in dom.by_id("fleet")["text"] and f"bench-c: {why}" in dom.by_id("verdict")["text"]
    assert "Maker Inc." in rows[2]["text"] and "SN-4711" in rows[2]["text"]
    assert "<script" not in page


def test_fleet_keeps_a_machine_whose_report_is_unreadable(lab, tmp_path):
    broken = tmp_path / "broken.json"
    broken.write_text('{"format": "velk-certify-report", "schema_version": 1, "tests": ')
    proc = subprocess.run(certify_command("fleet", report(lab, "bench-a"), broken, tmp_path / "missing.json",
                                          "--junit", tmp_path / "f.xml", "--html", tmp_path / "f.html"),
                          capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert f"{broken}: cannot read it: not a JSON object" in proc.stdout
    assert f"{tmp_path / 'missing.json'}: cannot read it: No such file or directory" in proc.stdout
    validate_junit(tmp_path / "f.xml")
    suites = ET.parse(tmp_path / "f.xml").getroot()
    assert (suites.get("tests"), suites.get("errors")) == ("4", "2")
    assert "cannot read" in (tmp_path / "f.html").read_text()
    usage = subprocess.run(certify_command("fleet", report(lab, "bench-a")), capture_output=True, text=True,
                           timeout=600, stdin=subprocess.DEVNULL)
    assert usage.returncode == 2 and "--html FILE" in usage.stderr


# ---- The live view ---------------------------------------------------------------------------

def test_live_view_tells_the_time_left_and_keeps_the_figure_when_narrow(tmp_path):
    """On a terminal 80 columns wide, then 60: each test's line tells its time left and its
    figure, the bar goes first; the error lines count as they arrive though the status file
    stays at 0."""
    programs = standins(tmp_path / "bin", {
        "disk": {"iteration_seconds": 1, "figure": "2000 blocks written, 1 seconds, 1.95 Mb/sec",
                 "lines_at": {"2": FULL}},
    })
    directory = tmp_path / "t"
    term = Terminal(["--time", "5 min", "--programs", programs, "--dir", directory, "disk"], columns=80)

    def frame_with(*words):
        for lines in reversed(term.frames()):
            if lines and all(any(w in l for l in lines) for w in words):
                return lines
        return None

    try:
        wide = wait_for(lambda: frame_with("errors 1", "1.95 written MiB/s", "left"), 600)
        assert wide, term.text()
        assert read_status(directory, "disk")["errors"] == "0"
        term.resize(60)
        seen = len(term.frames())
        # The second frame after the resize is surely drawn at the new width.
        assert wait_for(lambda: len(term.frames()) > seen + 1, 30), term.text()
        narrow = term.frames()[seen + 1]
    finally:
        term.ctrl_c()
    assert term.wait(60) == 0  # stopped by the person; the program's own count stays its own
    # The run ends with one line that says it all.
    text = term.text().replace("\r", "")
    summary = text[text.rindex("how it stopped"):].splitlines()
    assert summary[1].startswith("disk ") and summary[1].endswith(" STOPPED"), summary
    table = summary[:next(i for i, l in enumerate(summary) if l.startswith("logs: "))]
    assert all(len(l) <= 60 for l in table), table
    assert table[2].startswith("          written MiB/s"), table  # a figure line keeps its indent
    assert re.fullmatch(r"certify: STOPPED, 1 test: 1 stopped, in 0:00:\d\d; no reports asked for "
                        r"\(--json, --junit, --html\); logs: " + re.escape(str(directory)),
                        [l for l in summary if l][-1]), summary
    disk, run = wide[-2], wide[-1]
    assert all(len(l) < 80 for l in wide) and "[" not in disk and "iter " in disk
    assert re.search(r"0:0[34]:\d\d left", disk) and "1.95 written MiB/s" in disk
    assert run.startswith("run") and re.search(r"0:0[34]:\d\d left", run)
    assert all(len(l) < 60 for l in narrow), narrow
    assert "1.95 written MiB/s" in narrow[-2] and "[" not in narrow[-2] and "iter " not in narrow[-2]
    assert re.search(r"0:0[34]:\d\d left", narrow[-2])


# ---- A stopped run as a CI server reads it ---------------------------------------------------

def test_a_stopped_run_is_skipped_in_junit_and_fails_under_strict(tmp_path):
    """A test stopped before its time is no pass: its JUnit case is skipped with how long it ran of
    its run time, and --strict turns the run's exit status to 1 (the default stays 0, as
    test_certify's Ctrl-C case shows)."""
    programs = standins(tmp_path / "bin", {"disk": {"iteration_seconds": 1}})
    directory = tmp_path / "t"
    proc = subprocess.Popen(certify_command("--time", "5 min", "--strict", "--programs", programs, "--dir",
                                            directory, "--junit", tmp_path / "r.xml", "--json", tmp_path / "r.json",
                                            "disk"),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert wait_for_log(directory, "disk", "Iteration 1: Starting")
    (directory / "stop").touch()
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 1, out + err
    doc = validate_report(tmp_path / "r.json")
    assert (doc["verdict"], doc["exit_status"]) == ("STOPPED", 1)
    validate_junit(tmp_path / "r.xml")
    suites = ET.parse(tmp_path / "r.xml").getroot()
    assert (suites.get("skipped"), suites.get("failures")) == ("1", "0")
    case = suites.find("testsuite/testcase")
    assert case.find("failure") is None
    assert re.fullmatch(r"stopped on request after 0:00:\d\d of 0:05:00", case.find("skipped").get("message"))


# ---- --plan checks what the run checks -------------------------------------------------------

def test_plan_refuses_where_the_run_refuses_and_the_space_warning_reaches_the_reports(tmp_path):
    """--plan makes every check of the run's set-up (test directory, lock, earlier run, reports,
    record folder, free space) without making anything: it exits 2 with the run's own message
    where the run would, and the free-space warning it prints reaches the run's JSON and HTML."""
    import fcntl
    import os

    programs = standins(tmp_path / "bin", {"disk": {"iteration_seconds": 1, "iterations": 1}})
    state = tmp_path / "state"
    state.mkdir()

    def earlier_run(d):
        d.mkdir()
        (d / "disk.log").write_text("disk:1: 10:00:00 : Starting disk test for duration: 1 min\n")

    held = []

    def held_by_another_run(d):
        d.mkdir()
        fd = os.open(d / "certify.lock", os.O_RDWR | os.O_CREAT, 0o600)
        os.write(fd, b"4242\n")
        fcntl.flock(fd, fcntl.LOCK_EX)
        held.append(fd)

    def writable_by_all(d):
        d.mkdir()
        d.chmod(0o777)

    def record_folder_writable_by_all(d):
        (tmp_path / "open-state").mkdir(mode=0o777, exist_ok=True)
        (tmp_path / "open-state").chmod(0o777)

    cases = [
        ("an earlier run's log", earlier_run, {}, "holds disk.log of an earlier run"),
        ("held by another run", held_by_another_run, {}, "4242"),
        ("writable by every user", writable_by_all, {}, "other users could plant files"),
        ("the record's folder writable by every user", record_folder_writable_by_all,
         {"XDG_STATE_HOME": str(tmp_path / "open-state")}, "the record's folder"),
    ]
    for what, make, env, message in cases:
        directory = tmp_path / what.replace(" ", "-").replace("'", "")
        make(directory)
        env = {**os.environ, "XDG_STATE_HOME": str(state), **env}
        args = ["--time", "1 min", "--programs", programs, "--dir", directory, "--json", tmp_path / "r.json", "disk"]
        plan = subprocess.run(certify_command("--plan", *args), capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL, env=env)
        run = subprocess.run(certify_command(*args), capture_output=True, text=True, timeout=120,
                             stdin=subprocess.DEVNULL, env=env)
        assert (plan.returncode, run.returncode) == (2, 2), (what, plan.stdout + plan.stderr, run.stdout)
        assert plan.stderr == run.stderr and message in plan.stderr, (what, plan.stderr, run.stderr)
        assert not (directory / "config").exists(), what
    for fd in held:
        os.close(fd)
    assert not list(state.iterdir())  # neither the refused plans nor the refused runs left a record

    # A test directory on a file system too small for the disk test's passes: a warning, no refusal.
    tiny = tmp_path / "tiny"
    args = ["--time", "1 min", "--mode", "gentle", "--programs", programs, "--dir", tiny,
            "--json", tmp_path / "tiny.json", "--html", tmp_path / "tiny.html", "disk"]
    env = {**os.environ, "XDG_STATE_HOME": str(state)}
    box = Sandbox().tmpfs(str(tiny), "2m").shell(f"chmod 755 {tiny}")
    plan = box.run(certify_command("--plan", *args), timeout=60, stdin=subprocess.DEVNULL, env=env)
    assert plan.returncode == 0, plan.stdout + plan.stderr
    warning = next(l for l in plan.stdout.splitlines() if "warning: the disk test writes up to" in l)
    run = box.run(certify_command(*args), timeout=120, stdin=subprocess.DEVNULL, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    doc = validate_report(tmp_path / "tiny.json")
    # The same warning; the free bytes it names are the run's own.
    said = warning.split(", but its file system has")[0]
    assert [n for n in doc["notices"] if n.startswith(said)] == doc["notices"][-1:]
    notices = Dom((tmp_path / "tiny.html").read_text()).by_id("notices")
    assert doc["notices"][-1] in notices["text"]


# ---- A death explained -----------------------------------------------------------------------

def test_a_dead_test_is_drawn_to_its_end_with_the_end_of_its_log_and_output(tmp_path):
    """A program that goes silent and dies: the timeline draws its life to its death (not to its
    last log line) and marks how it ended; the JSON and the page hold the last lines of its log
    and of its output. A test that ran by its rules gets no such tail."""
    programs = standins(tmp_path / "bin", {
        "memory": {"iteration_seconds": 1, "die_at": 2, "die_after": 4, "say": "allocating the area"},
        "cpu": {"iteration_seconds": 1, "iterations": 2},
    })
    proc = subprocess.run(certify_command("--time", "1 min", "--programs", programs, "--dir", tmp_path / "t",
                                          "--json", tmp_path / "r.json", "--html", tmp_path / "r.html",
                                          "memory", "cpu"),
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    doc = validate_report(tmp_path / "r.json")
    memory, cpu = doc["tests"]
    assert memory["how_stopped"].startswith("died on signal 11")
    assert memory["wall_seconds"] >= memory["last_elapsed"] + 3  # it lived on, silent, after its last line
    assert memory["log_tail"][-1].endswith(" : Iteration 2: Starting")
    assert memory["log_tail"][0].startswith("memory:")
    assert memory["output_tail"] == ["allocating the area", "allocating the area"]
    assert "log_tail" not in cpu and "output_tail" not in cpu
    dom = Dom((tmp_path / "r.html").read_text())
    ends = {e["text"].split(" ended at ")[0]: e for e in dom.by_class("end", "g")}
    assert set(ends) == {"memory", "cpu"}
    assert has_class(ends["memory"], "died") and has_class(ends["cpu"], "ended")
    lived = round(max(memory["wall_seconds"], memory["last_elapsed"]))
    assert ends["memory"]["text"] == f"memory ended at {lived} s: {memory['how_stopped']}"
    assert [e["text"] for e in dom.by_class("log_tail", "pre")] == ["\n".join(memory["log_tail"]) + "\n"]
    legend = {e["text"] for e in dom.by_class("legend", "text")}
    assert {"died", "ended"} <= legend
