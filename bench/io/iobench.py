"""What the I/O benchmarks of bench/io share: one run of disk, penstick or penwriter, one of fio
or dd, a loop device standing for a stick, and the figures (median and range) over the rounds.

Every run is timed twice: by the program's own exact figures (its log or output lines
"N blocks written, S seconds, R Mb/sec" and "N blocks summed, ...", Mb being MiB), and from
outside (the moments its lines appear, polled every millisecond or so). Every run also keeps the
processor time of the process and of its children (user and system, from wait4) and the bytes it
moved, for the processor seconds per GiB.
"""

import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

KIB = 1024
MIB = 1 << 20
GIB = 1 << 30
BLOCK = 1024

FIGURE = re.compile(r"(\d+) blocks (written|summed), (\d+) seconds, (\d+\.\d\d) Mb/sec")
DD_COPIED = re.compile(r"(\d+) bytes .* copied, ([0-9.]+) s")


def load():
    """The load average over 1, 5 and 15 minutes, as /proc/loadavg says it."""
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def sync():
    os.sync()


# The data programs start their first pass some 5 s after they start (the configuration's pause,
# then the iteration's). This machine hands memory freed for that long back to its host, and the
# page cache a pass then fills costs the host's faults: a read through the cache right after a
# free ran at 6,300 MiB/s here (0.07 s of system time per GiB), one after 5 s idle at 520 to
# 650 MiB/s (1.5 to 2.0 s). An anchor therefore starts after the same idle time as a program.
IDLE_SECONDS = 5


def idle():
    """Starts an anchor as a program starts its first pass: after IDLE_SECONDS with no I/O."""
    os.sync()
    time.sleep(IDLE_SECONDS)


class Stopped(Exception):
    """A hang-up or a termination of the benchmark: the clean-ups still run."""


def stop_on_signals():
    """SIGTERM and SIGHUP end the benchmark through its finally clauses (as Ctrl-C does), so a
    loop device or a running program is never left behind."""

    def handler(signum, _frame):
        raise Stopped(f"signal {signum}")

    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, handler)


def wait4(proc):
    """Waits for proc: (exit code, user seconds, system seconds), of it and its children."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime, usage.ru_stime


def ended(proc):
    """Kills proc when it still runs (a benchmark cut short), and reaps it."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def program_figures(lines):
    """The passes a program reported: [(kind, blocks, MiB/s)] with kind "written" or "summed"."""
    out = []
    for line in lines:
        m = FIGURE.search(line)
        if m:
            out.append((m[2], int(m[1]), float(m[4])))
    return out


def config_lines(iosize=None, direct=False):
    """The I/O keys of a configuration: iosize None writes no config:iosize: line at all."""
    lines = []
    if iosize is not None:
        lines.append(f"config:iosize:{iosize}")
    if direct:
        lines.append("config:direct:1")
    return lines


class LogWatch:
    """The moments at which texts first appear in a log file that grows."""

    def __init__(self, path):
        self.path = Path(path)
        self.data = ""

    def refresh(self):
        try:
            self.data = self.path.read_text(errors="replace")
        except FileNotFoundError:
            self.data = ""
        return self.data

    def wait_for(self, text, proc, timeout=600, start=0):
        """The moment `text` shows in the log past offset `start`: (moment, offset of its line's
        end). Gives up when proc ends without it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            data = self.refresh()
            now = time.monotonic()
            at = data.find(text, start)
            if at >= 0:
                end = data.find("\n", at)
                return now, (end if end >= 0 else len(data))
            if proc.poll() is not None:
                raise RuntimeError(f"{self.path.name}: the program ended without {text!r}:\n"
                                   + "\n".join(data.splitlines()[-8:]))
            time.sleep(0.001)
        raise RuntimeError(f"{self.path.name}: {text!r} not seen in {timeout} s")


def finish_looping(proc, testdir, name):
    """Asks a looping program to stop (the stop file, once its first iteration has logged its
    figures) and waits for it: (log lines, user s, system s). The program may have begun a second
    iteration before it saw the file; that one ends at its first checkpoint, and its blocks count
    in the bytes moved."""
    (testdir / "stop").touch()
    code, user, system = wait4(proc)
    log = (testdir / f"{name}.log").read_text(errors="replace")
    if code != 0 or not re.search(r"Stopping test abnormally, 0 errors", log):
        raise RuntimeError(f"{name} did not end cleanly ({code}):\n" + log[-2000:])
    return log.splitlines(), user, system


def run_disk(disk, folder, extra):
    """One gentle iteration of disk in a fresh test directory under folder, with the config lines
    extra. Its own figures (write, verify MiB/s), the outside ones, and the processor time."""
    testdir = Path(tempfile.mkdtemp(prefix="t-", dir=folder))
    (testdir / "config").write_text(
        "".join(f"{line}\n" for line in ["config:runtime:1 min", "test:disk:Gentle", *extra]))
    pattern = testdir / "disk.file"
    watch = LogWatch(testdir / "disk.log")
    sync()
    proc = subprocess.Popen([disk, str(testdir)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not pattern.exists():
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("disk never created its file:\n" + watch.refresh())
            time.sleep(0.0005)
        created = time.monotonic()
        written_at, end = watch.wait_for(" blocks written, ", proc)
        summed_at, _ = watch.wait_for(" blocks summed, ", proc, start=end)
        lines, user, system = finish_looping(proc, testdir, "disk")
    finally:
        ended(proc)
        subprocess.run(["rm", "-rf", str(testdir)], check=False)
    figures = program_figures(lines)
    written = [f for f in figures if f[0] == "written"]
    summed = [f for f in figures if f[0] == "summed"]
    moved = sum(f[1] for f in figures) * BLOCK
    return {
        "blocks": written[0][1],
        "write": written[0][2],
        "verify": summed[0][2],
        "write_outside": written[0][1] * BLOCK / MIB / (written_at - created),
        "verify_outside": summed[0][1] * BLOCK / MIB / (summed_at - written_at),
        "cpu": user + system,
        "user": user,
        "sys": system,
        "bytes": moved,
        "cpu_per_gib": (user + system) / (moved / GIB),
        "iterations": len(written),
    }


def run_penstick(penstick, folder, device, extra):
    """One gentle iteration of penstick reading device (which must hold penwriter's pattern): its
    own read figure, the outside one (from its "Summing" line to its figure), processor time."""
    testdir = Path(tempfile.mkdtemp(prefix="t-", dir=folder))
    (testdir / "config").write_text("".join(f"{line}\n" for line in [
        "config:runtime:1 min", "test:penstick:Gentle", f"config:usbdevice:{device}", *extra]))
    watch = LogWatch(testdir / "penstick.log")
    sync()
    proc = subprocess.Popen([penstick, str(testdir)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        start_at, end = watch.wait_for("Summing Flash Memory Device", proc)
        summed_at, _ = watch.wait_for(" blocks summed, ", proc, start=end)
        lines, user, system = finish_looping(proc, testdir, "penstick")
    finally:
        ended(proc)
        subprocess.run(["rm", "-rf", str(testdir)], check=False)
    summed = [f for f in program_figures(lines) if f[0] == "summed"]
    if not any("pass verified" in line and " 0 unreadable, 0 not matching, 0 not read" in line
               for line in lines):
        raise RuntimeError("penstick's pass did not verify the whole stick:\n" + "\n".join(lines))
    moved = sum(f[1] for f in summed) * BLOCK
    return {
        "blocks": summed[0][1],
        "read": summed[0][2],
        "read_outside": summed[0][1] * BLOCK / MIB / (summed_at - start_at),
        "cpu": user + system,
        "user": user,
        "sys": system,
        "bytes": moved,
        "cpu_per_gib": (user + system) / (moved / GIB),
    }


def run_penwriter(penwriter, workdir, device, extra):
    """penwriter over device, from workdir (its res/velk.config): its own write and read-back
    figures, and the outside ones taken from its progress lines as they arrive: the write pass
    from its first progress line to the read-back's first (so the push to the stick is in it
    whatever the build: before the I/O size work the push came at the start of the read-back),
    the read-back from there to its last."""
    res = Path(workdir, "res")
    res.mkdir(parents=True, exist_ok=True)
    (res / "velk.config").write_text("".join(f"{line}\n" for line in [
        "config:runtime:1 min", "test:penstick:Hard", f"config:usbdevice:{device}", *extra]))
    sync()
    proc = subprocess.Popen([penwriter], cwd=workdir, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    marks = {}  # (pass: 0 write, 1 read-back; "first" or "last") -> arrival
    lines = []
    current = -1
    try:
        for line in proc.stdout:
            now = time.monotonic()
            lines.append(line.rstrip("\n"))
            if line.startswith("Burning") or line.startswith("Summing"):
                current += 1
            elif line.endswith(" percent complete\n"):
                marks.setdefault((current, "first"), now)
                marks[(current, "last")] = now
        code, user, system = wait4(proc)
    finally:
        ended(proc)
    if code != 0 or lines[-1] != "Format complete":
        raise RuntimeError(f"penwriter failed ({code}):\n" + "\n".join(lines[-8:]))
    figures = program_figures(lines)
    written = [f for f in figures if f[0] == "written"][0]
    summed = [f for f in figures if f[0] == "summed"][0]
    moved = (written[1] + summed[1]) * BLOCK
    mib = written[1] * BLOCK / MIB
    return {
        "blocks": written[1],
        "write": written[2],
        "read": summed[2],
        "write_outside": mib / (marks[(1, "first")] - marks[(0, "first")]),
        "read_outside": mib / (marks[(1, "last")] - marks[(1, "first")]),
        "cpu": user + system,
        "user": user,
        "sys": system,
        "bytes": moved,
        "cpu_per_gib": (user + system) / (moved / GIB),
    }


def run_fio(args, size):
    """fio with args (one job, JSON out) over size bytes: its own MiB/s (bytes over the job's run
    time, an end_fsync in it) and the processor time of the process and its job."""
    argv = ["fio", "--name=anchor", f"--size={size}", "--ioengine=psync", "--output-format=json",
            *args]
    sync()
    with tempfile.TemporaryFile(mode="w+") as errors:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=errors, text=True)
        try:
            out = proc.stdout.read()
            code, user, system = wait4(proc)
        finally:
            ended(proc)
        errors.seek(0)
        if code != 0:
            raise RuntimeError(f"{' '.join(argv)} failed:\n{errors.read()}")
    job = json.loads(out[out.index("{"):])["jobs"][0]
    done = job["write"] if job["write"]["io_bytes"] > 0 else job["read"]
    if done["io_bytes"] != size:
        raise RuntimeError(f"fio moved {done['io_bytes']} of {size} bytes")
    # The job's own share (fio's figures: per cent of the job's run time), without the start of
    # the process, which costs some 0.2 s whatever the size.
    job_cpu = (job["usr_cpu"] + job["sys_cpu"]) / 100.0 * job["job_runtime"] / 1000.0
    return {"rate": size / MIB / (done["runtime"] / 1000.0), "cpu": user + system, "bytes": size,
            "cpu_per_gib": (user + system) / (size / GIB), "job_cpu": job_cpu}


def run_dd(argv, size):
    """dd with argv: its own MiB/s (bytes over the seconds it reports) and its processor time."""
    sync()
    proc = subprocess.Popen(["dd", *argv], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    try:
        err = proc.stderr.read()
        code, user, system = wait4(proc)
    finally:
        ended(proc)
    m = DD_COPIED.search(err)
    if code != 0 or m is None or int(m[1]) != size:
        raise RuntimeError(f"dd {' '.join(argv)} failed ({code}):\n{err}")
    return {"rate": size / MIB / float(m[2]), "cpu": user + system, "bytes": size,
            "cpu_per_gib": (user + system) / (size / GIB)}


class LoopDevice:
    """A loop device of mib MiB over a file in folder, written whole first (so no round pays for
    the file's allocation), attached with --direct-io=on: its reads and writes reach the disk
    under the file past the system's cache, as a stick's reach the stick. A new device the
    system hands out (losetup --find): none the machine already uses. Detached, and its file
    removed, on every way out of the with block."""

    def __init__(self, folder, mib):
        self.folder = Path(tempfile.mkdtemp(prefix="velk-loop-", dir=folder))
        self.image = self.folder / "stick.img"
        self.path = None
        self.bytes = mib * MIB
        try:
            subprocess.run(["dd", "if=/dev/zero", f"of={self.image}", "bs=1M", f"count={mib}",
                            "conv=fsync", "status=none"], check=True, timeout=600)
            self.path = subprocess.run(
                ["losetup", "--find", "--show", "--direct-io=on", str(self.image)],
                check=True, capture_output=True, text=True, timeout=120).stdout.strip()
            dio = Path(f"/sys/block/{Path(self.path).name}/loop/dio").read_text().strip()
            self.direct_io = dio == "1"
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.path:
            subprocess.run(["losetup", "--detach", self.path], check=False, timeout=120)
            self.path = None
        subprocess.run(["rm", "-rf", str(self.folder)], check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def order_of(sides, round_):
    """The order of the sides in a round: rotated by one each round, and reversed every other
    round, so no side is always first or always after the same one."""
    k = round_ % len(sides)
    order = list(sides[k:]) + list(sides[:k])
    return order[::-1] if round_ % 2 else order


def spread(values):
    """ "median (min-max)" of values."""
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def ratio_line(label, nums, dens, goal_low=None, goal_high=None):
    """A ratio per round (nums[i] / dens[i]): its median and range, and the goal it met or
    missed (a band goal_low..goal_high, or at least goal_low). (text, met) with met None when
    there is no goal; a median above the band is told apart (faster, not slower)."""
    ratios = [n / d for n, d in zip(nums, dens)]
    med = statistics.median(ratios)
    met = None
    goal = ""
    if goal_low is not None:
        met = med >= goal_low and (goal_high is None or med <= goal_high)
        want = f">= {goal_low}" if goal_high is None else f"{goal_low}..{goal_high}"
        if met:
            how = "met"
        elif med < goal_low:
            how = f"MISSED by {goal_low - med:.3f}"
        else:
            how = f"above the band by {med - goal_high:.3f} (faster)"
        goal = f"  goal {want}: {how}"
    rounds = ", ".join(f"{r:.2f}" for r in ratios)
    return f"{label:52} {spread(ratios)}  [{rounds}]{goal}", met


def slower(nums, dens, goal_low):
    """Whether the median ratio is below goal_low."""
    return statistics.median([n / d for n, d in zip(nums, dens)]) < goal_low


def remove_folder(folder):
    subprocess.run(["rm", "-rf", str(folder)], check=False)


def save(path, result):
    if path:
        Path(path).write_text(json.dumps(result, indent=1))


def common_args(parser, before_required=False):
    repo = Path(__file__).resolve().parents[2]
    parser.add_argument("--bin", default=str(repo / "build" / "bin"),
                        help="the folder of the programs under test (default build/bin)")
    parser.add_argument("--before", required=before_required,
                        help="an earlier build's folder of programs (disk, penstick, penwriter)")
    parser.add_argument("--dir", default="/var/tmp",
                        help="a folder on the file system under test (default /var/tmp)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--json", help="also write every round's figures to this file")
    return parser


def binary(folder, name):
    path = Path(folder).resolve() / name
    if not os.access(path, os.X_OK):
        sys.exit(f"{path} is not built")
    return str(path)


def need_root():
    if os.geteuid() != 0:
        sys.exit("run as root: the benchmark attaches a loop device")
