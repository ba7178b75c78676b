"""What the kernel and the hardware say during a certify run: real kernel records of a failing
device and of an out-of-memory kill attributed to the test they belong to (and unrelated ones to
the machine), the real smartctl's word on this machine's disk, and health, temperatures,
throttling and memory error counts from stand-in tools and fake sysfs trees in a private mount
namespace."""

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

import velk
from certify_runs import certify_command, standins, validate_report
from faulty_disk import FaultyDevice
from medium import wait_for_line
from removable import write_pattern_image

BIN = Path(os.environ.get("VELK_BIN", Path(__file__).resolve().parents[2] / "build" / "bin"))
FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "smartctl"

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")


@pytest.fixture
def tmp_path():
    """A folder of this test's own: pytest's shared base folder for root is pruned by every
    other session on the machine, which would take a run's trigger file or record mid-run."""
    folder = Path(tempfile.mkdtemp(prefix="velk-evidence-"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def start_certify(tmp_path, *args, box=None):
    """certify started with its record in a folder of this test's; returns the process."""
    env = dict(os.environ, XDG_STATE_HOME=str(tmp_path / "state"))
    command = certify_command(*args)
    if box is not None:
        command = box.argv(command)
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL, env=env)


def record_text(tmp_path):
    records = list((tmp_path / "state" / "certify").glob("*.log"))
    return records[0].read_text(errors="replace") if records else ""


def wait_for_record(tmp_path, proc, text, timeout=120):
    """Waits until certify's own record holds `text` (certify writes each line as it happens)."""
    def seen():
        if text in record_text(tmp_path):
            return True
        assert proc.poll() is None, f"certify ended before {text!r}: {record_text(tmp_path)[-2000:]}"
        return False

    assert velk.wait_for(seen, timeout, interval=0.05), f"{text!r} never in the record"


def finish(proc, timeout=300):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def evidence_of(doc):
    return doc["kernel_and_hardware"]


@needs_root
@pytest.mark.skipif(not (BIN / "penstick").exists() or shutil.which("nbdfuse") is None,
                    reason="penstick or nbdfuse missing")
def test_kernel_io_errors_fail_the_test_that_read_the_device(tmp_path):
    """The real penstick reads a loop device whose reads start failing after its first pass:
    the kernel's own "I/O error, dev loopN" records fail penstick and its why line names them;
    a second failing device read by somebody else during the run goes to the machine."""
    blocks = 17000
    with FaultyDevice(tmp_path / "stick", blocks * 1024) as stick, \
            FaultyDevice(tmp_path / "other", 4 << 20) as other:
        # The pattern of a prepared stick (slabgen's image), synced to this device alone: a sync of
        # every device would wait on any other device of the machine that hangs.
        write_pattern_image(stick.loop, blocks)
        fd = os.open(stick.loop, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        other.fail_reads()
        proc = start_certify(tmp_path, "--time", "1 min", "--mode", "gentle", "--errormax", "20",
                             "--usbdevice", stick.loop, "--dir", tmp_path / "t",
                             "--json", tmp_path / "r.json", "--html", tmp_path / "r.html", "penstick")
        try:
            wait_for_line(tmp_path / "t" / "penstick.log", "Iteration 1: Complete", timeout=120)
            # Reads of the other device fail too, by a process that is none of the run's.
            dd = subprocess.run(["dd", f"if={other.loop}", "of=/dev/null", "bs=4k", "count=1", "iflag=direct"],
                                capture_output=True, text=True, timeout=60)
            assert dd.returncode != 0
            wait_for_record(tmp_path, proc, f", the machine): I/O error, dev {other.name}")
            stick.fail_reads()
            status, out, err = finish(proc)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert status == 1, out + err
    doc = validate_report(tmp_path / "r.json")
    test = doc["tests"][0]
    assert test["verdict"] == "FAIL"
    assert test["why"].startswith(f"penstick: FAIL: the kernel reported "), test["why"]
    assert f" I/O errors on {stick.name} (sector" in test["why"] or \
        f" I/O error on {stick.name} (sector" in test["why"], test["why"]
    assert test["why"] in out
    # The person saw the first of them as it came, once.
    assert out.count(f"penstick: kernel ") == 1 and f"penstick: kernel block I/O error at " in out
    ev = evidence_of(doc)
    assert ev["kernel_log"]["read"] is True
    mine = [r for r in ev["kernel_records"] if r["device"] == stick.name]
    theirs = [r for r in ev["kernel_records"] if r["device"] == other.name]
    assert all(r["test"] == "penstick" for r in mine)
    assert {r["kind"] for r in mine} <= {"block I/O error", "buffer I/O error"}
    assert any(r["kind"] == "block I/O error" and r["sector"] is not None for r in mine)
    assert theirs and all(r["test"] is None for r in theirs)
    # Sequence numbers and kernel times are the kernel's, in order; every record is from the run.
    seqs = [r["seq"] for r in ev["kernel_records"]]
    assert seqs == sorted(seqs)
    assert all(0 <= r["elapsed"] <= doc["seconds"] + 1 for r in ev["kernel_records"])
    record = record_text(tmp_path)
    assert f", penstick): I/O error, dev {stick.name}, sector" in record
    assert "Kernel and hardware" in out and "Kernel and hardware" in (tmp_path / "r.html").read_text()


def memory_cgroup(tmp_path, limit):
    """A new memory cgroup (v2 where its memory controller is, else v1) of `limit` bytes, without
    swap; returns its folder."""
    name = f"velk-evidence-{os.getpid()}-{tmp_path.name}"
    for root, limit_file in ((Path("/sys/fs/cgroup"), "memory.max"),
                             (Path("/sys/fs/cgroup/unified"), "memory.max"),
                             (Path("/sys/fs/cgroup/memory"), "memory.limit_in_bytes")):
        controllers = root / "cgroup.subtree_control"
        if limit_file == "memory.max" and not (controllers.exists() and "memory" in controllers.read_text()):
            continue
        if not (root / "cgroup.procs").exists():
            continue
        folder = root / name
        folder.mkdir()
        (folder / limit_file).write_text(str(limit))
        for swap in ("memory.swap.max", "memory.memsw.limit_in_bytes"):
            if (folder / swap).exists():
                try:
                    (folder / swap).write_text(str(limit) if swap.endswith("bytes") else "0")
                except OSError:
                    pass
        return folder
    pytest.skip("no memory cgroup controller")


@needs_root
def test_out_of_memory_kill_of_a_tests_child_names_itself(tmp_path):
    """A child of the memory test fills more than its cgroup allows: the kernel's out-of-memory
    killer ends it, and certify names the kill (not only the signal) in memory's why line,
    attributed through the process group although the child lived for a moment only."""
    cgroup = memory_cgroup(tmp_path, 64 << 20)
    try:
        programs = standins(tmp_path / "programs",
                            {"memory": {"iteration_seconds": 1,
                                        "hog_at": {"iteration": 1, "cgroup": str(cgroup), "mb": 256}}})
        proc = start_certify(tmp_path, "--time", "1 min", "--dir", tmp_path / "t", "--programs", programs,
                             "--json", tmp_path / "r.json", "memory")
        try:
            wait_for_record(tmp_path, proc, ", memory): Memory cgroup out of memory: Killed process")
            (tmp_path / "t" / "stop").touch()
            status, out, err = finish(proc)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    finally:
        cgroup.rmdir()
    assert status == 1, out + err
    doc = validate_report(tmp_path / "r.json")
    why = doc["tests"][0]["why"]
    assert why.startswith("memory: FAIL: killed by the kernel's out-of-memory killer at "), why
    assert " GiB resident)" in why
    assert "memory: kernel out-of-memory kill at " in out
    kills = [r for r in evidence_of(doc)["kernel_records"] if r["kind"] == "out-of-memory kill"]
    assert kills and kills[0]["test"] == "memory" and kills[0]["pid"] != doc["tests"][0]["status"]["pid"]


@needs_root
@pytest.mark.sanitize
@pytest.mark.skipif(not Path("/usr/sbin/smartctl").exists(), reason="smartmontools not installed")
def test_the_real_smartctl_says_why_this_disk_has_no_health(tmp_path):
    """This machine's own disk through the real smartctl: a virtual disk has no SMART, and the
    report says so in smartctl's words, while the run's verdicts stay what the tests made them."""
    programs = standins(tmp_path / "programs", {"cpu": {"iterations": 1, "iteration_seconds": 0}})
    proc = start_certify(tmp_path, "--time", "1 min", "--dir", tmp_path / "t", "--programs", programs,
                         "--json", tmp_path / "r.json", "cpu")
    status, out, err = finish(proc)
    assert status == 0, out + err
    doc = validate_report(tmp_path / "r.json")
    assert doc["tests"][0]["verdict"] == "PASS"
    disks = evidence_of(doc)["disks"]
    assert len(disks) == 1
    disk = disks[0]
    smart = json.loads(subprocess.run(["/usr/sbin/smartctl", "--json=c", "-x", f"/dev/{disk['name']}"],
                                      capture_output=True, text=True, timeout=120).stdout)
    if "smart_status" in smart:
        pytest.skip("this machine's disk has SMART")
    reason = smart["smartctl"]["messages"][0]["string"]
    assert disk["before"] == {"available": False, "reason": reason}
    assert f"health: {disk['name']}: not available ({reason})" in out


def fake_sys(tmp_path):
    """Fake hwmon, thermal, throttle and EDAC trees, and the sandbox that binds them over the
    kernel's (entries the trees do not fake stay reachable as links to the real ones)."""
    fake = tmp_path / "fake"

    def put(rel, text):
        path = fake / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    put("class/hwmon/hwmon0/name", "coretemp\n")
    put("class/hwmon/hwmon0/temp1_label", "Package id 0\n")
    put("class/hwmon/hwmon0/temp1_input", "45000\n")
    put("class/thermal/thermal_zone0/type", "x86_pkg_temp\n")
    put("class/thermal/thermal_zone0/temp", "44000\n")
    for cpu in ("cpu0", "cpu1"):
        put(f"system/cpu/{cpu}/thermal_throttle/core_throttle_count", "10\n")
        put(f"system/cpu/{cpu}/thermal_throttle/package_throttle_count", "0\n")
    put("system/edac/mc/mc0/ce_count", "0\n")
    put("system/edac/mc/mc0/ue_count", "0\n")
    for real, mine in ((Path("/sys/class"), fake / "class"), (Path("/sys/devices/system"), fake / "system"),
                       (Path("/sys/devices/system/cpu"), fake / "system" / "cpu")):
        for entry in real.iterdir():
            if not (mine / entry.name).exists():
                (mine / entry.name).symlink_to(entry)
    box = velk.Sandbox()
    box.shell(f"mount --bind {fake / 'class'} /sys/class")
    box.shell(f"mount --bind {fake / 'system'} /sys/devices/system")
    return fake, box


def smartctl_standin(tmp_path, documents):
    """A smartctl that prints the fixture documents in turn, one per call."""
    state = tmp_path / "smartctl-calls"
    state.write_text("0")
    script = tmp_path / "smartctl"
    script.write_text(
        "#!/usr/bin/python3\n"
        "import sys\n"
        f"docs = {[str(FIXTURES / d) for d in documents]!r}\n"
        f"state = {str(state)!r}\n"
        "n = int(open(state).read())\n"
        "open(state, 'w').write(str(n + 1))\n"
        "sys.stdout.write(open(docs[min(n, len(docs) - 1)]).read())\n")
    script.chmod(0o755)
    return script, state


@needs_root
@pytest.mark.sanitize
def test_health_temperatures_throttling_and_memory_errors_in_every_report(tmp_path):
    """A disk whose reallocated and pending sectors grow during the run fails the disk test;
    an uncorrected memory error counted by EDAC fails memory; the temperatures' maximum and the
    throttle events of the run are in the summary, the JSON and the HTML chart."""
    fake, box = fake_sys(tmp_path)
    smartctl, calls = smartctl_standin(tmp_path, ["sata-before.json", "sata-after.json"])
    box.place(smartctl, "/usr/sbin/smartctl")
    programs = standins(tmp_path / "programs", {"disk": {"iteration_seconds": 1},
                                                "memory": {"iteration_seconds": 1}})
    proc = start_certify(tmp_path, "--time", "1 min", "--dir", tmp_path / "t", "--programs", programs,
                         "--json", tmp_path / "r.json", "--html", tmp_path / "r.html", "disk", "memory", box=box)
    try:
        wait_for_line(tmp_path / "t" / "disk.log", "Iteration 1: Complete", proc=proc)
        wait_for_line(tmp_path / "t" / "memory.log", "Iteration 1: Complete", proc=proc)
        # During the run: a hotter package, throttle events and an uncorrected memory error.
        (fake / "class/hwmon/hwmon0/temp1_input").write_text("97500\n")
        (fake / "system/cpu/cpu1/thermal_throttle/core_throttle_count").write_text("14\n")
        (fake / "system/edac/mc/mc0/ue_count").write_text("1\n")
        (fake / "system/edac/mc/mc0/ce_count").write_text("3\n")
        (tmp_path / "t" / "stop").touch()
        status, out, err = finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert status == 1, out + err
    assert calls.read_text() == "2"  # before and after, of the one disk
    doc = validate_report(tmp_path / "r.json")
    why = {t["name"]: t["why"] for t in doc["tests"]}
    disk_name = evidence_of(doc)["disks"][0]["name"]
    assert why["disk"] == (f"disk: FAIL: {disk_name}: reallocated sectors grew from 0 to 2 during the run; "
                           f"{disk_name}: pending sectors grew from 0 to 1 during the run"), why
    assert why["memory"] == "memory: FAIL: the memory controllers counted 1 uncorrected memory error during the run"
    ev = evidence_of(doc)
    assert ev["edac"] == {"available": True, "corrected_before": 0, "corrected_after": 3,
                          "uncorrected_before": 0, "uncorrected_after": 1}
    sensors = {s["name"]: s for s in ev["temperatures"]}
    assert sensors["coretemp Package id 0"]["max"] == 97.5
    assert sensors["thermal_zone0 x86_pkg_temp"]["max"] == 44.0
    assert ev["throttle"]["events"] == 4
    assert {t["name"]: t["throttle_events"] for t in doc["tests"]} == {"disk": 4, "memory": 4}
    assert "coretemp Package id 0: max 97.5 C" in out
    assert "throttled: 4 events" in out
    html = (tmp_path / "r.html").read_text()
    assert 'id="temperatures"' in html and "coretemp Package id 0" in html
