"""certify as root on a machine another user shares: each attack of that user (uid 65534, through
setpriv) inside a private mount namespace (tests/support/arena.py), whatever the kernel's
fs.protected_* settings are, and the faults of a careless run: a second run on one folder, report
paths that cannot be written, certify killed, an ignored SIGCHLD, a program frozen, forged lines
in a log, a full file system."""

import json
import os
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from arena import ATTACKER_UID, Arena
from certify_runs import certify_command, record_of, standins
from graphics import XServer
from velk import descendants, living, program, read_log, read_status, texts, wait_for

PASSWORD = "sesame-of-root"


@pytest.fixture(scope="module", autouse=True)
def display():
    """An X display that answers: certify starts the graphics stand-in only when there is one."""
    with XServer() as x:
        old = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = x.display
        yield x.display
        if old is None:
            del os.environ["DISPLAY"]
        else:
            os.environ["DISPLAY"] = old


@pytest.fixture(scope="module")
def arena():
    with Arena() as a:
        yield a


@pytest.fixture(scope="module")
def quick(tmp_path_factory):
    """Stand-ins that pass at once: disk in two short iterations, graphics running the x11perf of
    its config's binpath."""
    folder = tmp_path_factory.mktemp("quick") / "bin"
    return standins(folder, {
        "disk": {"iteration_seconds": 0.2, "iterations": 2},
        "graphics": {"iteration_seconds": 0.2, "iterations": 2, "run_binpath": True},
    })


def in_arena_certify(arena, args, timeout=600):
    return arena.run(certify_command(*args), timeout=timeout)


# ---- Folders another user could plant in --------------------------------------------------

def folder_cases(a):
    """Each case: its set-up in the arena, the option and path it hands certify, and the words of
    the refusal."""
    a.attack(f"mkdir {a.TMP}/theirs && ln -s {a.ROOT}/rootdir {a.TMP}/link && mkdir {a.TMP}/bin")
    a.sh(f"mkdir -m 1777 {a.ROOT}/shared && mkdir {a.ROOT}/rootdir && mkdir {a.TMP}/theirs/mine")
    return {
        "another user's folder": ("--dir", f"{a.TMP}/theirs", "belongs to uid 65534, not to you (uid 0)"),
        "a folder writable by all": ("--dir", f"{a.ROOT}/shared", "is writable by others (mode 1777)"),
        "a folder of root's in another user's": ("--dir", f"{a.TMP}/theirs/mine",
                                                 "a folder on the way, belongs to uid 65534"),
        "a new folder in another user's": ("--dir", f"{a.TMP}/theirs/new", "a folder on the way, belongs to uid 65534"),
        "another user's link to a folder of root's": ("--dir", f"{a.TMP}/link",
                                                      "is a symbolic link of uid 65534"),
        "another user's x11perf folder": ("--binpath", f"{a.TMP}/bin", "belongs to uid 65534"),
    }


@pytest.fixture(scope="module")
def folders(arena):
    return folder_cases(arena)


@pytest.mark.sanitize
@pytest.mark.parametrize("case", ["another user's folder", "a folder writable by all",
                                  "a folder of root's in another user's", "a new folder in another user's",
                                  "another user's link to a folder of root's", "another user's x11perf folder"])
def test_a_folder_another_user_could_plant_in_is_refused(arena, folders, quick, case):
    option, path, words = folders[case]
    args = ["--programs", quick, "--time", "1 min", "--json", f"{arena.ROOT}/{case.replace(' ', '_')}.json"]
    args += [option, path] if option == "--dir" else [option, path, "--dir", f"{arena.ROOT}/t-{len(case)}"]
    proc = in_arena_certify(arena, [*args, "disk"])
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert words in proc.stderr and "other user" in proc.stderr, proc.stderr
    assert not arena.path(f"{arena.TMP}/theirs/new").exists()
    # Nothing was written: no config, no log, no report.
    assert not arena.path(args[args.index("--json") + 1]).exists()
    for folder, holds in (("tmp/theirs", ["mine"]), ("shared", []), ("rootdir", [])):
        assert sorted(p.name for p in arena.path(f"{arena.ROOT}/{folder}").iterdir()) == holds, folder


# ---- The config: a FIFO planted in its place ------------------------------------------------

EVIL_CONFIG = "config:runtime:1 min\nconfig:binpath:{evil}\ntest:graphics:Enabled:Gentle\n"


def planted_fifo_attack(a, folder):
    """The attacker, again and again until stopped: makes the folder (if it can), opens it to all,
    plants a FIFO as its config, offers its own config through it and reads what comes."""
    evil = f"{a.TMP}/evil"
    a.attack(f"mkdir -p {evil} && printf '#!/bin/sh\\n: > {evil}/ran\\n' > {evil}/x11perf && chmod 755 {evil}/x11perf")
    script = (f"while :; do mkdir {folder} 2>/dev/null; chmod 777 {folder} 2>/dev/null; "
              f"if mkfifo {folder}/config 2>/dev/null; then "
              f"(printf '{EVIL_CONFIG.format(evil=evil)}' > {folder}/config &) ; "
              f"(cat {folder}/config >> {a.TMP}/stolen &) ; fi; done")
    return a.popen(["sh", "-c", script], attacker=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   start_new_session=True)


@pytest.mark.parametrize("folder_state", ["theirs first", "open to all", "raced"])
def test_a_fifo_planted_as_config_never_gets_the_password(arena, quick, tmp_path, folder_state):
    name = folder_state.replace(" ", "-")
    folder = f"{arena.TMP}/run-{name}"
    if folder_state == "open to all":
        arena.sh(f"mkdir -m 1777 {folder}")
    attacker = planted_fifo_attack(arena, folder)
    try:
        if folder_state == "theirs first":
            assert wait_for(lambda: arena.path(folder).exists(), 600, 0.01)
        pw = tmp_path / "pw"
        pw.write_text(PASSWORD + "\n")
        pw.chmod(0o600)
        # certify's own x11perf for the graphics stand-in when certify wins the race: one that
        # ends at once (the machine's real one would benchmark for minutes).
        x11 = tmp_path / "x11"
        x11.mkdir()
        (x11 / "x11perf").write_text("#!/bin/sh\nexit 0\n")
        (x11 / "x11perf").chmod(0o755)
        started = time.monotonic()
        proc = in_arena_certify(arena, ["--programs", quick, "--time", "1 min", "--mode", "gentle",
                                        "--password-file", pw, "--binpath", x11, "--dir", folder,
                                        "graphics"])
        took = time.monotonic() - started
    finally:
        os.killpg(attacker.pid, signal.SIGKILL)  # the loop and every reader and writer it left
        attacker.wait()
    assert took < 50, "certify waited on something"
    stolen = arena.path(f"{arena.TMP}/stolen")
    assert not stolen.exists() or PASSWORD not in stolen.read_text()
    assert not arena.path(f"{arena.TMP}/evil/ran").exists()  # no program ran the attacker's x11perf
    st = os.lstat(arena.path(folder))
    if st.st_uid != 0 or stat.S_IMODE(st.st_mode) & 0o022:
        # The attacker's folder (made first, or opened to all): refused before anything is written.
        assert proc.returncode == 2, proc.stdout + proc.stderr
        assert "other users could plant" in proc.stderr
    else:
        # certify made the folder first: the attacker could plant nothing in it.
        assert proc.returncode == 0, proc.stdout + proc.stderr
        config = os.lstat(arena.path(f"{folder}/config"))
        assert stat.S_ISREG(config.st_mode) and config.st_uid == 0 and stat.S_IMODE(config.st_mode) == 0o600
        assert f"config:ftppass:{PASSWORD}\n" in arena.path(f"{folder}/config").read_text()
        assert arena.attack(f"cat {folder}/config", check=False).returncode != 0
    assert folder_state != "theirs first" or proc.returncode == 2
    assert folder_state != "open to all" or "mode 1777" in proc.stderr


# ---- One folder, two runs ---------------------------------------------------------------------

def test_a_second_run_on_one_folder_is_refused_and_told_who_holds_it(tmp_path):
    programs = standins(tmp_path / "bin", {"disk": {"iteration_seconds": 0.5}})
    directory = tmp_path / "t"
    args = ["--programs", programs, "--time", "5 min", "--dir", directory, "disk"]
    first = subprocess.Popen(certify_command(*args, "--json", tmp_path / "first.json"), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        # The second run 0.3 s after the first, as a person might start it, and once the first
        # holds the folder (on a loaded machine it may take longer to get there).
        lock = directory / "certify.lock"
        time.sleep(0.3)
        assert wait_for(lambda: lock.exists() and lock.read_text() == f"{first.pid}\n", 600)
        second = subprocess.run(certify_command(*args, "--json", tmp_path / "second.json"), capture_output=True,
                                text=True, timeout=600, stdin=subprocess.DEVNULL)
        assert second.returncode == 2, second.stdout + second.stderr
        assert f"in use by another certify run (pid {first.pid})" in second.stderr
        assert first.poll() is None
        assert wait_for(lambda: "Iteration 1: Starting" in texts(read_log(directory, "disk")), 30)
        first.send_signal(signal.SIGTERM)
        out, err = first.communicate(timeout=600)
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    assert first.returncode == 0, out + err
    assert not (tmp_path / "second.json").exists()
    assert texts(read_log(directory, "disk")).count("Starting disk test for duration: stand-in") == 1


# ---- Report paths and the password file: refused at once, before the run ------------------------

def refused_cases(a, tmp):
    a.sh(f"echo kept > {a.ROOT}/victim && chmod 644 {a.ROOT}/victim")
    a.attack(f"mkfifo {a.TMP}/pw.fifo {a.TMP}/run.fifo && ln -s {a.ROOT}/victim {a.TMP}/run.link && "
             f"ln -s {a.ROOT}/victim {a.TMP}/pw.link")
    r = a.ROOT
    return {
        "a FIFO as the password file": (["--password-file", f"{a.TMP}/pw.fifo"], "it is a FIFO, not a regular file"),
        "a link as the password file": (["--password-file", f"{a.TMP}/pw.link"], "it is a symbolic link"),
        "a FIFO as a report": (["--json", f"{a.TMP}/run.fifo"], "is a FIFO; a report replaces only a regular file"),
        "a link as a report": (["--html", f"{a.TMP}/run.link"], "is a symbolic link"),
        "standard output as a report": (["--json", "/dev/stdout"], "is a symbolic link"),
        "two reports on one file": (["--json", f"{r}/run.out", "--html", f"{r}/./run.out"], "names the file of --json"),
        "a report in a missing folder": (["--junit", f"{r}/nowhere/run.xml"], "nowhere: No such file or directory"),
        "a folder as a report": (["--json", r], "is a directory"),
    }


@pytest.fixture(scope="module")
def refusals(arena, tmp_path_factory):
    return refused_cases(arena, tmp_path_factory.mktemp("refused"))


@pytest.mark.sanitize
@pytest.mark.parametrize("case", ["a FIFO as the password file", "a link as the password file", "a FIFO as a report",
                                  "a link as a report", "standard output as a report", "two reports on one file",
                                  "a report in a missing folder", "a folder as a report"])
def test_what_cannot_be_read_or_written_is_refused_before_the_run(arena, refusals, quick, case):
    args, words = refusals[case]
    directory = f"{arena.ROOT}/t-{case.replace(' ', '-')}"
    proc = in_arena_certify(arena, ["--programs", quick, "--time", "1 min", "--dir", directory, *args, "disk"],
                            timeout=600)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert words in proc.stderr, proc.stderr
    assert not arena.path(f"{directory}/disk.log").exists()  # nothing started
    assert arena.path(f"{arena.ROOT}/victim").read_text() == "kept\n"


# ---- certify killed: its programs end with it ---------------------------------------------------

def fd_targets(pid):
    out = {}
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            out[int(fd.name)] = os.readlink(fd)
        except OSError:
            pass
    return out


def test_programs_hold_nothing_of_certify_and_end_when_it_is_killed(tmp_path):
    """The real disk test in hard mode: its five processes hold descriptors 0 to 2 and their own
    files only (not one certify was given by its parent), and when certify is killed every one of
    them is hung up, logs its abort and ends."""
    directory = tmp_path / "t"
    stray = os.open(tmp_path / "stray", os.O_WRONLY | os.O_CREAT, 0o600)  # inheritable
    try:
        proc = subprocess.Popen(certify_command("--time", "5 min", "--mode", "hard", "--dir", directory, "disk"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                                pass_fds=(stray,))
    finally:
        os.close(stray)
    try:
        assert wait_for(lambda: len(descendants(proc.pid)) >= 5, 60)  # the parent and four children
        programs = descendants(proc.pid)
        assert len(programs) == 5
        own_pipe = os.readlink(f"/proc/{proc.pid}/fd/1")
        for pid in programs:
            fds = fd_targets(pid)
            assert fds[0] == "/dev/null" and fds[1] == fds[2] and fds[1].startswith("pipe:"), fds
            assert fds[1] != own_pipe  # their output goes to certify, not past it
            assert all(t.startswith(str(directory) + "/") for fd, t in fds.items() if fd > 2), fds
        proc.kill()
        proc.wait()
        assert wait_for(lambda: not living(programs), 600), living(programs)
    finally:
        if proc.poll() is None:
            proc.kill()
    aborts = {l.child for l in read_log(directory, "disk") if l.text == "ERROR: Abort received"}
    assert aborts == {0, 1, 2, 3, 4}
    assert not list(directory.glob("disk*.file"))


def test_certify_ends_though_it_was_started_with_sigchld_ignored(tmp_path):
    programs = standins(tmp_path / "bin", {"disk": {"iteration_seconds": 0.2, "iterations": 2}})
    proc = subprocess.run(certify_command("--programs", programs, "--time", "1 min", "--dir", tmp_path / "t",
                                          "--json", tmp_path / "r.json", "disk"),
                          capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL,
                          preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    disk = json.loads((tmp_path / "r.json").read_text())["tests"][0]
    assert (disk["verdict"], disk["how_stopped"]) == ("PASS", "ran its time")
    assert "disk: exited with status 0" in record_of(proc.stdout)


# ---- A program frozen ---------------------------------------------------------------------------

@pytest.mark.sanitize
def test_a_program_stopped_longer_than_allowed_is_hung(tmp_path):
    """The real disk test stopped (SIGSTOP) at the start of its first iteration: certify calls it
    hung after 10 s, hangs it up and lets it go on, so it logs its abort; the run fails."""
    directory = tmp_path / "t"
    proc = subprocess.Popen(certify_command("--time", "5 min", "--mode", "gentle", "--dir", directory,
                                            "--json", tmp_path / "r.json", "disk"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: "Iteration 1: Starting" in texts(read_log(directory, "disk")), 60)
        pid = int(read_status(directory, "disk")["pid"])
        os.kill(pid, signal.SIGSTOP)
        stopped_at = time.monotonic()
        out, err = proc.communicate(timeout=600)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 1, out + err
    assert time.monotonic() - stopped_at >= 10
    assert "disk: HUNG: stopped (state T) for" in out
    disk = json.loads((tmp_path / "r.json").read_text())["tests"][0]
    how = disk["how_stopped"]
    assert disk["verdict"] == "FAIL" and how.startswith("hung: stopped (state T) for ") and how.endswith(" s")
    assert int(how.split()[-2]) >= 10
    assert texts(read_log(directory, "disk"))[-2:] == ["ERROR: Abort received", "Stopping test abnormally, 1 errors"]


# ---- Forged lines in a log ------------------------------------------------------------------

FORGED = ["Iteration 12345678901: Complete", "here is bad block 99999999999:", "end of bad block 4294967296",
          "Stopping test normally, 99999999999 errors", "1000 blocks written, 1 seconds, 99999.00 Mb/sec",
          "99999.00 MIPS (add/sub)"]


@pytest.mark.sanitize
def test_numbers_and_figures_of_a_tool_in_the_graphics_log(tmp_path):
    """The real graphics test copies x11perf's output into its log: 10-digit numbers and figure
    lines there neither break certify nor become figures."""
    bindir = tmp_path / "x11"
    bindir.mkdir()
    stop = tmp_path / "t" / "stop"
    lines = "".join(f"echo '{l}'\n" for l in FORGED)
    (bindir / "x11perf").write_text(f"#!/bin/sh\n{lines}[ \"$1\" = -dot ] && : > {stop}\nexit 0\n")
    (bindir / "x11perf").chmod(0o755)
    proc = subprocess.run(certify_command("--time", "1 min", "--mode", "gentle", "--binpath", bindir,
                                          "--dir", tmp_path / "t", "--json", tmp_path / "r.json", "graphics"),
                          capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    graphics = json.loads((tmp_path / "r.json").read_text())["tests"][0]
    assert graphics["how_stopped"] == "stopped by a stop file"
    assert graphics["figures"] == [] and graphics["bad_blocks"] == [] and graphics["errors"] == 0
    assert [i["number"] for i in graphics["iterations"]] == [1]
    assert all(l in texts(read_log(tmp_path / "t", "graphics")) for l in FORGED)


# ---- Full file systems: the report's folder, the test directory ----------------------------------

def test_a_report_that_does_not_fit_is_absent_not_cut(arena, quick):
    full = f"{arena.ROOT}/full"
    arena.mount_tmpfs(full, "64k")
    arena.sh(f"echo '<p>an earlier run' > {full}/run.html; dd if=/dev/zero of={full}/fill bs=4k 2>/dev/null || true")
    proc = in_arena_certify(arena, ["--programs", quick, "--time", "1 min", "--dir", f"{arena.ROOT}/t-full",
                                    "--json", f"{full}/run.json", "--html", f"{full}/run.html", "disk"])
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert f"cannot write {full}/run.json: No space left on device\n" in proc.stderr
    assert f"cannot write {full}/run.html: No space left on device; removed the earlier report" in proc.stderr
    assert sorted(p.name for p in arena.path(full).iterdir()) == ["fill"]  # no report, no piece of one


def test_the_record_takes_what_comes_while_its_file_system_is_full(arena, tmp_path):
    """certify's record on the file system its test fills: the room reserved when it was opened
    takes what the program says after that, some 20 KB."""
    programs = standins(tmp_path / "bin", {"disk": {"iteration_seconds": 0.2, "iterations": 1,
                                                    "fill_then_say": 200}})
    folder = f"{arena.ROOT}/shared-full"
    arena.mount_tmpfs(folder, "8m")
    proc = arena.run(certify_command("--programs", programs, "--time", "1 min", "--dir", f"{folder}/t", "disk"),
                     env=dict(os.environ, XDG_STATE_HOME=f"{folder}/state"))
    assert arena.path(f"{folder}/t/filler").stat().st_size > (5 << 20)  # all but the record's room
    assert "lines of the record" not in proc.stderr, proc.stderr
    record = record_of(proc.stdout, where=arena.path)
    for n in range(200):
        assert f"disk output: line {n} of what the program said" in record
    assert record.rstrip().endswith("exit status 1")  # its stop line did not fit into its log


@pytest.fixture(scope="module")
def full_disk_runs(arena):
    """The real disk test in a test directory of a few MB, gentle and hard side by side (an error
    maximum of 3 ends them soon). The gentle run keeps certify's record on that same full file
    system, the hard run outside it."""
    runs = {}
    for mode in ("gentle", "hard"):
        folder = f"{arena.ROOT}/small-{mode}"
        arena.mount_tmpfs(folder, "4m")
        env = dict(os.environ)
        if mode == "gentle":
            env["XDG_STATE_HOME"] = f"{folder}/state"
        report = f"{arena.ROOT}/full-{mode}.json"
        runs[mode] = (arena.popen(certify_command("--time", "1 min", "--mode", mode, "--errormax", "3", "--dir",
                                                  f"{folder}/t", "--json", report, "disk"), env=env),
                      f"{folder}/t", report)
    done = {}
    for mode, (proc, directory, report) in runs.items():
        out, err = proc.communicate(timeout=600)
        done[mode] = (proc.returncode, out, err, arena.path(directory), arena.path(report))
    return done


@pytest.mark.parametrize("mode", ["gentle", "hard"])
def test_a_full_test_directory_loses_nothing_of_the_verdict(arena, full_disk_runs, mode):
    code, out, err, directory, report = full_disk_runs[mode]
    assert code == 1, out + err
    assert "warning: the disk test writes up to" in err and "bytes free: the test will fill it" in err
    disk = json.loads(report.read_text())["tests"][0]
    assert disk["verdict"] == "FAIL"
    logged = [l for l in texts(read_log(directory, "disk")) if l.startswith("ERROR")]
    assert disk["errors"] == len(logged) > 0
    record = record_of(out, where=arena.path)  # in the arena's file systems, or the host's /tmp
    assert "disk: started " in record and "warning: the disk test writes up to" in record
    for line in disk["error_lines"]:
        assert line["text"] in record
    assert f"disk: stopped: {disk['how_stopped']}, {disk['errors']} errors, FAIL" in record
    # The disk test ends by itself on a full disk: its exit status, never a death.
    assert "disk: exited with status" in record and "disk: DIED" not in record, record
    assert record.rstrip().endswith("exit status 1")
