"""`make run` as a newcomer types it in a fresh checkout, on a machine without the test-only
packages (GoogleTest, Google Benchmark, FUSE, help2man are hidden in a private mount namespace):
it builds the programs and certify alone and starts certify's default plan, and a Ctrl-C (SIGINT
to the foreground process group, as the terminal sends it) ends the run cleanly with its
summary."""

import glob
import os
import shlex
import shutil
import signal
import subprocess

import pytest

from velk import REPO, Sandbox, read_status, wait_for

# What `make check` installs beside the run-time packages: none of it may be needed.
TEST_ONLY = ["/usr/include/gtest", "/usr/include/gmock", "/usr/include/benchmark",
             *glob.glob("/usr/lib/*/cmake/GTest"), *glob.glob("/usr/lib/*/cmake/benchmark"),
             *glob.glob("/usr/lib/*/pkgconfig/fuse3.pc"), "/usr/bin/help2man"]

DEFAULT_PLAN = ["disk", "cpu", "memory"]


def fresh_checkout(dest):
    """The files a clone of this tree has: the tracked ones and the new ones not ignored."""
    names = subprocess.run(
        ["git", "-C", str(REPO), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        capture_output=True, check=True).stdout.decode().split("\0")
    for name in filter(None, names):
        source = REPO / name
        if source.is_file():
            (dest / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, dest / name)


@pytest.fixture(scope="module")
def interrupted_run(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("make-run")
    checkout = tmp / "velk"
    fresh_checkout(checkout)
    testdir = tmp / "t"
    sandbox = Sandbox()
    for path in TEST_ONLY:
        if os.path.exists(path):
            sandbox.remove(path)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "MAKEFLAGS", "MAKELEVEL")}
    certify = f"--time 1m --mode gentle --dir {shlex.quote(str(testdir))}"
    out = open(tmp / "make.out", "w")
    # The default plan's memory test takes half the machine's memory, on a machine that other
    # tests share: a 2 GB data limit sizes its area as on a smaller machine. The build is not
    # optimised (BUILD_TYPE=Debug), which halves its time on a CI machine of two processors; what
    # it builds and what it needs are the same.
    proc = sandbox.popen(["prlimit", f"--data={2 << 30}", "make", "-C", checkout, "run",
                          "BUILD_TYPE=Debug", f"CERTIFY={certify}"], env=env,
                         stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        running = wait_for(
            lambda: proc.poll() is not None or all(
                read_status(testdir, t).get("running") == "Running" for t in DEFAULT_PLAN),
            timeout=800, interval=1)
        assert running and proc.poll() is None, (tmp / "make.out").read_text()[-3000:]
        os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C at the terminal
        proc.wait(timeout=600)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        out.close()
    return checkout, testdir, (tmp / "make.out").read_text()


def test_builds_only_the_programs_and_certify(interrupted_run):
    checkout, _, output = interrupted_run
    build = checkout / "build"
    assert "BUILD_TESTING:BOOL=OFF" in (build / "CMakeCache.txt").read_text()
    assert not (build / "tests").exists() and not (build / "bench").exists()
    built = sorted(p.name for p in (build / "bin").iterdir())
    assert built == sorted(["certify", "network", "cpu", "memory", "disk", "cdrom", "floppy",
                            "penstick", "penwriter", "cdrw", "dvdrw", "graphics", "slabgen",
                            "systag"])
    assert "installing:" not in output  # every run-time package was there already


def test_ctrl_c_stops_the_default_plan_cleanly(interrupted_run):
    _, testdir, output = interrupted_run
    assert (testdir / "stop").exists()
    for test in DEFAULT_PLAN:
        assert read_status(testdir, test)["running"] == "Stopped"
        log = (testdir / f"{test}.log").read_text()
        assert "Stopping test abnormally, 0 errors" in log
    # The summary and where the logs are, printed before make itself gives up.
    summary = output[output.rindex("how it stopped"):]
    for test in DEFAULT_PLAN:
        assert any(line.split()[:1] == [test] and "STOPPED" in line
                   for line in summary.splitlines()), summary
    assert f"logs: {testdir}" in output
