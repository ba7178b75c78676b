"""Helpers of the fault runs: whole-line checks, leftover processes, runs in parallel.

The fault runs start many programs at once (each in its own test directory, most in a private
mount namespace) and judge them afterwards from their files; these helpers keep those checks in
one place so every fault run asks the same questions: did it end, with status 0, leaving no
process, with every log line whole?
"""

import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

from velk import LINE_RE, LogLine, read_log, texts

STATUS_RE = re.compile(
    r"running=(Starting|Running|Stopped)\niteration=\d+\nerrors=-?\d+\npid=\d+\nelapsed=-?\d+\n\Z"
)


def malformed_lines(directory, test, allow_raw=False):
    """Log lines that are not one whole, well-formed line of this test (empty when all are).

    A line is whole when it carries the prefix of `test` and its text holds no second prefix
    (two lines run together). With allow_raw, unprefixed lines (raw block dumps) are accepted."""
    path = Path(directory, f"{test}.log")
    if not path.exists():
        return []
    data = path.read_bytes()
    bad = []
    if data and not data.endswith(b"\n"):
        bad.append("log does not end in a newline: " + repr(data[-80:]))
    for raw in data.decode("latin-1").splitlines():
        m = LINE_RE.match(raw)
        if m is None:
            if not allow_raw:
                bad.append(raw)
            continue
        if m["name"] != test or re.search(r"[a-z]+:-?\d+: \d\d:\d\d:\d\d :", m["text"]):
            bad.append(raw)
    return bad


def status_is_whole(directory, test):
    """The status file's text when it is one whole five-line status, else None."""
    path = Path(directory, f"{test}.status")
    text = path.read_text() if path.exists() else ""
    return text if STATUS_RE.match(text) else None


def processes_with(marker):
    """Process ids (other than ours) whose command line holds `marker`: a forked child keeps its
    parent's command line, so a unique test directory finds every process of one run."""
    found = []
    me = os.getpid()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == me:
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes()
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if marker.encode() in cmdline and state != "Z":
            found.append(int(entry.name))
    return found


def wait_gone(marker, timeout=600):
    """Waits until no process carries `marker`; returns those still there (after a time only a
    process that does not end reaches)."""
    deadline = time.monotonic() + timeout
    while True:
        left = processes_with(marker)
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.1)


def kill_all(marker):
    for pid in processes_with(marker):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def finish(proc, timeout):
    """Waits for a started program; on timeout kills it and returns None."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None
    return proc.returncode, out, err


def stop_lines(lines):
    """Number of stop lines per process: {child number (0 parent): count}."""
    out = {}
    for l in lines:
        if l.prefixed and l.text.startswith("Stopping test "):
            out[l.child] = out.get(l.child, 0) + 1
    return out


def in_parallel(jobs, workers):
    """Runs the callables of `jobs` ({key: callable}) on `workers` threads; returns {key: result
    or the exception it raised}."""
    results = {}
    todo = list(jobs.items())
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not todo:
                    return
                key, job = todo.pop(0)
            try:
                value = job()
            except Exception as exc:  # reported by the test that reads this key
                value = exc
            with lock:
                results[key] = value

    threads = [threading.Thread(target=worker) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def result_of(results, key):
    value = results[key]
    if isinstance(value, Exception):
        raise value
    return value


def sandbox(base, net=False):
    """A Sandbox whose own folder (overlays, scratch) lies in `base`, so that removing `base`
    after the run leaves nothing behind."""
    from velk import Sandbox

    box = Sandbox(net=net)
    box.tmp.rmdir()
    box.tmp = Path(base) / "sandbox"
    box.tmp.mkdir()
    return box


def remove_tree(path):
    subprocess.run(["rm", "-rf", str(path)], check=False)


def start_on_small_disk(base, test, config_lines, size, stop=False):
    """Starts program `test` with its whole test directory on a tmpfs of `size` (as mount takes
    it, e.g. "512k") inside a private mount namespace: the config (and, with stop, a stop file)
    are made in it first. The test directory exists only in the namespace; when the program has
    ended, its files are copied to base/"out", where the caller reads them. Returns the process
    (a shell that runs the program and exits with its status) and the out folder."""
    import shlex

    from velk import program

    mnt, out = Path(base, "small"), Path(base, "out")
    mnt.mkdir()
    out.mkdir()
    q = shlex.quote
    box = sandbox(base).tmpfs(str(mnt), size)
    text = "".join(line + "\n" for line in config_lines)
    box.shell(f"printf %s {q(text)} > {q(str(mnt))}/config")
    if stop:
        box.shell(f"touch {q(str(mnt))}/stop")
    script = '"$0" "$1"; rc=$?; cp -a "$1"/. "$2"/ 2>/dev/null; exit $rc'
    proc = box.popen(["bash", "-c", script, program(test), str(mnt), str(out)])
    return proc, out
