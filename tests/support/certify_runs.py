"""certify as the program tests start it: a folder of stand-in programs (certify_standin.py) with
their behaviours, and certify's command line."""

import json
import shutil
import stat
import subprocess
from pathlib import Path

from velk import program

STANDIN = Path(__file__).resolve().parent / "certify_standin.py"


def standins(folder, behaviours):
    """A programs folder holding one stand-in per test name, each with its behaviour."""
    folder.mkdir(exist_ok=True)
    for name, behaviour in behaviours.items():
        path = folder / name
        shutil.copy(STANDIN, path)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
        (folder / f"{name}.json").write_text(json.dumps(behaviour))
    return folder


def certify_command(*args):
    return [program("certify"), *map(str, args)]


def run_certify(args, timeout=120, **kw):
    return subprocess.run(certify_command(*args), capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, **kw)


def record_of(output, where=Path):
    """certify's own record of a run, from the "record: <path>" line it prints; `where` turns that
    path into one the test can read (for a run in another mount namespace)."""
    for line in output.splitlines():
        if line.startswith("record: "):
            return where(line[len("record: "):]).read_text()
    raise AssertionError("no record line in: " + output)
