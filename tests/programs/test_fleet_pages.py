"""certify fleet and certify compare as a lab runs them, on reports of the shape certify writes:
a fleet with a slow machine, one that did not answer and one whose report says a verdict no
certify writes, drawn by headless Chromium; two runs of one machine compared; and the outputs
and inputs certify refuses."""

import json
import os
import re
import subprocess
import xml.etree.ElementTree as ET

import pytest

from certify_runs import certify_command, chromium_dom, chromium_screenshot, validate_junit

SEEN = "2027-01-02T09:00:00+00:00"


def report(host, figures, verdict="PASS", started="2027-01-02T10:00:00+00:00", blocks=(),
           version=1):
    """A machine's report: `figures` maps (test, label, unit) to the median of its samples."""
    tests = {}
    for (test, label, unit), median in figures.items():
        t = tests.setdefault(test, {"name": test, "verdict": "PASS", "why": None,
                                    "how_stopped": "ran its time", "errors": 0, "figures": [],
                                    "bad_block_summary": [], "iterations": [{"number": 3}]})
        t["figures"].append({"label": label, "unit": unit, "count": 3, "left_out": 0,
                             "min": median * 0.9, "median": median, "max": median * 1.1})
    for test, block in blocks:
        tests[test]["bad_block_summary"].append(
            {"block": block, "child": 0, "iterations": [2],
             "readings": [{"kind": "changed", "diagnosis": "2 bytes differ", "iterations": [2]}]})
    for t in tests.values():
        if verdict == "FAIL" or t["bad_block_summary"]:
            t["verdict"], t["why"] = "FAIL", f"{t['name']}: FAIL: 2 errors"
    return {"format": "velk-certify-report", "schema_version": version, "suite_version": "1.0.0",
            "tool": "certify", "host": host, "verdict": verdict,
            "why": [t["why"] for t in tests.values() if t["why"]], "started": started,
            "ended": started, "seconds": 300, "exit_status": int(verdict == "FAIL"),
            "machine": {"hostname": host, "cpu_model": "Lab CPU", "physical_cpus": 4,
                        "logical_cpus": 8, "memory_bytes": 16 << 30, "kernel": "6.1.0",
                        "dmi": {"vendor": "Maker", "product": "Bench", "serial": f"SN-{host}"},
                        "disks": []},
            "reports": {"html": "report.html"}, "plan": {"time": "5 min", "mode": "hard"},
            "tests": list(tests.values())}


def write(path, doc):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc))
    return path


def certify(*args):
    return subprocess.run(certify_command(*map(str, args)), capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)


DISK = ("disk", "written MiB/s", "MiB/s")
MEMORY = ("memory", "writes/sec", "writes/sec")


@pytest.fixture(scope="module")
def fleet(tmp_path_factory):
    """Five machines of one run: m03's disk writes at half the others' rate, m05 did not answer,
    m04's report says "DIED"; then the lab's page, JUnit file and JSON document of them."""
    tmp = tmp_path_factory.mktemp("fleet")
    rates = {"m01": 200, "m02": 210, "m03": 98, "m04": 190}
    for host, rate in rates.items():
        write(tmp / host / "report.json",
              report(host, {DISK: rate, MEMORY: 9e6}, verdict="DIED" if host == "m04" else "PASS",
                     version=2 if host == "m02" else 1))
        (tmp / host / "report.html").write_text("<!DOCTYPE html><title>own</title>")
    entries = [f"{h}={tmp / h / 'report.json'}" for h in [*rates, "m05"]]
    proc = certify("fleet", "--run", "night", f"--unreachable=m05@{SEEN}", *entries,
                   "--html", tmp / "fleet.html", "--junit", tmp / "fleet.xml",
                   "--json", tmp / "fleet.json")
    return tmp, proc


def test_the_fleet_marks_the_slow_machine_and_the_one_that_did_not_answer(fleet):
    tmp, proc = fleet
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert proc.stdout.splitlines()[:5] == [
        "m01 (night): PASS", "m02 (night): PASS", "m03 (night): PASS",
        'm04 (night): UNKNOWN (the report says "DIED")',
        f"m05: did not answer; last heard from {SEEN}"]
    doc = json.loads((tmp / "fleet.json").read_text())
    assert doc["counts"] == {"machines": 5, "passed": 3, "failed": 0, "stopped": 0, "unknown": 1,
                             "unreachable": 1, "unreadable": 0}
    (disk,) = [f for f in doc["figures"] if f["test"] == "disk"]
    assert (disk["fleet_median"], disk["outliers"]) == (195, ["m03"])
    m03 = doc["machines"][2]
    assert (m03["serial"], m03["run"], m03["figures"][0]["outlier"]) == ("SN-m03", "night", True)
    assert round(m03["figures"][0]["ratio"], 3) == round(98 / 195, 3)
    assert doc["machines"][4]["last_seen"] == SEEN

    validate_junit(tmp / "fleet.xml")
    suites = ET.parse(tmp / "fleet.xml").getroot().findall("testsuite")
    assert [s.get("name") for s in suites] == [f"certify.m0{i}" for i in range(1, 6)]
    unknown = suites[3].find("testcase[@name='verdict']/error")
    assert (suites[3].get("errors"), unknown.get("type")) == ("1", "verdict")
    error = suites[4].find("testcase/error")
    assert (error.get("type"), error.get("message")) == \
        ("unreachable", f"did not answer; last heard from {SEEN}")

    dom = chromium_dom(tmp / "fleet.html")
    rows = re.findall(r'<tr class="machine".*?</tr>', dom, re.S)
    assert len(rows) == 5
    assert 'class="outlier"' in rows[2] and "0.50×) outlier" in rows[2]
    assert not any("outlier" in r for i, r in enumerate(rows) if i != 2)
    assert "UNREACHABLE" in rows[4] and f"last heard from {SEEN}" in rows[4]
    assert 'href="m01/report.html"' in rows[0] and "SN-m01" in rows[0]
    banner = re.search(r'<section id="verdict".*?</section>', dom, re.S).group(0)
    assert "5 machines: 3 passed, 0 failed, 1 of a verdict certify does not know, 1 did not " \
           "answer" in banner
    assert "m03: disk written MiB/s 98.00, 0.50x the fleet's median 195.00" in banner
    png = tmp / "fleet.png"
    chromium_screenshot(tmp / "fleet.html", png, "--window-size=1400,1100")
    assert png.stat().st_size > 20000


@pytest.mark.sanitize
def test_compare_names_what_got_worse(tmp_path):
    old = write(tmp_path / "old.json", report("m01", {DISK: 200, MEMORY: 9e6}, blocks=[]))
    new = write(tmp_path / "new.json",
                report("m01", {DISK: 120, MEMORY: 9.1e6}, started="2027-01-09T10:00:00+00:00",
                       blocks=[("disk", 5000)], version=2))
    proc = certify("compare", old, new, "--json", tmp_path / "c.json", "--html",
                   tmp_path / "c.html")
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert proc.stdout.splitlines()[:5] == [
        "certify compare: m01 (2027-01-02T10:00:00+00:00) -> m01 (2027-01-09T10:00:00+00:00)",
        "disk written MiB/s: 200.00 -> 120.00, 0.60x: worse by more than 10%",
        "memory writes/sec: 9000000.00 -> 9100000.00, 1.01x",
        "disk: PASS -> FAIL",
        "disk: new bad block 5000"]
    assert "regression: 1 figure worse by more than 10%, 1 test no longer passing, 1 new bad " \
           "block" in proc.stdout
    doc = json.loads((tmp_path / "c.json").read_text())
    assert doc["regressions"] == 3 and doc["new_bad_blocks"] == [{"test": "disk", "block": 5000}]
    # A wider threshold lets the figure by; the failing test and the bad block stay.
    wide = certify("compare", old, new, "--threshold", "50")
    assert wide.returncode == 1 and "regression: 1 test no longer passing, 1 new bad block" \
        in wide.stdout
    same = certify("compare", old, old)
    assert same.returncode == 0 and "no regression" in same.stdout
    dom = chromium_dom(tmp_path / "c.html")
    assert '<tr class="worse"><td>disk</td>' in dom
    png = tmp_path / "compare.png"
    chromium_screenshot(tmp_path / "c.html", png, "--window-size=1000,700")
    assert png.stat().st_size > 10000


@pytest.mark.sanitize
def test_stopped_machines_fail_only_a_strict_fleet(tmp_path):
    a = write(tmp_path / "a.json", report("a", {DISK: 100}))
    b = write(tmp_path / "b.json", report("b", {DISK: 100}, verdict="STOPPED"))
    proc = certify("fleet", a, b, "--json", tmp_path / "f.json")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert json.loads((tmp_path / "f.json").read_text())["counts"]["stopped"] == 1
    assert certify("fleet", "--strict", a, b, "--json", tmp_path / "f.json").returncode == 1
    assert certify("fleet", "--strict", a, "--json", tmp_path / "f.json").returncode == 0


@pytest.mark.sanitize
def test_what_fleet_and_compare_refuse(tmp_path):
    a = write(tmp_path / "a.json", report("a", {DISK: 100}))
    kept = a.read_text()
    link = tmp_path / "link.json"
    os.link(a, link)
    for args in (["fleet", a, "--html", a], ["fleet", f"m=./{a.name}", "--json", link],
                 ["compare", a, a, "--html", a]):
        proc = subprocess.run(certify_command(*map(str, args)), capture_output=True, text=True,
                              timeout=60, cwd=tmp_path)
        assert proc.returncode == 2 and "is one of the reports read" in proc.stderr, proc
    assert a.read_text() == kept
    # Reports that add up to more than one page is made of are refused before any is read.
    huge = tmp_path / "huge.json"
    with open(huge, "wb") as f:
        f.truncate(5 << 30)  # sparse: no disk is used
    proc = certify("fleet", a, huge, "--html", tmp_path / "f.html")
    assert proc.returncode == 2 and "make pages of fewer machines" in proc.stderr, proc.stderr
    assert not (tmp_path / "f.html").exists()
    bad = certify("compare", a, tmp_path / "missing.json")
    assert bad.returncode == 2 and "cannot read" in bad.stderr
