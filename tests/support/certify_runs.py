"""Helpers of the certify tests: folders of stand-in programs, certify's command line and its
own record, the checks of certify's reports
against the schemas shipped beside this file (junit.xsd, report.schema.json), certify on a
pseudo-terminal of its own, and headless Chromium in a private network namespace."""

import fcntl
import json
import os
import pty
import select
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import termios
import threading
import time
from pathlib import Path

from velk import Sandbox, program

SUPPORT = Path(__file__).resolve().parent
STANDIN = SUPPORT / "certify_standin.py"
JUNIT_XSD = SUPPORT / "junit.xsd"
REPORT_SCHEMA = SUPPORT / "report.schema.json"


def certify_command(*args):
    return [program("certify"), *map(str, args)]


def standins(folder, behaviours):
    """A programs folder holding one stand-in per test name, each with its behaviour."""
    folder.mkdir(parents=True, exist_ok=True)
    for name, behaviour in behaviours.items():
        path = folder / name
        shutil.copy(STANDIN, path)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
        (folder / f"{name}.json").write_text(json.dumps(behaviour))
    return folder


def validate_junit(path):
    """The file validates against the JUnit schema lab CI servers read (xmllint)."""
    check = subprocess.run(["xmllint", "--noout", "--schema", str(JUNIT_XSD), str(path)],
                           capture_output=True, text=True)
    assert check.returncode == 0, check.stderr


def validate_report(path):
    """The JSON report validates against its schema; returns the document."""
    import jsonschema  # Debian's python3-jsonschema

    doc = json.loads(Path(path).read_text())
    schema = json.loads(REPORT_SCHEMA.read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    jsonschema.Draft202012Validator(schema).validate(doc)
    return doc


class Terminal:
    """certify on a pseudo-terminal of its own, as a technician runs it: its keys go through the
    terminal's line discipline, so Ctrl-C is a real interrupt of the foreground process group.
    `columns` sets the terminal's width (resize() changes it while certify runs)."""

    def __init__(self, args, columns=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ["TERM"] = "xterm"
            os.execv(program("certify"), certify_command(*args))
        if columns:
            self.resize(columns)
        self.output = b""
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def resize(self, columns, rows=40):
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def _drain(self):
        while True:
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.5)
                if ready:
                    chunk = os.read(self.fd, 65536)
                    if not chunk:
                        return
                    self.output += chunk
            except OSError:
                return

    def text(self):
        return self.output.decode(errors="replace")

    def frames(self):
        """The live blocks drawn so far, each as its lines (the notices above them left out)."""
        out = []
        for piece in self.text().split("\x1b[J")[1:]:
            lines = piece.replace("\r", "").split("\n")
            out.append([l for l in lines if l and "\x1b[" not in l])
        return out

    def ctrl_c(self):
        os.write(self.fd, b"\x03")

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.thread.join(2)
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.2)
        os.kill(self.pid, signal.SIGKILL)
        raise AssertionError("certify did not end: " + self.text())


def chromium(page, *flags, timeout=600):
    """Headless Chromium on a local page in a private network namespace (nothing it could fetch
    is reachable), with a fresh profile; returns the finished process."""
    args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", f"--user-data-dir={tempfile.mkdtemp()}",
            *flags]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # root cannot use Chromium's own sandbox
    return Sandbox(net=True).run(["chromium", *args, f"file://{page}"], timeout=timeout)


def chromium_screenshot(page, png, *flags):
    proc = chromium(page, f"--screenshot={png}", "--window-size=1000,1600", *flags)
    assert Path(png).exists(), proc.stderr[-2000:]


def chromium_dom(page):
    """The page's DOM as the browser built it (--dump-dom)."""
    proc = chromium(page, "--dump-dom")
    assert proc.returncode == 0 and "<body" in proc.stdout, proc.stderr[-2000:]
    return proc.stdout


def run_certify(args, timeout=600, box=None, **kw):
    """certify run to its end, with no terminal; in the sandbox `box` when one is given."""
    if box is not None:
        return box.run(certify_command(*args), timeout=timeout, stdin=subprocess.DEVNULL, **kw)
    return subprocess.run(certify_command(*args), capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, **kw)


def record_of(output, where=Path):
    """certify's own record of a run, from the "record: <path>" line it prints; `where` turns that
    path into one the test can read (for a run in another mount namespace)."""
    for line in output.splitlines():
        if line.startswith("record: "):
            return where(line[len("record: "):]).read_text()
    raise AssertionError("no record line in: " + output)
