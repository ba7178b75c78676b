"""graphics with an x11perf of the test's own, in a folder named by "config:binpath:".

The stand-in is fast, so every scenario runs in seconds; all of them start at once in one module
fixture and the tests read their logs afterwards. A pass that would otherwise repeat until the
minute is over ends through the stop file, which the stand-in creates at the last benchmark.
"""

import os
import shlex
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from graphics import TNAMES, graphics_config, remove, scratch, split_iterations, stand_in
from velk import program, read_log, read_status, texts, wait_for, wait_for_log

q = shlex.quote

# The shell's own complaint about a command that is not there.
NOT_FOUND = "not found"


class Run:
    def __init__(self, root):
        self.root = Path(root)
        self.dir = self.root / "t"
        self.dir.mkdir()
        self.cwd = self.root / "cwd"  # the program's working directory, empty unless something ran
        self.cwd.mkdir()
        self.stop = self.dir / "stop"
        self.rc = None
        self.lines = []
        self.status = {}
        self.notes = {}

    @property
    def texts(self):
        return texts(self.lines)

    @property
    def iterations(self):
        return split_iterations(self.lines)


def start(run):
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    return subprocess.Popen(
        [program("graphics"), str(run.dir)],
        cwd=run.cwd,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def finish(run, proc, timeout=600):
    run.stdout, run.stderr = proc.communicate(timeout=timeout)
    run.rc = proc.returncode
    run.lines = read_log(run.dir, "graphics")
    run.status = read_status(run.dir, "graphics")
    return run


def stop_at_last(run):
    """Shell text that creates the stop file when the last benchmark runs."""
    return f'[ "$1" = {TNAMES[-1]} ] && : > {q(str(run.stop))}\n'


# ---- the scenarios ---------------------------------------------------------------------------

LONG = 2500


def failures(root):
    """Chosen benchmarks fail three ways; the first prints over-long lines; mode Hard."""
    run = Run(root)
    bindir = stand_in(
        run.root / "bin",
        'echo "stand-in $1 $2 $3 $4 $5"\n'
        'echo "   100 reps @   1.0000 msec (1000.0/sec): $1"\n'
        f'[ "$1" = -dot ] && printf "%0{LONG}d\\n" 0 | tr 0 A && printf "%01023d\\nshort\\n" 0 | tr 0 B\n'
        + stop_at_last(run)
        + "case $1 in\n"
        "  -rect10) echo 'failing on purpose'; exit 1 ;;\n"
        "  -seg1) exit 7 ;;\n"
        "  -ftext) kill -KILL $$ ;;\n"
        "esac\n"
        "exit 0\n",
    )
    graphics_config(run.dir, bindir, mode="Hard")
    return finish(run, start(run))


def errormax(root):
    """Five chosen failures, an error maximum of 3."""
    run = Run(root)
    bindir = stand_in(
        run.root / "bin",
        stop_at_last(run) + "case $1 in -rect1|-rect100|-srect1|-srect100|-osrect10) exit 1 ;; esac\n",
    )
    graphics_config(run.dir, bindir, errormax=3)
    return finish(run, start(run))


def empty_binpath(root):
    """"config:binpath:" with nothing behind it: /x11perf does not exist."""
    run = Run(root)
    graphics_config(run.dir, "")
    proc = start(run)
    # Every pass fails fast, so the loop would go on for the minute: one full pass is enough.
    wait_for_log(run.dir, "graphics", "Iteration 1: Complete", timeout=600)
    run.stop.touch()
    return finish(run, proc)


def stop_during(root):
    """The stop file appears while -rect10 runs; that benchmark goes on printing."""
    run = Run(root)
    bindir = stand_in(
        run.root / "bin",
        'if [ "$1" = -rect10 ]; then\n'
        "  echo 'before the stop'\n"
        f"  : > {q(str(run.stop))}\n"
        "  sleep 1\n"
        "  echo 'after the stop'\n"
        "fi\n"
        "exit 0\n",
    )
    graphics_config(run.dir, bindir)
    return finish(run, start(run))


def abort(sig):
    def scenario(root):
        """The signal arrives while -rect1 runs; the stand-in takes a while to end."""
        run = Run(root)
        pidfile, donefile = run.root / "standin.pid", run.root / "standin.done"
        bindir = stand_in(
            run.root / "bin",
            'if [ "$1" = -rect1 ]; then\n'
            f"  echo $$ > {q(str(pidfile))}\n"
            "  echo 'drawing'\n"
            "  sleep 2\n"
            f"  : > {q(str(donefile))}\n"
            "  echo 'finished'\n"
            "fi\n"
            "exit 0\n",
        )
        graphics_config(run.dir, bindir)
        proc = start(run)
        assert wait_for(lambda: pidfile.exists() and pidfile.read_text().strip(), 600)
        run.notes["standin"] = int(pidfile.read_text())
        time.sleep(0.3)
        proc.send_signal(sig)
        # Looked at the moment the program has ended (not when its output pipes close, which the
        # stand-in's shell holds too): the running command must have been waited for.
        proc.wait(timeout=600)
        run.notes["done_at_exit"] = donefile.exists()
        run.notes["standin_alive"] = Path(f"/proc/{run.notes['standin']}").exists()
        return finish(run, proc)

    return scenario


# A folder name that the shell would take apart in every way it can, were it not quoted (a
# configuration value ends at its line, so it holds no newline).
NASTY = "x;touch pwned1;y $(touch pwned2) `touch pwned3` 'q' \"d\" \\ & | < > * ? ~ #z"


def metachar(root):
    """The stand-in sits in a folder whose name is full of shell syntax."""
    run = Run(root)
    bindir = stand_in(run.root / NASTY, 'echo "stand-in ran $1"\n' + stop_at_last(run) + "exit 0\n")
    graphics_config(run.dir, bindir)
    return finish(run, start(run))


def metachar_missing(root):
    """A folder full of shell syntax that does not exist; two failures end the pass."""
    run = Run(root)
    run.notes["binpath"] = str(run.root / ("no such " + NASTY))
    graphics_config(run.dir, run.notes["binpath"], errormax=2)
    return finish(run, start(run))


SCENARIOS = {
    "failures": failures,
    "errormax": errormax,
    "empty_binpath": empty_binpath,
    "stop_during": stop_during,
    "sighup": abort(signal.SIGHUP),
    "sigint": abort(signal.SIGINT),
    "metachar": metachar,
    "metachar_missing": metachar_missing,
}


@pytest.fixture(scope="module")
def runs():
    """Every scenario, all side by side."""
    roots = {name: scratch(name) for name in SCENARIOS}
    with ThreadPoolExecutor(len(SCENARIOS)) as pool:
        futures = {name: pool.submit(fn, roots[name]) for name, fn in SCENARIOS.items()}
        done = {name: f.result() for name, f in futures.items()}
    yield done
    for root in roots.values():
        remove(root)


# ---- the tests -------------------------------------------------------------------------------


def test_every_run_reports_only_through_its_files(runs):
    # x11perf's error output goes into the log too, never to the program's own stderr.
    assert {name: (r.stdout, r.stderr) for name, r in runs.items()} == {
        name: ("", "") for name in runs
    }


def test_chosen_failures_are_counted_and_logged(runs):
    run = runs["failures"]
    assert run.rc == 0
    (it,) = run.iterations
    assert it.started == TNAMES
    assert it.failed == ["-rect10", "-seg1", "-ftext"]
    # Each failure line follows the output of its own benchmark.
    i = run.texts.index("test -rect10 failed")
    assert run.texts[i - 1] == "x11perf: failing on purpose"
    assert "ERROR: errors ocurred, see above" in run.texts
    assert run.texts[-1] == "Stopping test abnormally, 3 errors"
    assert run.status["errors"] == "3" and run.status["running"] == "Stopped"
    # Hard mode changes nothing: no children.
    assert all(l.child == 0 for l in run.lines)


def test_output_is_copied_with_the_prefix_and_the_mark_of_a_copy(runs):
    run = runs["failures"]
    assert all(l.prefixed and l.name == "graphics" for l in run.lines)
    i = run.texts.index("x11perf -prop")
    assert run.texts[i + 1 : i + 3] == [
        "x11perf: stand-in -prop -repeat 1 -time 2",
        "x11perf:    100 reps @   1.0000 msec (1000.0/sec): -prop",
    ]


def test_long_lines_are_logged_in_pieces(runs):
    run = runs["failures"]
    i = run.texts.index("x11perf:    100 reps @   1.0000 msec (1000.0/sec): -dot")
    # 2500 characters: 1023 + 1023 + 454; exactly 1023 characters: the piece, then its newline.
    # Every piece is whole behind its mark.
    assert run.texts[i + 1 : i + 7] == [
        "x11perf: " + "A" * 1023,
        "x11perf: " + "A" * 1023,
        "x11perf: " + "A" * (LONG - 2046),
        "x11perf: " + "B" * 1023,
        "x11perf: ",
        "x11perf: short",
    ]


def test_error_maximum_ends_the_pass_at_the_third_failure(runs):
    run = runs["errormax"]
    assert run.rc == 0
    (it,) = run.iterations
    assert it.failed == ["-rect1", "-rect100", "-srect1"]
    assert it.started == TNAMES[: TNAMES.index("-srect1") + 1]
    assert run.texts.count("Maximum # of errors exceeded, aborting") == 1
    assert run.texts[-1] == "Stopping test normally, 3 errors"
    assert run.status["errors"] == "3"


def test_empty_binpath_logs_the_shell_complaint_and_fails_everything(runs):
    run = runs["empty_binpath"]
    assert run.rc == 0
    first = run.iterations[0]
    assert first.started == TNAMES and first.failed == TNAMES
    complaints = [t for t in run.texts if "/x11perf" in t and NOT_FOUND in t]
    assert len(complaints) >= 144
    # At most one more benchmark ran before the stop file was seen.
    extra = sum(len(it.failed) for it in run.iterations[1:])
    assert extra <= 1
    assert run.status["errors"] == str(144 + extra)
    assert run.texts[-1] == f"Stopping test abnormally, {144 + extra} errors"


def test_stop_file_during_a_benchmark_ends_pass_and_loop(runs):
    run = runs["stop_during"]
    assert run.rc == 0
    (it,) = run.iterations
    assert it.complete
    assert it.started == TNAMES[: TNAMES.index("-rect10") + 1]
    # The benchmark ran to its end and all of its output is in the log.
    assert run.texts[-4:] == [
        "x11perf: before the stop",
        "x11perf: after the stop",
        "Iteration 1: Complete",
        "Stopping test abnormally, 0 errors",
    ]
    assert run.status["running"] == "Stopped"


@pytest.mark.parametrize("name", ["sighup", "sigint"])
def test_abort_during_a_benchmark_waits_for_it(runs, name):
    run = runs[name]
    assert run.rc == 0
    assert run.notes["done_at_exit"], "the program ended before the running x11perf"
    assert not run.notes["standin_alive"]
    (it,) = run.iterations
    assert not it.complete and it.started[-1] == "-rect1"
    assert run.texts[-2:] == ["ERROR: Abort received", "Stopping test abnormally, 1 errors"]
    assert run.status["running"] == "Stopped" and run.status["errors"] == "1"


def test_binpath_with_shell_syntax_names_a_folder_and_nothing_else(runs):
    run = runs["metachar"]
    assert run.rc == 0
    (it,) = run.iterations
    assert it.started == TNAMES and it.failed == []
    assert "x11perf: stand-in ran -dot" in run.texts
    assert list(run.cwd.iterdir()) == []
    assert run.texts[-1] == "Stopping test abnormally, 0 errors"


def test_missing_binpath_with_shell_syntax_runs_nothing(runs):
    run = runs["metachar_missing"]
    assert run.rc == 0
    assert list(run.cwd.iterdir()) == []
    (it,) = run.iterations
    assert it.failed == ["-dot", "-rect1"]
    # The shell names the whole folder, byte for byte, in its complaint.
    command = run.notes["binpath"] + "/x11perf"
    assert sum(command in t and NOT_FOUND in t for t in run.texts) == 2
    assert run.texts[-1] == "Stopping test normally, 2 errors"
