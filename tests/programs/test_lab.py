"""The lab playbook (deploy/ansible/certify.yml) against three machines, each a set of private
namespaces running Debian's sshd on its own address of a bridge, driven by ansible-playbook from
a controller namespace with a key made for the lab.

One run certifies the three side by side for a minute; the third machine's test directory is a
tiny tmpfs, so its disk test fails. The reports come back and certify fleet makes the lab's page
and JUnit file of them. A second run is started detached (the playbook returns while it runs)
and stopped on request. The two sound machines run the gentle memory test, which barely loads
this machine; only the failing one writes, into its 256 KB."""

import html
import json
import re
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from installed import build_deb
from lab import Lab
from velk import BIN, wait_for

HOSTS = ["lab-a", "lab-b", "lab-c"]
FAILING = "lab-c"
PLANS = {"lab-a": ["memory"], "lab-b": ["memory"], "lab-c": ["disk"]}
JUNIT_XSD = Path(__file__).resolve().parents[1] / "support" / "junit.xsd"


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("lab")
    deb = build_deb(tmp / "deb")
    lab = Lab(tmp, {h: {"velk_tests": PLANS[h]} for h in HOSTS})
    # The failing machine: the first run's test directory holds 256 KB.
    test_dir = "$ROOT/var/lib/velk-lab/run1/test"
    lab.hosts[HOSTS.index(FAILING)].before(
        f"mkdir -p \"{test_dir}\" && mount -t tmpfs -o size=256k,mode=700 tmpfs \"{test_dir}\"")
    try:
        yield lab.start(), deb, tmp
    finally:
        lab.stop()


def variables(tmp, run, **more):
    plan = {"velk_run": run, "velk_mode": "gentle",
            "velk_reports": str(tmp / "reports" / run), "velk_certify": str(BIN / "certify"),
            "velk_poll": 1, **more}
    return ["-e", json.dumps(plan)]


@pytest.fixture(scope="module")
def minute(lab):
    """A one-minute run on the three machines, from the installation to the fleet page."""
    lab, deb, tmp = lab
    proc = lab.playbook(*variables(tmp, "run1", velk_deb=str(deb), velk_time="1m"))
    return proc, tmp / "reports" / "run1"


@pytest.fixture(scope="module")
def stopped(lab, minute):
    """A five-minute run started detached, then stopped on request once every test runs."""
    lab, _, tmp = lab
    start = lab.playbook("--tags", "start", *variables(tmp, "run2", velk_time="5m"))
    assert start.returncode == 0, start.stdout + start.stderr
    for host in lab.hosts:
        status = f"cat /var/lib/velk-lab/run2/test/{PLANS[host.name][0]}.status"
        assert wait_for(lambda: "running=Running" in host.inside(status).stdout, timeout=600)
    stop = lab.playbook("--tags", "stop", *variables(tmp, "run2"))
    return stop, tmp / "reports" / "run2"


def report(reports, host):
    return json.loads((reports / host / "report.json").read_text())


def test_a_minute_on_three_machines(minute):
    proc, reports = minute
    assert proc.returncode == 0, proc.stdout + proc.stderr
    for host in HOSTS:
        for kind in ("json", "xml", "html"):
            assert (reports / host / f"report.{kind}").stat().st_size > 0
        doc = report(reports, host)
        assert doc["machine"]["hostname"] == host  # each ran on its own machine
        (test,) = doc["tests"]
        assert test["name"] == PLANS[host][0]
        assert test["verdict"] == ("FAIL" if host == FAILING else "PASS"), test
        if host != FAILING:
            assert test["how_stopped"] == "ran its time"
    # Side by side: the three runs overlapped.
    spans = [(report(reports, h)["started"], report(reports, h)["ended"]) for h in HOSTS]
    assert max(s for s, _ in spans) < min(e for _, e in spans)


def test_the_fleet_page_shows_the_failing_machine_and_why(minute):
    proc, reports = minute
    why = report(reports, FAILING)["why"]
    assert why, report(reports, FAILING)
    page = (reports / "fleet.html").read_text()
    rows = {h: re.search(rf"<tr[^>]*>(?:(?!</tr>).)*>{re.escape(h)}<(?:(?!</tr>).)*</tr>", page,
                         re.S).group(0) for h in HOSTS}
    for host in HOSTS:
        assert f'href="{host}/report.html"' in rows[host]
        assert ("FAIL" in rows[host]) == (host == FAILING)
    text = html.unescape(re.sub(r"<[^>]*>", " ", rows[FAILING]))
    assert all(w in text for w in why), (why, text)
    # The play's own summary names the machines too.
    assert all(h in proc.stdout for h in HOSTS)


def test_the_fleet_junit_is_valid_with_one_testsuite_per_machine(minute):
    _, reports = minute
    junit = reports / "fleet.xml"
    lint = subprocess.run(["xmllint", "--noout", "--schema", str(JUNIT_XSD), str(junit)],
                          capture_output=True, text=True)
    assert lint.returncode == 0, lint.stderr
    suites = ET.parse(junit).getroot().findall("testsuite")
    assert sorted(s.get("hostname") or s.get("name") for s in suites) == HOSTS
    failed = {s.get("hostname") or s.get("name"): int(s.get("failures")) for s in suites}
    assert failed == {h: int(h == FAILING) for h in HOSTS}


def test_a_stop_request_ends_every_machine_cleanly(lab, stopped):
    lab, _, _ = lab
    proc, reports = stopped
    assert proc.returncode == 0, proc.stdout + proc.stderr
    for host in lab.hosts:
        (test,) = report(reports, host.name)["tests"]
        assert (test["verdict"], test["how_stopped"]) == ("STOPPED", "stopped by a stop file")
        assert test["status"]["running"] == "Stopped"
        # Nothing of the run is left on the machine.
        left = host.inside("ps -e -o comm=").stdout.split()
        assert not {"certify", "disk", "memory"} & set(left), left
