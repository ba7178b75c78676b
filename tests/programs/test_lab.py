"""The lab playbook (deploy/ansible/certify.yml) against three machines, each a set of private
namespaces running Debian's sshd on its own address of a bridge, driven by ansible-playbook from
a controller namespace with a key made for the lab.

One run certifies the three side by side for a minute; the third machine's test directory is a
tiny tmpfs, so its disk test fails. The reports come back and certify fleet makes the lab's page
and JUnit file of them. A second run is started twice at once, detached (the playbooks return
while it runs): it starts once on each machine, and is stopped on request. A third run loses a
machine's cable while the collect waits on it through ssh's shared connection: the others are
collected and the page says when the lost one was last heard from; plugged in again, it is
collected too. The two sound machines run the gentle memory test, which barely loads this
machine; only the failing one writes, into its 256 KB."""

import fcntl
import html
import json
import os
import re
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from installed import build_deb
from lab import Lab
from velk import BIN, REPO, wait_for

HOSTS = ["lab-a", "lab-b", "lab-c"]
FAILING = "lab-c"
PLANS = {"lab-a": ["memory"], "lab-b": ["memory"], "lab-c": ["disk"]}
JUNIT_XSD = Path(__file__).resolve().parents[1] / "support" / "junit.xsd"
LAB_RUN = REPO / "deploy" / "ansible" / "roles" / "certify" / "files" / "velk-lab-run"
UNPLUGGED = "lab-b"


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


def started_and_refused(output):
    """The hosts the start task started, and those it refused, by one playbook's output."""
    task = output.split("TASK [certify : Start certify, detached, once", 1)[1].split("TASK [", 1)[0]
    started = set(re.findall(r"^changed: \[([^\]]+)\]", task, re.M))
    refused = {h for h in re.findall(r"^fatal: \[([^\]]+)\]: FAILED!.*holds a run already", task,
                                     re.M)}
    return started, refused


@pytest.fixture(scope="module")
def stopped(lab, minute):
    """A five-minute run started by two playbooks at once, detached, then stopped on request
    once every test runs."""
    lab, _, tmp = lab
    both = [lab.playbook_started("--tags", "start", *variables(tmp, "run2", velk_time="5m"))
            for _ in range(2)]
    outputs = [p.communicate(timeout=600)[0] for p in both]
    starts = [(p.returncode, *started_and_refused(out)) for p, out in zip(both, outputs)]
    for host in lab.hosts:
        status = f"cat /var/lib/velk-lab/run2/test/{PLANS[host.name][0]}.status"
        assert wait_for(lambda: "running=Running" in host.inside(status).stdout, timeout=600)
    certifies = {h.name: h.inside("ps -e -o comm=").stdout.split().count("certify")
                 for h in lab.hosts}
    stop = lab.playbook("--tags", "stop", *variables(tmp, "run2"))
    return stop, tmp / "reports" / "run2", (starts, certifies), outputs


@pytest.fixture(scope="module")
def unplugged(lab, stopped):
    """A one-minute run whose collect loses a machine's cable at the worst moment: while the
    collect waits on that machine through ssh's shared connection. Then the cable goes back
    and the run is collected again."""
    lab, _, tmp = lab
    plan = variables(tmp, "run3", velk_time="1m", velk_tests=["memory"])
    start = lab.playbook("--tags", "start", *plan)
    assert start.returncode == 0, start.stdout + start.stderr
    host = lab.hosts[HOSTS.index(UNPLUGGED)]
    seen = (tmp / "reports" / "run3" / UNPLUGGED / "seen").read_text().strip()
    collect = lab.playbook_started("--tags", "collect", *plan)
    lines = []
    # The collect has looked at the machine once and waits to look again: the shared
    # connection is open.
    for line in collect.stdout:
        lines.append(line)
        if line.startswith(f"FAILED - RETRYING: [{UNPLUGGED}]: Wait for certify to end"):
            lab.unplug(host)
            break
    lines += collect.stdout.readlines()
    collect.wait(timeout=600)
    reports = tmp / "reports" / "run3"
    first = ("".join(lines), json.loads((reports / "fleet.json").read_text()),
             ET.parse(reports / "fleet.xml").getroot())
    lab.plug(host)
    assert wait_for(lambda: host.inside("test -f /var/lib/velk-lab/run3/exit").returncode == 0,
                    timeout=300)
    again = lab.playbook("--tags", "collect", *plan)
    return first, seen, again, reports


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
    # Each testsuite is named by the machine's inventory host.
    assert sorted(s.get("name") for s in suites) == [f"certify.{h}" for h in HOSTS]
    failed = {s.get("hostname") or s.get("name"): int(s.get("failures")) for s in suites}
    assert failed == {h: int(h == FAILING) for h in HOSTS}


def test_two_starts_at_once_start_the_run_once_on_each_machine(lab, stopped):
    lab, _, _ = lab
    _, _, (starts, certifies), outputs = stopped
    # One certify runs on each machine.
    assert certifies == {h: 1 for h in HOSTS}, certifies
    for h in HOSTS:
        # One start won on each machine, the other said why it lost.
        won = [h in started for _, started, _ in starts]
        lost = [h in refused for _, _, refused in starts]
        assert sorted(won) == [False, True] and lost == [not w for w in won], outputs
    # A playbook that lost a machine says so by its status.
    for status, started, refused in starts:
        assert (status == 0) == (not refused), (status, outputs)


def test_a_stop_request_ends_every_machine_cleanly(lab, stopped):
    lab, _, _ = lab
    proc, reports, _, _ = stopped
    assert proc.returncode == 0, proc.stdout + proc.stderr
    for host in lab.hosts:
        (test,) = report(reports, host.name)["tests"]
        # A stop that lands in a read pass adds what that pass verified before it ended.
        how = test["how_stopped"]
        assert test["verdict"] == "STOPPED", test
        assert how.split(", verified ")[0] == "stopped by a stop file", how
        assert test["status"]["running"] == "Stopped"
        # Nothing of the run is left on the machine.
        left = host.inside("ps -e -o comm=").stdout.split()
        assert not {"certify", "disk", "memory"} & set(left), left


def test_a_lost_machine_does_not_stall_the_collect_and_can_be_collected_later(unplugged):
    (output, fleet, junit), seen, again, reports = unplugged
    machines = {m["host"]: m for m in fleet["machines"]}
    lost = machines[UNPLUGGED]
    assert (lost["verdict"], lost["unreachable"], lost["last_seen"]) == ("UNREACHABLE", True, seen)
    for host in set(HOSTS) - {UNPLUGGED}:
        assert machines[host]["verdict"] == "PASS", machines[host]
        assert report(reports, host)["tests"][0]["how_stopped"] == "ran its time"
    assert fleet["counts"]["unreachable"] == 1 and fleet["verdict"] == "FAIL"
    assert f"{UNPLUGGED}: did not answer; last heard from {seen}" in output
    suites = {s.get("name"): s for s in junit.findall("testsuite")}
    assert suites[f"certify.{UNPLUGGED}"].find("testcase/error").get("type") == "unreachable"
    # Plugged in again, its run is collected: the page has all three.
    assert again.returncode == 0, again.stdout + again.stderr
    fleet = json.loads((reports / "fleet.json").read_text())
    assert [m["verdict"] for m in fleet["machines"]] == ["PASS"] * 3, fleet


def test_a_start_under_the_run_folders_lock_starts_once(tmp_path):
    """Two starts of one run at once, both waiting for the run folder's lock: one starts, the
    other says why not and changes nothing; the job record names the run that runs."""
    run = tmp_path / "run"
    run.mkdir(mode=0o700)
    held = os.open(run / "lock", os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(held, fcntl.LOCK_EX)
    # Each start's command names the start it came from.
    starts = [subprocess.Popen([LAB_RUN, "start", str(run), "sh", "-c", f"echo start {n}"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
              for n in (1, 2)]
    inode = os.fstat(held).st_ino

    def waiting():
        locks = Path("/proc/locks").read_text().splitlines()
        return sum(1 for l in locks if "->" in l and l.split()[-3].endswith(f":{inode}")) == 2
    assert wait_for(waiting, timeout=60)
    os.close(held)
    results = [p.communicate(timeout=60) + (p.returncode,) for p in starts]
    assert sorted(r[2] for r in results) == [0, 3], results
    (winner,) = [n for n, r in zip((1, 2), results) if r[2] == 0]
    (loser,) = [r for r in results if r[2] == 3]
    assert "holds a run already" in loser[1] and "choose another velk_run" in loser[1]
    job = json.loads((run / "job").read_text())
    assert str(job["pid"]) in results[winner - 1][0]
    assert wait_for(lambda: (run / "exit").exists(), timeout=60)
    assert (run / "certify.out").read_text() == f"start {winner}\n"
    status = json.loads(subprocess.run([LAB_RUN, "status", str(run)], capture_output=True,
                                       text=True, check=True).stdout)
    assert (status["state"], status["rc"], status["stdout_lines"]) == \
        ("ended", 0, [f"start {winner}"])
