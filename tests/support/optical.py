"""Helpers of the optical tests: pattern blocks and checksums as the suite builds them, disc
images, and a stand-in burner placed at /usr/bin/cdrecord inside a sandbox."""

import os
import subprocess
from pathlib import Path

import velk

BLOCK = 1024
CD_BLOCKS = 649000
DVD_BLOCKS = 4500000
FAKE_CDRECORD = Path(__file__).resolve().parent / "fake_cdrecord.py"


def makeblock(block, seed=0):
    """The standard test block: 64 records "SSSbNNNNNNNoHHH\\n"."""
    head = f"{seed % 1000:03d}b{block % 10000000:07d}o"
    return "".join(f"{head}{(16 * k) % 4096:03X}\n" for k in range(64)).encode()


def sumr(data, seed=0):
    """The 16-bit checksum of `sum -r`."""
    c = seed & 0xFFFF
    for x in data:
        c = ((c >> 1) | ((c & 1) << 15)) & 0xFFFF
        c = (c + x) & 0xFFFF
    return c


def slabgen(path, size):
    """A pattern image of `size` ("cd", "dvd" or thousands of blocks) made by slabgen."""
    subprocess.run([velk.program("slabgen"), str(path), str(size)], check=True,
                   capture_output=True, timeout=300)
    return Path(path)


def sparse(path, blocks, patterned=()):
    """An image of `blocks` blocks that holds zeros except the listed pattern blocks."""
    with open(path, "wb") as f:
        f.truncate(blocks * BLOCK)
        for b in patterned:
            f.seek(b * BLOCK)
            f.write(makeblock(b))
    return Path(path)


def poke(path, block, offset=100, xor=0x20):
    """Changes one byte of a block in an image; returns the block as it is afterwards."""
    with open(path, "r+b") as f:
        f.seek(block * BLOCK + offset)
        old = f.read(1)
        f.seek(block * BLOCK + offset)
        f.write(bytes([old[0] ^ xor]))
        f.seek(block * BLOCK)
        return f.read(BLOCK)


def resize(path, blocks):
    with open(path, "r+b") as f:
        f.truncate(blocks * BLOCK)


def dump_after(lines, block):
    """The raw lines of the dump of `block` in a list of LogLines (or plain texts)."""
    raw = [getattr(l, "raw", l) for l in lines]
    start = next(i for i, r in enumerate(raw) if r.endswith(f"here is bad block {block}:"))
    end = next(i for i, r in enumerate(raw) if r.endswith(f"end of bad block {block}"))
    return raw[start + 1 : end]


def burner_sandbox(disc, fake=True):
    """A sandbox with `disc` behind /dev/cd0 and, with fake, the stand-in burner at
    /usr/bin/cdrecord (else the machine's own)."""
    box = velk.Sandbox().place(str(disc), "/dev/cd0")
    if fake:
        box.place(str(FAKE_CDRECORD), "/usr/bin/cdrecord")
    return box
