"""certify on the machine's drives: discovery against fake sysfs and udev trees bound over the
kernel's inside a private namespace, the real programs reading and writing loop devices through
their fixed paths in namespaces of their own (the system's /dev never changes), and every way
certify refuses to write the wrong device.

The runs of the real programs start side by side in the module fixture; with the configuration
reader's 3-second pause each, the file takes some 15 seconds.
"""

import json
import os
import pty
import select
import stat
import subprocess
import time
from pathlib import Path

import pytest

import velk
from fake_sysfs import FakeMachine, Loop
from removable import finished, first_mismatch, pattern_block, run_side_by_side, sparse_image

STICK_BLOCKS = 16384  # 16 MB
CD_BLOCKS = 310000  # the least disc cdrom takes is 300,000 blocks
FIXED = ["/dev/cd0", "/dev/fd0135ds18", "/dev/rfd0135ds18", "/dev/dsk"]


def certify(*args, box=None, timeout=600, **kw):
    command = [velk.program("certify"), *map(str, args)]
    kw.setdefault("stdin", subprocess.DEVNULL)
    if box is not None:
        return box.run(command, timeout=timeout, **kw)
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kw)


def blank(path, blocks):
    return sparse_image(path, blocks * 1024)


def none_of_the_fixed_paths_on_the_host():
    return [p for p in FIXED if os.path.lexists(p)] == []


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    """Images and loop devices over them, detached at the end."""
    root = tmp_path_factory.mktemp("media")
    loops = {}
    for name, blocks in (("stick_a", STICK_BLOCKS), ("stick_b", STICK_BLOCKS), ("cd", CD_BLOCKS),
                         ("floppy", 1440), ("mapped_stick", STICK_BLOCKS), ("sata", STICK_BLOCKS)):
        loops[name] = Loop(blank(root / f"{name}.img", blocks))
    yield loops
    for loop in loops.values():
        loop.detach()


# ---- discovery --------------------------------------------------------------------------------


@pytest.mark.sanitize
def test_discovery_tells_what_the_kernel_and_udev_say(tmp_path):
    m = FakeMachine(tmp_path / "machine")
    m.usb_stick("sdb", (8, 16), 16 << 30, serial="4C530001")
    m.sata_disk("sda", (8, 0), 500 << 30)
    m.optical_drive("sr0", (11, 0), dvd_rw=False)
    m.floppy_drive("fd0", (2, 0))
    box = m.sandbox()
    found = json.loads(certify("devices", "--json", box=box).stdout)
    stick, = found["usb"]
    assert (stick["node"], stick["device"], stick["vendor"], stick["model"], stick["serial"],
            stick["size"], stick["removable"], stick["usb"]) == (
        "/dev/sdb", "8:16", "SanDisk", "Cruzer Blade", "4C530001", 16 << 30, True, True)
    drive, = found["optical"]
    assert (drive["node"], drive["model"], drive["writes_cd"], drive["writes_dvd"]) == (
        "/dev/sr0", "DVDRAM GH24NSD1", True, False)
    assert [d["node"] for d in found["floppy"]] == ["/dev/fd0"]
    assert [(d["node"], d["removable"]) for d in found["disks"]] == [("/dev/sda", False)]
    table = certify("devices", box=box).stdout
    assert "/dev/sdb" in table and "SanDisk Cruzer Blade" in table and "16.0 GiB" in table
    assert "writes CD\n" in table
    assert "never written without --force" in table and "/dev/sda" in table


@pytest.mark.sanitize
def test_a_machine_without_drives(tmp_path):
    box = FakeMachine(tmp_path / "machine").sandbox()
    table = certify("devices", box=box).stdout
    for section in ("optical drives", "floppy drives", "USB disks"):
        assert f"{section}:\n  none found\n" in table
    plan = certify("--plan", "--programs", velk.BIN, "cdrom", "floppy", "penstick", box=box)
    assert plan.returncode == 0, plan.stderr
    for note in ("no optical drive found; cdrom looks at its own /dev/cd0",
                 "no floppy drive found; floppy looks at its own /dev/rfd0135ds18 and /dev/fd0135ds18",
                 "no USB disk found; penstick looks at its own /dev/dsk/c2b0t0d0p0"):
        assert f"certify: {note}" in plan.stdout
    assert "config:usbdevice:auto" in plan.stdout  # the program's own search, then
    prepare = certify("prepare", "usb", "--dir", tmp_path, "--yes", box=box)
    assert prepare.returncode == 2 and "no USB disk found" in prepare.stderr


def test_penstick_without_a_stick_is_reported_with_its_own_reason(tmp_path):
    box = FakeMachine(tmp_path / "machine").sandbox()
    proc = certify("--time", "1 min", "--dir", tmp_path / "t", "--json", tmp_path / "r.json",
                   "penstick", box=box)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    test, = json.loads((tmp_path / "r.json").read_text())["tests"]
    assert (test["how_stopped"], test["verdict"]) == ("gave up: No valid USB devices found", "FAIL")


@pytest.mark.sanitize
def test_the_one_usb_stick_found_is_written_through_the_fixed_path(tmp_path, media):
    """Discovery's only stick, removable on the USB transport, is what `auto` writes."""
    stick, other = media["stick_a"], media["stick_b"]
    m = FakeMachine(tmp_path / "machine")
    m.usb_stick("sdb", stick.numbers, stick.size)
    m.sata_disk("sda", other.numbers, other.size)
    box = m.sandbox()
    plan = certify("prepare", "usb", "--dir", tmp_path, "--plan", box=box)
    assert plan.returncode == 0, plan.stderr
    assert "penwriter: /dev/sdb: device" in plan.stdout and "at /dev/dsk/c2b0t0d0p0" in plan.stdout
    proc = certify("prepare", "usb", "--dir", tmp_path, "--yes", box=box)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Burning Flash Memory Device: /dev/dsk/c2b0t0d0p0" in proc.stdout
    assert "tested 16.0 of 16.0 MB" in proc.stdout and "certify: penwriter PASS" in proc.stdout
    assert first_mismatch(stick.image, STICK_BLOCKS) is None
    assert other.image.read_bytes() == bytes(STICK_BLOCKS * 1024)


def test_two_sticks_are_refused_with_both_listed(tmp_path, media):
    m = FakeMachine(tmp_path / "machine")
    m.usb_stick("sdb", media["stick_a"].numbers, STICK_BLOCKS * 1024, serial="AAAA0001")
    m.usb_stick("sdc", media["stick_b"].numbers, STICK_BLOCKS * 1024, serial="BBBB0002")
    box = m.sandbox()
    before = [media[n].image.read_bytes() for n in ("stick_a", "stick_b")]
    for args in (["prepare", "usb", "--dir", tmp_path, "--yes"], ["--plan", "penstick"]):
        proc = certify(*args, box=box)
        assert proc.returncode == 2
        assert "more than one USB disk found; name one with --usbdevice" in proc.stderr
        assert "/dev/sdb" in proc.stderr and "serial AAAA0001" in proc.stderr
        assert "/dev/sdc" in proc.stderr and "serial BBBB0002" in proc.stderr
    assert [media[n].image.read_bytes() for n in ("stick_a", "stick_b")] == before


def test_a_fixed_sata_disk_is_written_only_with_force(tmp_path, media):
    disk = media["sata"]
    m = FakeMachine(tmp_path / "machine")
    m.sata_disk("sda", disk.numbers, disk.size)
    box = m.sandbox()
    proc = certify("prepare", "usb", "--dir", tmp_path, "--usbdevice", "/dev/sda", "--yes", box=box)
    assert proc.returncode == 2
    assert "penwriter would write /dev/sda, which is not a removable USB disk" in proc.stderr
    assert "ATA Samsung SSD 860" in proc.stderr and "not removable" in proc.stderr
    assert "only with --force" in proc.stderr
    assert disk.image.read_bytes() == bytes(STICK_BLOCKS * 1024)
    proc = certify("prepare", "usb", "--dir", tmp_path, "--usbdevice", "/dev/sda", "--yes", "--force",
                   box=box)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert first_mismatch(disk.image, STICK_BLOCKS) is None


def test_the_optical_drive_found_is_what_cdrom_reads_and_the_burners_write(tmp_path, media):
    m = FakeMachine(tmp_path / "machine")
    m.optical_drive("sr0", media["cd"].numbers, media["cd"].size)
    box = m.sandbox()
    plan = certify("--plan", "cdrom", box=box)
    assert plan.returncode == 0, plan.stderr
    reads = plan.stdout.split("devices it reads:\n")[1].split("devices it writes:\n")[0]
    assert reads.startswith("  cdrom: /dev/sr0: device ") and "HL-DT-ST DVDRAM GH24NSD1" in reads
    assert "at /dev/cd0 in its own namespace" in reads
    # The burner is told the drive whose disc it reads back, unless --cddevice names one.
    for args, line in (([], "config:cddevice:/dev/sr0"), (["--cddevice", "1,0,0"], "config:cddevice:1,0,0")):
        plan = certify("prepare", "dvd", "--dir", tmp_path, "--plan", *args, box=box)
        assert plan.returncode == 0, plan.stderr
        writes = plan.stdout.split("devices it writes:\n")[1]
        assert writes.startswith("  dvdrw: /dev/sr0: device ") and "at /dev/cd0" in writes
        assert f"  {line}\n" in plan.stdout
    # A device that is no optical drive is burnt only with --force.
    proc = certify("prepare", "cd", "--dir", tmp_path, "--cdrom", media["sata"].node, "--yes", box=box)
    assert proc.returncode == 2 and "which is not an optical drive" in proc.stderr


# ---- the real programs on loop devices, through their fixed paths ---------------------------


class MappedRun:
    """certify running one program on a loop device; while it runs, the program's own /dev is
    looked at (/proc/<pid>/root) and the host's."""

    def __init__(self, root, name, test, loop, fixed, *options):
        self.dir = Path(root, name)
        self.test, self.loop, self.fixed = test, loop, fixed
        self.args = ["--time", "1 min", "--mode", "hard", "--dir", self.dir, "--json",
                     Path(root, f"{name}.json"), *options, test]
        self.json = Path(root, f"{name}.json")

    def drive(self):
        self.host_before = none_of_the_fixed_paths_on_the_host()
        proc = subprocess.Popen([velk.program("certify"), *map(str, self.args)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert velk.wait_for_log(self.dir, self.test, " blocks summed, ", timeout=600)
            pid = int(velk.read_status(self.dir, self.test)["pid"])
            self.inside = {}
            for path in self.fixed:
                st = os.stat(f"/proc/{pid}/root{path}")
                self.inside[path] = (stat.S_ISBLK(st.st_mode), os.major(st.st_rdev),
                                     os.minor(st.st_rdev))
            self.host_during = none_of_the_fixed_paths_on_the_host()
            (self.dir / "stop").touch()
            self.out, self.err = proc.communicate(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.returncode = proc.returncode
        self.host_after = none_of_the_fixed_paths_on_the_host()
        self.texts = velk.texts(velk.read_log(self.dir, self.test))
        self.report, = json.loads(self.json.read_text())["tests"]
        return self


def prepare_watched(root, stick):
    """certify prepare usb on the loop device; while penwriter runs (its configuration pause
    included), its own /dev and the host's are looked at."""
    proc = subprocess.Popen([velk.program("certify"), "prepare", "usb", "--dir", str(root), "--usbdevice",
                             stick.node, "--yes", "--force"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def penwriter_device():
        for pid in velk.descendants(proc.pid):
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip() == "penwriter":
                    st = os.stat(f"/proc/{pid}/root/dev/dsk/c2b0t0d0p0")
                    return stat.S_ISBLK(st.st_mode), os.major(st.st_rdev), os.minor(st.st_rdev)
            except OSError:
                pass
        return None

    inside = velk.wait_for(penwriter_device, 600, interval=0.05)
    host_during = none_of_the_fixed_paths_on_the_host()
    out, err = proc.communicate(timeout=600)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err), inside, host_during


@pytest.fixture(scope="module")
def mapped(tmp_path_factory, media):
    root = tmp_path_factory.mktemp("mapped")
    stick = media["mapped_stick"]
    # The stick gets the pattern from penwriter first, through certify prepare.
    prepared = prepare_watched(root, stick)
    runs = {
        "cdrom": MappedRun(root, "cdrom", "cdrom", media["cd"], ["/dev/cd0"], "--cdrom",
                           media["cd"].node),
        "floppy": MappedRun(root, "floppy", "floppy", media["floppy"],
                            ["/dev/rfd0135ds18", "/dev/fd0135ds18"], "--floppy", media["floppy"].node,
                            "--yes", "--force"),
        "penstick": MappedRun(root, "penstick", "penstick", stick, ["/dev/dsk/c2b0t0d0p0"],
                              "--usbdevice", stick.node),
    }
    run_side_by_side(runs)
    runs["prepared"] = prepared
    return runs


@pytest.mark.parametrize("name", ["cdrom", "floppy", "penstick"])
def test_the_program_reads_the_loop_device_through_its_fixed_path(mapped, name):
    r = finished(mapped, name)
    assert r.returncode == 0, r.out + r.err
    assert r.report["verdict"] == "STOPPED" and r.report["errors"] == 0
    # Inside its namespace each fixed path is the loop device; the host never has one.
    assert r.inside == {path: (True, *r.loop.numbers) for path in r.fixed}
    assert (r.host_before, r.host_during, r.host_after) == (True, True, True)
    shown = (f"certify: floppy will overwrite every block of\n  {r.loop.node}: device" if name == "floppy"
             else f"certify: {name} reads {r.loop.node}: device")
    assert shown in r.out
    assert f"at {' and '.join(r.fixed)} in its own namespace" in r.out


def test_the_programs_logs_name_only_their_fixed_paths(mapped):
    assert "Sizing /dev/cd0" in finished(mapped, "cdrom").texts
    floppy = finished(mapped, "floppy")
    assert "1440 blocks written, " in "\n".join(floppy.texts)
    assert first_mismatch(floppy.loop.image, 1440) is None  # the pattern went onto the loop device
    penstick = finished(mapped, "penstick")
    assert "Summing Flash Memory Device /dev/dsk/c2b0t0d0p0" in penstick.texts
    assert "tested 16.0 of 16.0 MB" in penstick.texts
    assert "tested 16.0 of 16.0 MB" in penstick.report["how_stopped"]


def test_penwriter_wrote_the_loop_device_through_its_fixed_path(mapped, media):
    p, inside, host_during = mapped["prepared"]
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Burning Flash Memory Device: /dev/dsk/c2b0t0d0p0" in p.stdout
    assert "at /dev/dsk/c2b0t0d0p0 in its own namespace" in p.stdout
    assert inside == (True, *media["mapped_stick"].numbers)
    assert host_during and none_of_the_fixed_paths_on_the_host()
    assert first_mismatch(media["mapped_stick"].image, STICK_BLOCKS) is None


# ---- never the wrong device -------------------------------------------------------------------


@pytest.mark.sanitize
def test_an_earlier_config_naming_another_stick_is_refused(tmp_path):
    """The folder's res/velk.config names stick A; --usbdevice names stick B: nothing is
    written, and both are named."""
    a, b = tmp_path / "stickA.img", tmp_path / "stickB.img"
    for image, filler in ((a, b"A"), (b, b"B")):
        image.write_bytes(filler * (STICK_BLOCKS * 1024))
    (tmp_path / "res").mkdir()
    (tmp_path / "res" / "velk.config").write_text(
        f"config:runtime:1 hr\ntest:penstick:Hard\nconfig:usbdevice:{a}\n")
    proc = certify("prepare", "usb", "--dir", tmp_path, "--usbdevice", b, "--yes")
    assert proc.returncode == 2
    assert f"--usbdevice names {b} but {tmp_path}/res/velk.config names {a}" in proc.stderr
    assert a.read_bytes() == b"A" * (STICK_BLOCKS * 1024)
    assert b.read_bytes() == b"B" * (STICK_BLOCKS * 1024)


def test_the_folders_stick_named_relative_to_the_folder_is_the_one_written(tmp_path):
    """penwriter reads res/velk.config in its folder: a relative path there names a file of that
    folder, never one of the same name where certify was started."""
    folder, elsewhere = tmp_path / "folder", tmp_path / "elsewhere"
    (folder / "res").mkdir(parents=True)
    elsewhere.mkdir()
    (folder / "res" / "velk.config").write_text("config:runtime:1 hr\ntest:penstick:Hard\nconfig:usbdevice:stick.img\n")
    mine = blank(folder / "stick.img", STICK_BLOCKS)
    other = elsewhere / "stick.img"
    other.write_bytes(b"X" * (STICK_BLOCKS * 1024))
    proc = certify("prepare", "usb", "--dir", folder, "--yes", cwd=elsewhere)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert f"penwriter will overwrite every block of\n  {mine}: image file" in proc.stdout
    assert first_mismatch(mine, STICK_BLOCKS) is None
    assert other.read_bytes() == b"X" * (STICK_BLOCKS * 1024)


@pytest.mark.sanitize
def test_without_yes_and_without_a_terminal_nothing_is_written(tmp_path):
    stick = blank(tmp_path / "stick.img", STICK_BLOCKS)
    proc = certify("prepare", "usb", "--dir", tmp_path, "--usbdevice", stick)
    assert proc.returncode == 2
    assert f"penwriter would overwrite {stick}; certify asks first on a terminal, or give --yes" in proc.stderr
    assert stick.read_bytes() == bytes(STICK_BLOCKS * 1024)
    assert not (tmp_path / "res").exists()


def test_a_mounted_stick_is_refused(tmp_path):
    stick = blank(tmp_path / "stick.img", STICK_BLOCKS)
    (tmp_path / "mnt").mkdir()
    subprocess.run(["mkfs.ext2", "-q", "-F", str(stick)], check=True)
    box = velk.Sandbox().shell(f"mount -o loop {stick} {tmp_path / 'mnt'}")
    proc = certify("prepare", "usb", "--dir", tmp_path, "--usbdevice", stick, "--yes", box=box)
    assert proc.returncode == 2
    assert f"penwriter would write {stick}, which is in use (/dev/loop" in proc.stderr
    assert f"is mounted on {tmp_path / 'mnt'}" in proc.stderr
    assert "Burning" not in proc.stdout and first_mismatch(stick, 1) == 0


def read_until(fd, text, timeout=600):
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


@pytest.mark.parametrize("answer", ["yes", "no"])
def test_a_node_swapped_between_the_question_and_the_answer_is_refused(tmp_path, media, answer):
    """The node certify asked about now names another loop device (a stick swapped while the
    question stood): nothing is written, whatever the answer."""
    a, b = media["stick_a"], media["stick_b"]
    node = tmp_path / "stick"
    os.mknod(node, 0o600 | stat.S_IFBLK, os.makedev(*a.numbers))
    images = {p: p.read_bytes() for p in (a.image, b.image)}
    master, slave = pty.openpty()
    proc = subprocess.Popen([velk.program("certify"), "prepare", "usb", "--dir", str(tmp_path),
                             "--usbdevice", str(node), "--force"],
                            stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(slave)
    try:
        shown = read_until(proc.stdout.fileno(), "type yes to write it: ")
        assert f"device {a.numbers[0]}:{a.numbers[1]}, loop device over {a.image}" in shown
        os.unlink(node)
        os.mknod(node, 0o600 | stat.S_IFBLK, os.makedev(*b.numbers))
        os.write(master, f"{answer}\n".encode())
        out, err = proc.communicate(timeout=600)
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 2
    if answer == "yes":
        assert f"{node} now names another device than the one confirmed (device " in err.decode()
    else:
        assert "not confirmed; nothing was written" in err.decode()
    assert {p: p.read_bytes() for p in images} == images


@pytest.mark.parametrize("change", ["medium changed", "mounted"])
def test_a_writing_run_checks_its_device_again_before_it_starts(tmp_path, change):
    """certify's own run (not prepare) that writes a device: between the person's yes and the
    start the node comes to name another medium, or the device is mounted. The run does not start
    and nothing is written."""
    images = [blank(tmp_path / f"{name}.img", 1440) for name in ("asked", "other")]
    if change == "mounted":
        subprocess.run(["mkfs.ext2", "-q", "-F", str(images[0])], check=True)
    loops = [Loop(image) for image in images]
    try:
        before = {p: p.read_bytes() for p in images}
        node = tmp_path / "fd"
        os.mknod(node, 0o600 | stat.S_IFBLK, os.makedev(*loops[0].numbers))
        (tmp_path / "mnt").mkdir()
        master, slave = pty.openpty()
        # In a mount namespace of its own: the mount made there is certify's alone.
        proc = velk.Sandbox().popen([velk.program("certify"), "--time", "1 min", "--dir", tmp_path / "t",
                                     "--floppy", node, "--force", "floppy"],
                                    stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=False)
        os.close(slave)
        try:
            shown = read_until(proc.stdout.fileno(), "type yes to write it: ", timeout=600)
            assert "type yes to write it: " in shown, shown
            if change == "mounted":
                subprocess.run(["nsenter", f"--target={proc.pid}", "--mount", "mount", "-o", "ro",
                                loops[0].node, str(tmp_path / "mnt")], check=True)
            else:
                os.unlink(node)
                os.mknod(node, 0o600 | stat.S_IFBLK, os.makedev(*loops[1].numbers))
            os.write(master, b"yes\n")
            out, err = proc.communicate(timeout=600)
        finally:
            os.close(master)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        err = err.decode()
        assert proc.returncode == 2, err
        if change == "mounted":
            assert f"{node} is in use now (" in err and "); nothing was written" in err, err
        else:
            assert f"{node} now names another device than the one confirmed (device " in err, err
        assert not (tmp_path / "t" / "floppy.log").exists()
        assert {p: p.read_bytes() for p in images} == before
    finally:
        for loop in loops:
            loop.detach()
