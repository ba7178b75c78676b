"""The programs run as root in a test directory that another user can write to (mode 1777), as on a
shared machine: that user (uid 65534, through setpriv) plants links, FIFOs, hard links and files
of its own where the programs' files go, and nothing of it may change a file of root's, feed the
program a configuration, stop a run or hang it. Also the careless starts: SIGCHLD ignored, a
hang-up in the configuration's pause, a test directory whose path does not fit, a directory that
does not exist.

The tests hold whatever the kernel's fs.protected_* settings are: where a setting keeps the user
from planting (a hard link to another user's file), root plants the same thing, and the program
must refuse it all the same. All runs start at once in the module fixture (some 15 seconds).
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import removable
import velk
from robust import in_parallel, result_of

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
VICTIM_TEXT = b"root:x:0:0:root:/root:/bin/bash\n" * 64
STOP = ["Stopping test abnormally, 0 errors"]


def as_nobody(*command):
    """The other user's step; its result (a failed step is for the caller to judge)."""
    return subprocess.run(NOBODY + [str(c) for c in command], capture_output=True, text=True)


class Place:
    """A folder of one run: root's victims (files nobody else may change) beside a test
    directory of mode 1777 that the other user may write to."""

    def __init__(self, root, name):
        prefix = "".join(c if c.isalnum() else "-" for c in name)
        self.base = Path(tempfile.mkdtemp(prefix=f"{prefix}-", dir=root))
        self.base.chmod(0o755)
        self.victims = self.base / "victims"
        self.victims.mkdir()
        self.dir = self.base / "t"
        self.dir.mkdir()
        self.dir.chmod(0o1777)

    def victim(self, name):
        path = self.victims / name
        path.write_bytes(VICTIM_TEXT)
        return path

    def unchanged(self):
        """The victims that are no longer as they were (empty when all are)."""
        return [p.name for p in self.victims.iterdir() if p.read_bytes() != VICTIM_TEXT]


class Outcome:
    def __init__(self, place, proc_result, seconds, test="disk", **extra):
        self.place, self.dir = place, place.dir
        self.returncode, self.stdout, self.stderr = proc_result
        self.seconds = seconds
        self.lines = velk.read_log(place.dir, test)
        self.texts = velk.texts(self.lines)
        self.status = velk.read_status(place.dir, test)
        self.__dict__.update(extra)


def run(command, timeout=600, **kw):
    """Runs a program to its end: ((status, stdout, stderr), seconds, CPU seconds it used, as
    the kernel accounted them when it was reaped). Status None: it had to be killed."""
    started = time.monotonic()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([str(c) for c in command], stdout=out, stderr=err, **kw)
        deadline = started + timeout
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid != 0:
                break
            if time.monotonic() > deadline:
                proc.kill()
                pid, status, usage = os.wait4(proc.pid, 0)
                status = None
                break
            time.sleep(0.01)
        proc.returncode = -1 if status is None else os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        result = (None if status is None else proc.returncode, out.read().decode(),
                  err.read().decode())
    return result, time.monotonic() - started, usage.ru_utime + usage.ru_stime


def ended(proc, timeout=600):
    """(status, stdout, stderr) of a started program once it ends; status None: killed."""
    try:
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out, err
    except subprocess.TimeoutExpired:
        proc.kill()
        return (None,) + proc.communicate()


# ---- Links planted where the program writes ---------------------------------------------------


def planted(root, what):
    """A hard run with a stop file of root's from the start (one short iteration) in a directory
    where the other user planted `what` first."""
    place = Place(root, what)
    d = place.dir
    velk.write_config(d, "disk", mode="Hard")
    place.new = place.victims / "created"  # a link to here must not bring it into being
    if what == "pattern and status links":
        for k in (1, 2, 4):
            assert as_nobody("ln", "-s", place.victim(f"file{k}"), d / f"disk.{k}.file").returncode == 0
        assert as_nobody("ln", "-s", place.new, d / "disk.3.file").returncode == 0
        # The status's temporary name carries the pid: in a pid namespace of its own the program
        # is pid 1 and its children the next few, so every name it may take is planted.
        victim = place.victim("status")
        script = "import os, sys\nfor p in range(1, 65): os.symlink(sys.argv[1], f'{sys.argv[2]}/disk.status.{p}.tmp')"
        assert as_nobody("/usr/bin/python3", "-c", script, victim, d).returncode == 0
    elif what == "log link":
        assert as_nobody("ln", "-s", place.victim("log"), d / "disk.log").returncode == 0
    elif what == "log hard link":
        victim = place.victim("log")
        if as_nobody("ln", victim, d / "disk.log").returncode != 0:
            os.link(victim, d / "disk.log")  # fs.protected_hardlinks keeps the user from it
    (d / "stop").touch()
    result, seconds, _ = run(["unshare", "--pid", "--fork", "--kill-child", velk.program("disk"), d])
    return Outcome(place, result, seconds, listing=sorted(p.name for p in d.iterdir()))


PLANTS = ["pattern and status links", "log link", "log hard link"]


@pytest.mark.parametrize("what", PLANTS)
def test_planted_links_change_no_file_of_roots(runs, what):
    o = result_of(runs, what)
    assert o.returncode is not None, "the run did not end"
    assert o.place.unchanged() == []
    assert not o.place.new.exists()
    # Every pattern file was the program's own, and went after its verify pass.
    assert not [name for name in o.listing if name.endswith(".file")]
    assert o.status["running"] == "Stopped" and o.status["errors"] == "0"


def test_pattern_files_and_status_are_made_new_beside_planted_links(runs):
    o = result_of(runs, "pattern and status links")
    assert o.returncode == 0, o.stderr
    assert o.stderr == ""
    for k in (1, 2, 3, 4):
        child = velk.texts(o.lines, child=k)
        figures = [t for t in child if " blocks written, " in t or " blocks summed, " in t]
        assert [t.split(",")[0] for t in figures] == ["1000 blocks written", "1000 blocks summed"]
    assert o.texts[-1] == STOP[0]
    assert not (o.dir / "disk.status").is_symlink()
    assert "disk.status.1.tmp" not in o.listing  # its own stale name was removed, then renamed


@pytest.mark.parametrize("what, why", [("log link", "it is a symbolic link"),
                                       ("log hard link", "it has 2 hard links")])
def test_planted_log_is_refused_once_and_the_run_says_lines_were_lost(runs, what, why):
    o = result_of(runs, what)
    # Five processes lost every line: standard error hears of it once, the exit status tells.
    assert o.stderr == f"disk: cannot write {o.dir}/disk.log: {why}\n"
    assert o.returncode == 3


# ---- Configurations planted or left open -------------------------------------------------------


def planted_config(root, what):
    place = Place(root, what)
    config = place.dir / "config"
    if what == "fifo":
        assert as_nobody("mkfifo", config).returncode == 0
    elif what == "link to /dev/zero":
        assert as_nobody("ln", "-s", "/dev/zero", config).returncode == 0
    elif what == "another user's file":
        text = f"config:runtime:1 min\ntest:disk:Gentle\nconfig:binpath:{place.base}\n"
        assert as_nobody("/usr/bin/python3", "-c",
                         "import sys; open(sys.argv[1], 'w').write(sys.argv[2])",
                         config, text).returncode == 0
    elif what == "file others may write":
        velk.write_config(place.dir, "disk")
        config.chmod(0o666)
    result, seconds, cpu = run([velk.program("disk"), place.dir], timeout=600)
    return Outcome(place, result, seconds, cpu=cpu)


CONFIGS = [
    ("fifo", "it is not a regular file"),
    ("link to /dev/zero", "it is a symbolic link"),
    ("another user's file", "it belongs to uid 65534, not to this user or root"),
    ("file others may write", "other users may change it (mode 666)"),
]


@pytest.mark.sanitize
@pytest.mark.parametrize("what, why", CONFIGS)
def test_untrusted_config_ends_the_program_at_once_with_the_reason(runs, what, why):
    o = result_of(runs, f"config: {what}")
    assert o.returncode == 0, "the program did not end by itself"
    assert o.texts == [f"ERROR: Unable to open {o.dir}/config: {why}"]
    assert o.status["running"] == "Starting" and o.status["errors"] == "1"
    # No configuration pause, no read of endless data: it ended at once, having used next to no
    # processor time.
    assert o.seconds < 10 and o.cpu < 1, (o.seconds, o.cpu)


# ---- A stop file of another user's ------------------------------------------------------------


def foreign_stop(root, what):
    """A floppy run (written once, then verified every 2 seconds or so) where the other user's stop file
    is there from the start: the run goes on past two iterations' stop checks, then root's own
    stop file ends it."""
    place = Place(root, what)
    d = place.dir
    # Ended by root's stop file, never by its run time, however slow the machine.
    velk.write_config(d, "floppy", mode="Hard", runtime="15 min")
    image = removable.sparse_image(place.base / "floppy.img", removable.FLOPPY_BYTES)
    box = velk.Sandbox().place(image, "/dev/rfd0135ds18").place(image, "/dev/fd0135ds18")
    if what == "another user's stop file":
        assert as_nobody("touch", d / "stop").returncode == 0
    else:
        assert as_nobody("ln", "-s", "/etc/passwd", d / "stop").returncode == 0
    started = time.monotonic()
    proc = velk.start_program("floppy", d, sandbox=box)
    went_on = velk.wait_for_log(d, "floppy", "Iteration 3: Starting", timeout=600)
    (d / "stop").unlink()
    (d / "stop").touch()
    result = ended(proc)
    shutil.rmtree(box.tmp, ignore_errors=True)
    return Outcome(place, result, time.monotonic() - started, test="floppy", went_on=went_on)


STOPS = [("another user's stop file", "it belongs to uid 65534, not to this user or root"),
         ("link to /etc/passwd", "it is a symbolic link")]


@pytest.mark.parametrize("what, why", STOPS)
def test_another_users_stop_file_is_ignored_and_said_once(runs, what, why):
    o = result_of(runs, what)
    assert o.went_on, o.texts
    assert o.texts.count(f"Ignoring the stop file {o.dir}/stop: {why}") == 1
    assert o.returncode == 0, o.stderr
    assert o.texts[-1] == "Stopping test abnormally, 0 errors"  # root's own stop file
    assert o.status["running"] == "Stopped"


# ---- Careless starts --------------------------------------------------------------------------


def sigchld_ignored(root):
    """Hard mode started with SIGCHLD ignored, every child meeting a write error (a file size
    limit of 128 KiB; SIGXFSZ ignored), a stop file from the start."""
    place = Place(root, "sigchld")
    velk.write_config(place.dir, "disk", mode="Hard")
    (place.dir / "stop").touch()
    result, seconds, _ = run(["prlimit", "--fsize=131072", "env", "--ignore-signal=CHLD",
                           "--ignore-signal=XFSZ", velk.program("disk"), place.dir])
    return Outcome(place, result, seconds)


@pytest.mark.sanitize
def test_children_errors_count_with_sigchld_ignored_at_the_start(runs):
    o = result_of(runs, "sigchld")
    assert o.returncode == 0, o.stderr
    parent = velk.texts(o.lines, child=0)
    for k in (1, 2, 3, 4):
        assert velk.texts(o.lines, child=k)[0] == "Write error"
        assert parent.count(f"ERROR: Child {k} had errors, see above") == 1
    assert parent[-1] == "Stopping test abnormally, 4 errors"
    assert o.status["errors"] == "4"


def blocked_and_pending(pid):
    """(blocked, pending) signal masks of process pid, from /proc."""
    fields = dict(line.split(":\t", 1) for line in
                  Path(f"/proc/{pid}/status").read_text().splitlines() if ":\t" in line)
    return int(fields["SigBlk"], 16), int(fields["ShdPnd"], 16) | int(fields["SigPnd"], 16)


def bit(sig):
    return 1 << (sig - 1)


def hang_up_in_the_pause(root, name, signals):
    """The signals come while the program sits in the configuration's 3-second pause: it is
    stopped there (SIGSTOP) as soon as its first status appears, the signals are sent, and it is
    let go. The pause is checked from outside: no log yet, the signals blocked and pending."""
    for attempt in range(3):
        place = Place(root, name)
        d = place.dir
        velk.write_config(d, "disk", mode="Gentle")
        started = time.monotonic()
        proc = subprocess.Popen(["env", "--default-signal=INT", velk.program("disk"), d],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        velk.wait_for(lambda: (d / "disk.status").exists(), 600, interval=0.002)
        os.kill(proc.pid, signal.SIGSTOP)
        velk.wait_for(lambda: removable.process_state(proc.pid) == "T", 600, interval=0.01)
        in_pause = not (d / "disk.log").exists()
        for sig in signals:
            os.kill(proc.pid, sig)
        masks = blocked_and_pending(proc.pid)
        os.kill(proc.pid, signal.SIGCONT)
        result = ended(proc)
        if in_pause:  # else it was past the pause when stopped (a machine under load): again
            return Outcome(place, result, time.monotonic() - started, masks=masks)
    raise AssertionError("the program was never caught in its configuration pause")


HANGUPS = {
    "hang-up": [signal.SIGHUP],
    "two hang-ups": [signal.SIGHUP, signal.SIGHUP],
    "interrupt and hang-up": [signal.SIGINT, signal.SIGHUP],
}


@pytest.mark.sanitize
@pytest.mark.parametrize("name", HANGUPS)
def test_hang_up_in_the_configuration_pause_ends_in_the_handler(runs, name):
    o = result_of(runs, name)
    blocked, pending = o.masks
    for sig in HANGUPS[name]:
        assert blocked & bit(sig) and pending & bit(sig), (name, hex(blocked), hex(pending))
    assert o.returncode == 0, o.stderr
    # The start is logged, then the abort: one error line and one stop line.
    assert o.texts[1:] == ["Starting disk test for duration: 1 min", "ERROR: Abort received",
                           "Stopping test abnormally, 1 errors"]
    assert o.status["running"] == "Stopped"
    assert not (o.dir / "disk.file").exists()


def long_directory(root):
    """A test directory of 4,028 characters, a good config in it: refused, and nothing written
    anywhere (a cut path would name a file some levels up)."""
    place = Place(root, "long")
    d = str(place.dir)
    while len(d) < 4028:
        d += "/" + "d" * min(200, 4028 - len(d) - 1)
    os.makedirs(d)
    velk.write_config(d, "disk")
    before = sorted(str(p) for p in place.base.rglob("*"))
    result, seconds, _ = run([velk.program("disk"), d])
    after = sorted(str(p) for p in place.base.rglob("*"))
    return Outcome(place, result, seconds, long=d, before=before, after=after)


@pytest.mark.sanitize
def test_test_directory_too_long_for_its_paths_is_refused_and_nothing_written(runs):
    o = result_of(runs, "long")
    assert o.returncode == 0
    assert o.after == o.before
    assert o.stderr == (f"disk: cannot write {o.long}/disk.log: File name too long\n"
                        f"disk: cannot write {o.long}/disk.status: File name too long\n"
                        f"disk: Unable to open {o.long}/config: File name too long\n")


def missing_directory(root, args):
    place = Place(root, "missing")
    result, seconds, _ = run([velk.program("disk"), *args], cwd=place.base)
    return Outcome(place, result, seconds, files=sorted(p.name for p in place.base.iterdir()))


@pytest.mark.sanitize
@pytest.mark.parametrize("arg", ["--help", "/nonexistent/t"])
def test_missing_test_directory_is_said_on_standard_error(runs, arg):
    o = result_of(runs, f"missing {arg}")
    assert o.returncode == 0
    assert o.stderr == (f"disk: cannot write {arg}/disk.log: No such file or directory\n"
                        f"disk: cannot write {arg}/disk.status: No such file or directory\n"
                        f"disk: Unable to open {arg}/config: No such file or directory\n")
    assert o.files == ["t", "victims"]  # nothing made where it was started


@pytest.fixture(scope="module")
def runs():
    root = Path(tempfile.mkdtemp(prefix="velk-attacks-"))
    root.chmod(0o755)
    jobs = {what: (lambda what=what: planted(root, what)) for what in PLANTS}
    jobs.update({f"config: {what}": (lambda what=what: planted_config(root, what))
                 for what, _ in CONFIGS})
    jobs.update({what: (lambda what=what: foreign_stop(root, what)) for what, _ in STOPS})
    jobs.update({name: (lambda name=name: hang_up_in_the_pause(root, name, sigs))
                 for name, sigs in HANGUPS.items()})
    jobs["sigchld"] = lambda: sigchld_ignored(root)
    jobs["long"] = lambda: long_directory(root)
    for arg in ("--help", "/nonexistent/t"):
        jobs[f"missing {arg}"] = lambda arg=arg: missing_directory(root, [arg])
    yield in_parallel(jobs, workers=8)
    shutil.rmtree(root, ignore_errors=True)
