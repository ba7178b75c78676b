#!/usr/bin/python3
"""A stand-in for a looping test program, for the harness's tests.

It behaves as the real programs do towards their harness: one argument, the test directory; it
reads "config" there (the run time and its own test line), appends prefixed lines to
"<test>.log", replaces "<test>.status" whole at each change, ends after the iteration in which a
"stop" file appears (stop line "abnormally"), and on SIGHUP or SIGINT logs "Abort received" as an
error and its stop line. What it does in its iterations comes from "<its own path>.json":

  iteration_seconds  how long an iteration lasts (default 2)
  figure             a line logged in every iteration (e.g. "12.50 MIPS (add/sub)")
  error_at           iterations in which it counts an error ("ERROR: ..." through log_error)
  die_at             the iteration in which it kills itself with SIGSEGV
  die_after          seconds it stays silent in that iteration before it does (default 0)
  hang_at            the iteration in which it goes silent for good
  iterations         end "normally" after this many iterations, as if the run time were over
  lines_at           {"N": [...]}: lines logged in iteration N without touching the status file
                     (as a program whose status file can no longer be written); an entry
                     {"raw": text} goes into the log as it is, without a prefix (a dumped block)
  no_stop_line       end without the stop line (as when the log could no longer be written)
  say                a line printed on standard output and on standard error at the start
  fill_then_say      fill the test directory's file system (a file "filler"), then print this
                     many numbered lines on standard output
  run_binpath        run "<config:binpath:>/x11perf" in every iteration, as the graphics test does
  coverage           the coverage line a data test (disk, floppy, penstick, cdrom) logs after each
                     pass; by default the whole medium verified, as a healthy run says; null: none
  busy_at            the iteration in which it logs nothing more but reads "<test dir>/busy" over
                     and over (I/O progress), looking at the stop file every second ("ignore_stop":
                     never)
  exit               the exit status after the stop line (default 0)
  hog_at             {"iteration": N, "cgroup": folder, "mb": M}: in iteration N a child process
                     joins the memory cgroup `folder` and fills M MB; the child's end is logged
                     as an error ("Child 1 died on signal 9"), and it stays unreaped (a zombie)
                     until the stand-in ends, so its process group can still be read
  stdout             lines printed on standard output instead (a single-pass program), with
                     "exit" its exit status
"""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

RUNTIMES = {"1 min": 60, "5 min": 300, "15 min": 900, "30 min": 1800, "1 hr": 3600}
DATA_TESTS = ("disk", "floppy", "penstick", "cdrom")
DEFAULT_COVERAGE = ("pass verified 1000 of 1000 blocks: 1000 good, 0 unreadable, 0 not matching, "
                    "0 not read; ended by end of medium")

name = Path(sys.argv[0]).name
behaviour_path = Path(sys.argv[0] + ".json")
behaviour = json.loads(behaviour_path.read_text()) if behaviour_path.exists() else {}

if "stdout" in behaviour:
    # A single-pass program: "res/velk.config" in the current directory, output on stdout.
    print(f"pid:{os.getpid()}", flush=True)
    if not Path("res/velk.config").exists():
        print("Unable to read config file")
        sys.exit(1)
    for line in behaviour["stdout"]:
        sys.stdout.write(line)
        sys.stdout.flush()
        time.sleep(behaviour.get("line_seconds", 0))
    sys.exit(behaviour.get("exit", 0))

if len(sys.argv) != 2:
    print(f"Usage: {name} test_directory")
    sys.exit(1)

directory = sys.argv[1]
start = int(time.time())
state = {"running": "Starting", "iteration": 0, "errors": 0}


def log(text):
    stamp = time.ctime()[10:20]
    line = f"{name}:{int(time.time()) - start}:{stamp}: {text}"
    if "\n" not in line:
        line += "\n"
    fd = os.open(f"{directory}/{name}.log", os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
    os.write(fd, line.encode())
    os.close(fd)


def write_status():
    text = (
        f"running={state['running']}\niteration={state['iteration']}\nerrors={state['errors']}\n"
        f"pid={os.getpid()}\nelapsed={int(time.time()) - start}\n"
    )
    # Whole or not at all, as the programs do: a reader never finds it empty or half written.
    temp = f"{directory}/{name}.status.{os.getpid()}.tmp"
    Path(temp).write_text(text)
    os.replace(temp, f"{directory}/{name}.status")


def log_error(text, count=1):
    state["errors"] += count
    log("ERROR: " + text)
    write_status()


def log_stop(abnormal):
    state["running"] = "Stopped"
    log(f"Stopping test {'abnormally' if abnormal else 'normally'}, {state['errors']} errors\n")
    write_status()


def abort(signum, frame):
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    log_error("Abort received\n")
    log_stop(True)
    os._exit(0)


runtime = None
errormax = 0
binpath = ""
seen = False
try:
    for line in Path(directory, "config").read_text().splitlines():
        if line.startswith("config:runtime:"):
            runtime = RUNTIMES.get(line[len("config:runtime:"):], runtime)
        if line.startswith("config:errormax:"):
            errormax = int(line[len("config:errormax:"):] or 0)
        if line.startswith("config:binpath:"):
            binpath = line[len("config:binpath:"):]
        if line.startswith(f"test:{name}:"):
            seen = True
except OSError:
    log_error(f"Unable to open {directory}/config\n")
    sys.exit(0)
if not seen or runtime is None:
    log_error(f"Bad data in {directory}/config\n")
    sys.exit(0)
write_status()
if "say" in behaviour:
    print(behaviour["say"], flush=True)
    print(behaviour["say"], file=sys.stderr, flush=True)
if "fill_then_say" in behaviour:
    with open(f"{directory}/filler", "wb") as f:
        try:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
        except OSError:
            pass
    for n in range(behaviour["fill_then_say"]):
        print(f"line {n} of what the program said while its file system was full " + "." * 40, flush=True)
time.sleep(1)
signal.signal(signal.SIGHUP, abort)
signal.signal(signal.SIGINT, abort)
log(time.ctime() + "\n")
state["running"] = "Running"
log(f"Starting {name} test for duration: stand-in\n")
write_status()

stopped = False
while int(time.time()) - start < runtime:
    state["iteration"] += 1
    i = state["iteration"]
    log(f"Iteration {i}: Starting")
    write_status()
    if behaviour.get("die_at") == i:
        time.sleep(behaviour.get("die_after", 0))
        os.kill(os.getpid(), signal.SIGSEGV)
    if behaviour.get("hang_at") == i:
        while True:
            time.sleep(3600)
    hog = behaviour.get("hog_at")
    if hog and hog["iteration"] == i:
        child = os.fork()
        if child == 0:
            Path(hog["cgroup"], "cgroup.procs").write_text(f"{os.getpid()}\n")
            hoard = []
            for _ in range(hog["mb"]):
                hoard.append(bytearray(1 << 20))
                for page in range(0, 1 << 20, 4096):
                    hoard[-1][page] = 1
            os._exit(0)
        ended = os.waitid(os.P_PID, child, os.WEXITED | os.WNOWAIT)
        if ended.si_code == os.CLD_KILLED:
            log_error(f"Child 1 died on signal {ended.si_status}\n")
    time.sleep(behaviour.get("iteration_seconds", 2))
    if behaviour.get("run_binpath") and binpath:
        subprocess.run([f"{binpath}/x11perf", "-dot"], check=False)
    if behaviour.get("busy_at") == i:
        Path(directory, "busy").write_bytes(b"b" * 65536)
        while behaviour.get("ignore_stop") or not os.path.exists(f"{directory}/stop"):
            busy_until = time.monotonic() + 1
            while time.monotonic() < busy_until:
                Path(directory, "busy").read_bytes()
                time.sleep(0.05)
        stopped = True
        log(f"Iteration {i}: Complete")
        break
    if "figure" in behaviour:
        log(behaviour["figure"] + "\n")
    coverage = behaviour.get("coverage", DEFAULT_COVERAGE)
    if name in DATA_TESTS and coverage:
        log(coverage + "\n")
    for entry in behaviour.get("lines_at", {}).get(str(i), []):
        if isinstance(entry, dict):
            fd = os.open(f"{directory}/{name}.log", os.O_WRONLY | os.O_APPEND)
            os.write(fd, entry["raw"].encode())
            os.close(fd)
        else:
            log(entry + "\n")
    if i in behaviour.get("error_at", []):
        log_error("errors ocurred, see above\n")
    log(f"Iteration {i}: Complete")
    if os.path.exists(f"{directory}/stop"):
        stopped = True
        break
    if errormax and state["errors"] >= errormax:
        log("Maximum # of errors exceeded, aborting")
        break
    if behaviour.get("iterations") == i:
        break
if behaviour.get("no_stop_line"):
    sys.exit(0)
log_stop(stopped)
sys.exit(behaviour.get("exit", 0))
