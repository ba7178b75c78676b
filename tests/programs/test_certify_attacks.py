"""certify as root on a machine another user shares: each attack of that user (uid 65534, through
setpriv) inside a private mount namespace (tests/support/arena.py), whatever the kernel's
fs.protected_* settings are, and the faults of a careless run: a second run on one folder, report
paths that cannot be written, certify killed, an ignored SIGCHLD, a program frozen, forged lines
in a log, a full file system."""

import hashlib
import json
import os
import pty
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from arena import ATTACKER_UID, Arena
from faultfs import FAULTFS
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


# ---- Device and image paths another user could lead elsewhere -------------------------------

FLOPPY_BYTES = 1474560


def device_path_cases(a):
    """Each case: the arguments after certify's own, and the words of the refusal. The victim is
    a root-only file another user would have certify overwrite."""
    a.sh(f"mkdir -m 0700 {a.ROOT}/secret && head -c 38 /dev/urandom > {a.ROOT}/secret/victim && "
         f"chmod 600 {a.ROOT}/secret/victim && mkdir {a.ROOT}/imgs && "
         f"truncate -s {FLOPPY_BYTES} {a.ROOT}/imgs/floppy.img")
    victim = f"{a.ROOT}/secret/victim"
    a.attack(f"ln -s {victim} {a.TMP}/floppy.img && ln -s {victim} {a.TMP}/stick.img && "
             f"ln -s {a.ROOT}/imgs {a.TMP}/lab && truncate -s {FLOPPY_BYTES} {a.TMP}/own.img")
    floppy = ["--time", "1 min", "--mode", "gentle", "--yes", "--floppy"]
    return {
        "an image link": ([*floppy, f"{a.TMP}/floppy.img", "floppy"],
                          f"{a.TMP}/floppy.img is a symbolic link of uid 65534 to {victim}, who chooses"),
        "a folder link": ([*floppy, f"{a.TMP}/lab/floppy.img", "floppy"],
                          f"{a.TMP}/lab is a symbolic link of uid 65534 to {a.ROOT}/imgs"),
        "another user's image": ([*floppy, f"{a.TMP}/own.img", "floppy"],
                                 f"{a.TMP}/own.img is an image file of uid 65534, not yours or root's"),
        "prepare's image link": (["prepare", "usb", "--yes", "--usbdevice", f"{a.TMP}/stick.img"],
                                 f"{a.TMP}/stick.img is a symbolic link of uid 65534"),
        # The folder's own res/velk.config names the device (written by root before the run).
        "the folder config's image link": (["prepare", "usb", "--yes"],
                                           f"res/velk.config: {a.TMP}/stick.img is a symbolic link of uid 65534"),
    }


@pytest.fixture(scope="module")
def device_paths(arena):
    return device_path_cases(arena)


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.mark.sanitize
@pytest.mark.parametrize("case", ["an image link", "a folder link", "another user's image", "prepare's image link",
                                  "the folder config's image link"])
def test_a_device_path_another_user_could_lead_elsewhere_is_refused(arena, device_paths, case):
    args, words = device_paths[case]
    directory = f"{arena.ROOT}/d-{case.replace(' ', '-').replace(chr(39), '')}"
    arena.sh(f"mkdir {directory}")
    if case == "the folder config's image link":
        arena.sh(f"mkdir {directory}/res && printf 'config:runtime:1 min\\ntest:penstick:Gentle\\n"
                 f"config:usbdevice:{arena.TMP}/stick.img\\n' > {directory}/res/velk.config")
    kept = sorted(p.name for p in arena.path(directory).iterdir())
    victim = arena.path(f"{arena.ROOT}/secret/victim")
    before = digest(victim)
    command = [args[0], args[1], "--dir", directory, *args[2:]] if args[0] == "prepare" else \
        ["--dir", directory, *args]
    proc = in_arena_certify(arena, command)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert words in proc.stderr, proc.stderr
    assert "will overwrite" not in proc.stdout  # refused before the confirmation
    assert digest(victim) == before and victim.stat().st_size == 38
    assert arena.path(f"{arena.ROOT}/imgs/floppy.img").read_bytes() == bytes(FLOPPY_BYTES)
    assert sorted(p.name for p in arena.path(directory).iterdir()) == kept


def test_an_image_swapped_again_and_again_by_another_user_is_never_written(arena, device_paths):
    """The other user swaps their name in the shared folder between a file of theirs and a link to
    the victim, as fast as they can, while certify is run on it: every run is refused."""
    victim = f"{arena.ROOT}/secret/victim"
    before = digest(arena.path(victim))
    script = (f"cd {arena.TMP} && while :; do ln -sfn {victim} swap.new && mv -T swap.new swap.img; "
              f"truncate -s {FLOPPY_BYTES} swap.file && mv -T swap.file swap.img; done")
    attacker = arena.popen(["sh", "-c", script], attacker=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        assert wait_for(lambda: arena.path(f"{arena.TMP}/swap.img").is_symlink() or
                        arena.path(f"{arena.TMP}/swap.img").exists(), 30, 0.01)
        for n in range(4):
            directory = f"{arena.ROOT}/swap-{n}"
            arena.sh(f"mkdir {directory}")
            command = (["prepare", "usb", "--dir", directory, "--yes", "--usbdevice", f"{arena.TMP}/swap.img"]
                       if n % 2 else ["--dir", directory, "--time", "1 min", "--mode", "gentle", "--yes",
                                      "--floppy", f"{arena.TMP}/swap.img", "floppy"])
            proc = in_arena_certify(arena, command)
            assert proc.returncode == 2, proc.stdout + proc.stderr
            assert "uid 65534" in proc.stderr or "No such file" in proc.stderr, proc.stderr
    finally:
        os.killpg(attacker.pid, signal.SIGKILL)
        attacker.wait()
    assert digest(arena.path(victim)) == before


def test_a_link_is_shown_with_its_owner_and_target_and_a_retargeted_one_is_refused(arena, device_paths):
    """root's own link to an image: the question shows the link, its owner and where it leads;
    pointed at another image while the question stands, nothing is written."""
    imgs = f"{arena.ROOT}/imgs"
    arena.sh(f"truncate -s {FLOPPY_BYTES} {imgs}/a.img {imgs}/b.img && ln -s a.img {imgs}/current.img && "
             f"mkdir {arena.ROOT}/retarget")
    master, slave = pty.openpty()
    proc = arena.popen(certify_command("--dir", f"{arena.ROOT}/retarget", "--time", "1 min", "--mode", "gentle",
                                       "--floppy", f"{imgs}/current.img", "floppy"),
                       stdin=slave, text=False)
    os.close(slave)
    try:
        shown = read_until(proc.stdout.fileno(), "type yes to write it: ")
        assert (f"{imgs}/current.img (through the link {imgs}/current.img of uid 0 to a.img, so {imgs}/a.img): "
                f"image file, inode ") in shown, shown
        arena.sh(f"ln -sfn b.img {imgs}/current.img")
        os.write(master, b"yes\n")
        out, err = proc.communicate(timeout=60)
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 2, err
    assert (f"{imgs}/current.img now names another device than the one confirmed (path {imgs}/a.img, "
            f"now {imgs}/b.img; inode ") in err.decode()
    for name in ("a.img", "b.img"):
        assert arena.path(f"{imgs}/{name}").read_bytes() == bytes(FLOPPY_BYTES)


def read_until(fd, text, timeout=60):
    """What fd gave until `text` came (or it ended, or a minute passed)."""
    import select
    seen = b""
    deadline = time.monotonic() + timeout
    while text.encode() not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            seen += chunk
    return seen.decode(errors="replace")


@pytest.mark.parametrize("kind", ["fuse", "tmpfs"])
def test_a_mount_another_user_made_is_named_as_theirs_and_shown_clean(arena, device_paths, kind):
    """A mount whose source names root's image, on a folder whose name holds a terminal's escape
    sequences: a FUSE mount the other user made (faultfs as uid 65534, its source named as any
    user may name it; its root is root's folder, so only the mount table's user_id= tells whose
    it is), or a mount whose root is theirs. The in-use line says whose mount it is, and shows
    every escape as text."""
    image = f"{arena.ROOT}/imgs/busy-{kind}.img"
    point = f"{arena.TMP}/{kind}\x1b[2J\x1b]0;owned\x07"
    arena.sh(f"truncate -s {FLOPPY_BYTES} {image} && mkdir {arena.ROOT}/busy-{kind} {arena.ROOT}/src-{kind}")
    assert arena.run(["mkdir", point], attacker=True).returncode == 0
    daemon = None
    if kind == "fuse":
        daemon = arena.popen([FAULTFS, "-o", f"fsname={image}", f"{arena.ROOT}/src-{kind}", point], attacker=True)
        assert daemon.stdout.readline().startswith("faultfs: serving "), daemon.stderr.read()
    else:
        mount = arena.run(["mount", "-t", "tmpfs", "-o", "size=1m,uid=65534", image, point])
        assert mount.returncode == 0, mount.stderr
    try:
        proc = in_arena_certify(arena, ["--dir", f"{arena.ROOT}/busy-{kind}", "--time", "1 min", "--yes",
                                        "--floppy", image, "floppy"])
    finally:
        if daemon is not None:
            daemon.terminate()  # it unmounts and ends
            daemon.communicate(timeout=30)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert (f"floppy would write {image}, which is in use ({image} is mounted on "
            f"{arena.TMP}/{kind}\\e[2J\\e]0;owned\\x07 (a mount of uid 65534)); nothing was written"
            ) in proc.stderr, proc.stderr
    assert "\x1b" not in proc.stdout + proc.stderr and "\x07" not in proc.stdout + proc.stderr
    assert arena.path(image).read_bytes() == bytes(FLOPPY_BYTES)


def test_an_x11perf_on_path_in_another_users_folder_is_not_run(arena, quick):
    """PATH leads to a folder of the other user's first: graphics named is refused, and their
    x11perf never runs; the shown path is cleaned of the escape in its folder's name."""
    folder = f"{arena.TMP}/bin\x1b[1m"
    script = f"#!/bin/sh\n: > {arena.TMP}/x11perf-ran\n"
    arena.run(["sh", "-c", f'mkdir "$1" && printf "$2" > "$1/x11perf" && chmod 755 "$1/x11perf"', "-", folder, script],
              attacker=True)
    proc = arena.run(certify_command("--programs", quick, "--time", "1 min", "--dir", f"{arena.ROOT}/t-path", "graphics"),
                     env=dict(os.environ, PATH=f"{folder}:/usr/bin:/bin"))
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert (f"graphics would run {arena.TMP}/bin\\e[1m/x11perf found on PATH, but {arena.TMP}/bin\\e[1m belongs "
            f"to uid 65534") in proc.stderr, proc.stderr
    assert "another user could put an x11perf there" in proc.stderr and "\x1b" not in proc.stderr
    assert not arena.path(f"{arena.TMP}/x11perf-ran").exists()


def test_the_record_is_not_kept_through_another_users_folder_link(arena, quick):
    """certify's own record folder (XDG_STATE_HOME) reached through a link the other user planted
    to a folder of root's: refused before anything runs, nothing made there."""
    arena.sh(f"mkdir -m 0700 {arena.ROOT}/rootstate")
    arena.attack(f"ln -s {arena.ROOT}/rootstate {arena.TMP}/state")
    proc = arena.run(certify_command("--programs", quick, "--time", "1 min", "--dir", f"{arena.ROOT}/t-state", "disk"),
                     env=dict(os.environ, XDG_STATE_HOME=f"{arena.TMP}/state"))
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert (f"the record's folder {arena.TMP}/state/certify: {arena.TMP}/state is a symbolic link of uid 65534"
            in proc.stderr), proc.stderr
    assert list(arena.path(f"{arena.ROOT}/rootstate").iterdir()) == []
    assert not arena.path(f"{arena.ROOT}/t-state/disk.log").exists()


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
    a.sh(f"mkdir -m 0700 {a.ROOT}/reports && echo kept > {a.ROOT}/reports/report.json && "
         f"mkdir -m 1777 {a.TMP}/pub2")
    a.attack(f"mkfifo {a.TMP}/pw.fifo {a.TMP}/run.fifo && ln -s {a.ROOT}/victim {a.TMP}/run.link && "
             f"ln -s {a.ROOT}/victim {a.TMP}/pw.link && "
             f"ln -s {a.ROOT}/reports {a.TMP}/pub2/lab")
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
        "a report through another user's folder link": (
            ["--json", f"{a.TMP}/pub2/lab/report.json"],
            f"{a.TMP}/pub2/lab is a symbolic link of uid 65534, who chooses where it leads: other users could "
            f"lead the report onto a file of yours"),
    }


@pytest.fixture(scope="module")
def refusals(arena, tmp_path_factory):
    return refused_cases(arena, tmp_path_factory.mktemp("refused"))


@pytest.mark.sanitize
@pytest.mark.parametrize("case", ["a FIFO as the password file", "a link as the password file", "a FIFO as a report",
                                  "a link as a report", "standard output as a report", "two reports on one file",
                                  "a report in a missing folder", "a folder as a report",
                                  "a report through another user's folder link"])
def test_what_cannot_be_read_or_written_is_refused_before_the_run(arena, refusals, quick, case):
    args, words = refusals[case]
    directory = f"{arena.ROOT}/t-{case.replace(' ', '-')}"
    proc = in_arena_certify(arena, ["--programs", quick, "--time", "1 min", "--dir", directory, *args, "disk"],
                            timeout=600)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert words in proc.stderr, proc.stderr
    assert not arena.path(f"{directory}/disk.log").exists()  # nothing started
    assert arena.path(f"{arena.ROOT}/victim").read_text() == "kept\n"
    assert arena.path(f"{arena.ROOT}/reports/report.json").read_text() == "kept\n"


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
          "99999.00 MIPS (add/sub)", "ERROR: Write error on block 5", "here is bad block 5:", "end of bad block 5",
          "Iteration 999: Complete", "Iteration 1000: Starting", "ERROR: Abort received"]


@pytest.mark.sanitize
def test_numbers_and_figures_of_a_tool_in_the_graphics_log(tmp_path):
    """The real graphics test copies x11perf's output into its log, each line marked as a copy:
    10-digit numbers, figure lines and lines that look like the frame's own (errors, a dump,
    iterations, a stop) neither break certify nor count as what they say."""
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
    assert graphics["error_lines"] == [] and graphics["verdict"] == "STOPPED"
    assert [i["number"] for i in graphics["iterations"]] == [1]
    logged = texts(read_log(tmp_path / "t", "graphics"))
    assert all(f"x11perf: {l}" in logged for l in FORGED)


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


# ---- A fleet input too large to be a report ------------------------------------------------------

def test_a_fleet_input_too_large_is_named_so_not_by_a_stale_error(tmp_path):
    """A 300 MB file among the machines' reports (sparse: it costs no space) is told as too large,
    by the check that refused it; a link to a small one as a link."""
    big = tmp_path / "big.json"
    with open(big, "wb") as f:
        f.truncate(300 << 20)
    (tmp_path / "small.json").write_text("{}")
    (tmp_path / "link.json").symlink_to("small.json")
    proc = subprocess.run(certify_command("fleet", big, tmp_path / "link.json", "--html", tmp_path / "fleet.html"),
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert f"{big}: cannot read it: larger than 256 MiB\n" in proc.stdout
    assert f"{tmp_path}/link.json: cannot read it: it is a symbolic link\n" in proc.stdout
    assert "Too many levels" not in proc.stdout
