"""The pattern image generator as a user runs it."""

import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from velk import Sandbox, program

TAILS = [b"%03X\n" % off for off in range(0, 1024, 16)]


def expected_block(block, filenum=0):
    head = b"%03db%07do" % (filenum % 1000, block % 10_000_000)
    return b"".join(head + t for t in TAILS)


def slabgen(*args, cwd=None, sandbox=None):
    command = [program("slabgen"), *map(str, args)]
    if sandbox is not None:
        return sandbox.run(command, timeout=600)
    return subprocess.run(command, capture_output=True, text=True, timeout=600, cwd=cwd)


def assert_pattern(path, blocks):
    with open(path, "rb") as f:
        for b in range(blocks):
            chunk = f.read(1024)
            assert chunk == expected_block(b), f"block {b} differs"


@pytest.mark.parametrize("args", [[], ["img"], ["img", "cd", "x"]])
def test_usage(tmp_path, args):
    r = slabgen(*args, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout == "Usage: slabgen imgfile mb\nmb can be cd (for 649 Mb) or dvd (4500 Mb)\n"
    assert list(tmp_path.iterdir()) == []


def test_cd_image_is_exactly_the_burned_pattern(tmp_path):
    img = tmp_path / "cd.img"
    r = slabgen(img, "cd")
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert lines[0] == "Making image size 649 mb"
    assert re.fullmatch(r"\d+ secs, 649 mb, [ \d]\d+\.\d\d mb/sec", lines[1])
    assert img.stat().st_size == 664_576_000
    assert_pattern(img, 649_000)


def test_existing_longer_file_keeps_its_tail(tmp_path):
    img = tmp_path / "img"
    img.write_bytes(b"x" * 2_100_000)
    r = slabgen(img, "1")
    assert r.returncode == 0
    data = img.read_bytes()
    assert len(data) == 2_100_000
    assert_pattern(img, 1000)
    assert data[1_024_000:] == b"x" * (2_100_000 - 1_024_000)


@pytest.mark.parametrize("size", ["0", "big", "-5"])
def test_size_that_is_no_positive_number_writes_nothing(tmp_path, size):
    img = tmp_path / "img"
    r = slabgen(img, size)
    assert r.returncode == 0
    shown = int(size) if size.lstrip("-").isdigit() else 0
    # The seconds include the sync at the end, which a busy machine makes take a while: at
    # least 1 (never a division by zero), the rate 0 whatever they are.
    assert re.fullmatch(rf"Making image size {shown} mb\n[1-9]\d* secs, {shown} mb, {shown:5.2f} mb/sec\n",
                        r.stdout), r.stdout
    assert img.exists() and img.stat().st_size == 0


def test_dev_null_generates_without_writing():
    r = slabgen("/dev/null", "cd")
    assert r.returncode == 0
    assert r.stdout.startswith("Making image size 649 mb\n")
    assert " secs, 649 mb, " in r.stdout


def test_unwritable_path(tmp_path):
    target = tmp_path / "no" / "such" / "img"
    r = slabgen(target, "1")
    assert r.returncode == 1
    assert r.stdout == (f"Making image size 1 mb\nUnable to create {target}\n"
                        "reason: No such file or directory\n")


ATTACKER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.mark.parametrize("plant", ["symlink", "hardlink"])
def test_a_link_planted_where_root_writes_its_image_is_refused(request, plant):
    """Root writes an image into a folder every user may write to (as /tmp); another user has put
    a link there to a file of the system's. Nothing of that file changes."""
    base = Path(tempfile.mkdtemp(prefix="velk-slabgen-"))  # outside pytest's own 0700 folder
    request.addfinalizer(lambda: shutil.rmtree(base, ignore_errors=True))
    base.chmod(0o755)
    shared = base / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    victim = base / "victim"  # a file of root's, on the same file system as the folder
    victim.write_bytes(b"root's own\n")
    image = shared / "cd.img"
    ln = ["ln", "-s"] if plant == "symlink" else ["ln"]
    made = subprocess.run([*ATTACKER, *ln, str(victim), str(image)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"the kernel keeps the other user from the {plant}: {made.stderr.strip()}")
    r = slabgen(image, "1")
    assert r.returncode == 1
    assert r.stdout.splitlines()[1:] == [f"Unable to create {image}",
                                         "reason: the file there has another name too (a link)"]
    assert victim.read_bytes() == b"root's own\n"


def test_a_link_to_a_device_is_written(tmp_path):
    # /dev/cdrom names the drive: a link to a device is what the person named.
    link = tmp_path / "device"
    link.symlink_to("/dev/null")
    r = slabgen(link, "1")
    assert r.returncode == 0, r.stdout
    assert r.stdout.startswith("Making image size 1 mb\n")


def test_write_error_names_the_block(tmp_path):
    small = tmp_path / "small"
    small.mkdir()
    r = slabgen(small / "img", "1", sandbox=Sandbox().tmpfs(str(small), "256k"))
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    assert lines[0] == "Making image size 1 mb"
    assert lines[1] == "write error on block 256"
