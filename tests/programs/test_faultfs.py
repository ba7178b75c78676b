"""The fault-injecting FUSE file system the other tests run the programs on: its faults come to a
reading program as real kernel errors at exactly the rule's blocks, and what it counts is what
reached it. Plain reads prove each rule; disk and cdrom show it at work under the real programs.
"""

import errno
import os
import re
import signal
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import velk
from faultfs import FaultFS, RuleError

BLOCK = 1024
IMAGE_BLOCKS = 8192
IMAGE = bytes(range(256)) * (IMAGE_BLOCKS * BLOCK // 256)  # byte n holds n % 256
DIRECT = ["-o", "direct_io"]
CACHE = ["-o", "kernel_cache"]


def mount(options=(), files=None):
    """A started faultfs whose source holds `files` (name -> bytes; default: "img")."""
    fs = FaultFS(options=options)
    for name, data in (files if files is not None else {"img": IMAGE}).items():
        Path(fs.source, name).write_bytes(data)
    return fs.start()


def read_blocks(path, count):
    """Reads `count` blocks in 1024-byte preads after dropping the cached pages, as the
    programs' verify passes do: the blocks read and the (block, errno) of each failed read."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        data, failed = [], []
        for b in range(count):
            try:
                data.append(os.pread(fd, BLOCK, b * BLOCK))
            except OSError as e:
                failed.append((b, e.errno))
                data.append(None)
        return data, failed
    finally:
        os.close(fd)


def blocks(first, last, err=errno.EIO):
    return [(b, err) for b in range(first, last + 1)]


# rule lines, options, the failed reads expected, whether the kernel's readahead served them
QUICK = pytest.mark.sanitize
READ_ERRORS = [
    pytest.param("fail-read img 5000", (), blocks(5000, 5000), False, marks=QUICK),  # direct
    ("fail-read img 5001-5002", (), blocks(5001, 5002), False),
    pytest.param("fail-read img 5000-5003", (), blocks(5000, 5003), True, marks=QUICK),  # a page
    ("fail-read img 4000-4007\nfail-read img 8184-", (), blocks(4000, 4007) + blocks(8184, 8191),
     True),
    ("fail-read img 5001", DIRECT, blocks(5001, 5001), False),
    ("fail-read img 77 ENXIO", (), blocks(77, 77, errno.ENXIO), False),
]


@pytest.mark.parametrize("rules,options,expected,cached", READ_ERRORS)
def test_read_errors_come_at_exactly_the_rule_blocks(rules, options, expected, cached):
    with mount(options) as fs:
        fs.rules(*rules.split("\n"))
        data, failed = read_blocks(fs.path("img"), IMAGE_BLOCKS)
        assert failed == expected
        good = [b for b in range(IMAGE_BLOCKS) if data[b] is not None]
        assert all(data[b] == IMAGE[b * BLOCK:(b + 1) * BLOCK] for b in good)
        c = fs.counters("img")
        assert c["read_errors"] >= 1
        if cached:  # the readahead's larger requests did not move the errors
            assert c["read_calls"] < IMAGE_BLOCKS // 4
        else:
            assert c["read_calls"] == IMAGE_BLOCKS


def test_a_read_over_a_failing_block_ends_short_before_it():
    with mount() as fs:
        fs.rules("fail-read img 5000")
        fd = os.open(fs.path("img"), os.O_RDONLY)
        try:
            assert os.pread(fd, 8 * BLOCK, 4996 * BLOCK) == IMAGE[4996 * BLOCK:5000 * BLOCK]
            with pytest.raises(OSError) as e:
                os.pread(fd, 8 * BLOCK, 5000 * BLOCK)
            assert e.value.errno == errno.EIO
            # Rules change while the file is open: cleared, the block reads again.
            fs.clear()
            assert os.pread(fd, BLOCK, 5000 * BLOCK) == IMAGE[5000 * BLOCK:5001 * BLOCK]
        finally:
            os.close(fd)


@pytest.mark.parametrize("options", [(), DIRECT])
def test_a_changed_byte_comes_on_the_nth_read_only(options):
    with mount(options) as fs:
        fs.rules("corrupt img 100 17 0x5a 2", "corrupt img 200 0 255 every")
        expect100 = IMAGE[100 * BLOCK:101 * BLOCK]
        expect200 = IMAGE[200 * BLOCK:201 * BLOCK]
        seen100, seen200 = [], []
        for _ in range(4):
            fd = os.open(fs.path("img"), os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            seen100.append(os.pread(fd, BLOCK, 100 * BLOCK))
            seen200.append(os.pread(fd, BLOCK, 200 * BLOCK))
            os.close(fd)
        changed100 = expect100[:17] + b"\x5a" + expect100[18:]
        assert seen100 == [expect100, changed100, expect100, expect100]
        assert seen200 == [b"\xff" + expect200[1:]] * 4
        assert fs.counters("img")["changed_bytes"] == 5


def test_a_fake_capacity_stick_wraps_onto_its_real_bytes():
    mib = 1 << 20
    with mount(files={"stick.img": b""}) as fs:
        fs.rules("capacity stick.img 256M 64M")
        stick = fs.path("stick.img")
        assert os.stat(stick).st_size == 256 * mib
        fd = os.open(stick, os.O_RDWR)
        try:
            block = velk_block(7)
            os.pwrite(fd, block, 200 * mib + 5 * BLOCK)  # lands 192 MiB earlier
            assert os.pread(fd, BLOCK, 8 * mib + 5 * BLOCK) == block
            assert os.pread(fd, BLOCK, 72 * mib + 5 * BLOCK) == block
            assert os.pread(fd, BLOCK, 8 * mib + 6 * BLOCK) == bytes(BLOCK)  # never written
            # A read across the wrap comes from both ends of the real bytes.
            os.pwrite(fd, b"A" * BLOCK, 64 * mib - BLOCK)
            os.pwrite(fd, b"B" * BLOCK, 0)
            assert os.pread(fd, 2 * BLOCK, 128 * mib - BLOCK) == b"A" * BLOCK + b"B" * BLOCK
            # The end is the announced one, as on a device.
            assert os.pread(fd, BLOCK, 256 * mib) == b""
            assert os.pwrite(fd, bytes(2 * BLOCK), 256 * mib - BLOCK) == BLOCK
            with pytest.raises(OSError) as e:
                os.pwrite(fd, bytes(BLOCK), 256 * mib)
            assert e.value.errno == errno.ENOSPC
        finally:
            os.close(fd)
        real = Path(fs.source, "stick.img").read_bytes()
        assert len(real) <= 64 * mib
        assert real[8 * mib + 5 * BLOCK:8 * mib + 6 * BLOCK] == block


def velk_block(n):
    return f"{n:07d}".encode() * (BLOCK // 7) + b"\n" * (BLOCK % 7)


# options, bytes counted after the second read without a cache drop, after a dropped read
CACHING = [
    ((), 2, 3),  # the kernel drops a file's pages at each open
    (CACHE, 1, 2),  # the pages stay, as on a local disk: only a drop makes reads reach it
    (DIRECT, 2, 3),
]


@pytest.mark.parametrize("options,after_second,after_drop", CACHING)
def test_counters_count_the_bytes_that_reached_it(options, after_second, after_drop):
    size = len(IMAGE)
    with mount(options) as fs:
        path = fs.path("img")
        path.read_bytes()
        assert fs.counters("img")["read_bytes"] == size
        path.read_bytes()
        second = fs.counters("img")["read_bytes"]
        if after_second == 1:
            # Kept pages serve the second read; a machine short of memory may have taken back a
            # few of them meanwhile, and only those reach the file system again.
            assert size <= second <= size + size // 8
        else:
            assert second == after_second * size
        fd = os.open(path, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        while os.read(fd, 1 << 16):
            pass
        os.close(fd)
        c = fs.counters("img")
        assert c["read_bytes"] == second + (after_drop - after_second) * size
        assert c["read_calls"] >= after_drop and c["write_bytes"] == 0
        fs.reset()
        assert fs.status()["files"] == {}


def test_write_errors_end_short_then_fail_with_the_errno():
    with mount(files={}) as fs:
        fs.rules("fail-write out 10- ENOSPC", "blocksize 1", "fail-write bytes 1000000-")
        fd = os.open(fs.path("out"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            assert os.write(fd, bytes(16 * BLOCK)) == 10 * BLOCK
            with pytest.raises(OSError) as e:
                os.write(fd, bytes(BLOCK))
            assert e.value.errno == errno.ENOSPC
        finally:
            os.close(fd)
        fd = os.open(fs.path("bytes"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            os.pwrite(fd, bytes(999_000), 0)
            assert os.pwrite(fd, bytes(4096), 999_000) == 1000
            with pytest.raises(OSError) as e:
                os.pwrite(fd, bytes(1), 1_000_000)
            assert e.value.errno == errno.EIO
        finally:
            os.close(fd)
        assert Path(fs.source, "out").stat().st_size == 10 * BLOCK
        c = fs.counters("out")
        assert (c["write_bytes"], c["write_errors"]) == (10 * BLOCK, 1)


BAD_LINES = [
    "fail-read img",
    "fail-read img 10-5",
    "fail-read img 5 ENOTANERRNO",
    "fail-read / 5",
    "fail-write img x-",
    "corrupt img 1 1024 0 1",  # the offset lies beyond the block
    "corrupt img 1 0 256 1",
    "corrupt img 1 0 0 0",  # the first read is read 1
    "capacity img 64M 256M",  # more real bytes than announced
    "capacity img 0 0",
    "blocksize 0",
    "clear now",
    "truncate img 5",
]


@pytest.mark.sanitize
def test_bad_rule_lines_are_refused_and_change_nothing():
    with mount() as fs:
        fs.rules("fail-read img 3")
        for line in BAD_LINES:
            with pytest.raises(RuleError, match="faultfs: .* in \""):
                fs.rules("fail-read img 9", line)
        assert fs.status()["rules"] == ["fail-read img 3"]
        assert fs.status()["blocksize"] == 1024
        # The control file is no file of the listing, and stays.
        assert ".faultfs" not in os.listdir(fs.path())
        with pytest.raises(PermissionError):
            os.unlink(fs.path(".faultfs"))
        with pytest.raises(FileExistsError):
            os.mkdir(fs.path(".faultfs"))


def test_a_shell_prepares_files_through_it_and_users_create_their_own():
    with mount(["-o", "allow_other"], files={}) as fs:
        script = (
            "set -e; cd {m}; mkdir -p d/e && chmod 1777 d; head -c 5000 /dev/zero > d/a;"
            " cp d/a d/b && mv d/b d/e/c && truncate -s 100 d/e/c && ln -s e/c d/l;"
            " cat d/l > /dev/null; dd if=/dev/zero of=d/dd bs=1k count=3 conv=fsync status=none;"
            " rm d/a; ls -A d | tr '\\n' ' '"
        ).format(m=fs.mounted())
        r = fs.sandbox().run(["bash", "-c", script], timeout=60)
        assert r.returncode == 0, r.stderr
        assert r.stdout.split() == ["dd", "e", "l"]
        assert Path(fs.source, "d/e/c").stat().st_size == 100
        assert os.readlink(Path(fs.source, "d/l")) == "e/c"
        # An open file removed goes at once and still serves its descriptor.
        fd = os.open(fs.path("d/open"), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            os.unlink(fs.path("d/open"))
            assert os.listdir(fs.source / "d") == os.listdir(fs.path("d"))
            assert os.write(fd, b"still") == 5 and os.pread(fd, 5, 0) == b"still"
        finally:
            os.close(fd)
        # A user's new file is the user's; root's files stay closed to the user.
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c"]
        r = fs.sandbox().run(nobody + [f"touch {fs.mounted('d/mine')}"], timeout=60)
        assert r.returncode == 0, r.stderr
        st = Path(fs.source, "d/mine").stat()
        assert (st.st_uid, st.st_gid) == (65534, 65534)
        r = fs.sandbox().run(nobody + [f"echo x >> {fs.mounted('d/dd')}"], timeout=60)
        assert r.returncode != 0 and "Permission denied" in r.stderr
        assert Path(fs.source, "d/dd").stat().st_size == 3 * BLOCK


# The real programs on it, started side by side once for the module.
CD_BLOCKS = 300000  # the smallest disc cdrom takes
SUMMED = re.compile(r"^(\d+) blocks summed, ")
WRITTEN = re.compile(r"^(\d+) blocks written, ")


def run_disk():
    with mount(files={}) as fs:
        test_dir = fs.path("t")
        test_dir.mkdir()
        velk.write_config(test_dir, "disk", mode="Gentle")
        Path(test_dir, "stop").touch()  # both passes end at 1000 blocks
        fs.rules("fail-read t/disk.file 500")
        r = velk.run_program("disk", fs.mounted("t"), sandbox=fs.sandbox(), timeout=120)
        return dict(status=r.returncode, err=r.stderr, counters=fs.counters("t/disk.file"),
                    texts=velk.texts(velk.read_log(test_dir, "disk")))


def run_cdrom(test_dir):
    with mount(files={}) as fs:
        with open(Path(fs.source, "cd.img"), "wb") as f:
            f.truncate(CD_BLOCKS * BLOCK)  # a sparse disc: its holes read as zeros
        fs.rules("fail-read cd.img 1000")
        velk.write_config(test_dir, "cdrom", mode="Hard")
        box = fs.sandbox().place(fs.mounted("cd.img"), "/dev/cd0")
        proc = velk.start_program("cdrom", test_dir, sandbox=box)
        try:
            ended = velk.wait_for_log(test_dir, "cdrom", "blocks summed", timeout=120)
            proc.send_signal(signal.SIGHUP)
            _, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return dict(ended=ended, status=proc.returncode, err=err, counters=fs.counters("cd.img"),
                    texts=velk.texts(velk.read_log(test_dir, "cdrom")))


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    with ThreadPoolExecutor() as pool:
        disk = pool.submit(run_disk)
        cdrom = pool.submit(run_cdrom, tmp_path_factory.mktemp("cdrom"))
        return {"disk": disk.result(), "cdrom": cdrom.result()}


def numbers(pattern, lines):
    return [int(m[1]) for m in map(pattern.match, lines) if m]


def test_disk_verify_meets_the_read_error_in_its_test_directory(programs):
    run = programs["disk"]
    assert run["status"] == 0, run["err"]
    print("\n".join(run["texts"]))  # what disk makes of the error, for the record
    assert numbers(WRITTEN, run["texts"]) == [1000]
    summed = numbers(SUMMED, run["texts"])
    # The verify named the unreadable block and read on past it to the end of the file.
    assert len(summed) == 1 and summed[0] == 1000
    assert any(t.startswith("ERROR: read error on block 500: ") for t in run["texts"])
    assert run["counters"]["read_errors"] >= 1
    assert run["texts"][-1].startswith("Stopping test ")


def test_cdrom_reads_the_failing_block_behind_dev_cd0(programs):
    run = programs["cdrom"]
    assert run["ended"] and run["status"] == 0, run["err"]
    print("\n".join(run["texts"]))
    failing = [t for t in run["texts"] if t.startswith("Read error on CDROM, block ")]
    assert failing
    summed = numbers(SUMMED, run["texts"])
    assert summed  # the pass read on past the failing block
    assert run["counters"]["read_errors"] >= 1
    assert run["texts"][-1].startswith("Stopping test ")
