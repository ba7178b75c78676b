"""certify and the graphics test's tools: without an X display (or without x11perf) graphics is a
set-up error before anything runs; with Xvfb and no --binpath, x11perf is found on PATH and the
first benchmark runs it for real."""

import json
import os
import signal
import subprocess
from pathlib import Path

import pytest

import velk
from graphics import XServer, without_x

# Drives a real X server on a loaded machine: the one kind of test run again after a failure.
pytestmark = [pytest.mark.real_server,
              pytest.mark.skipif(not Path("/usr/bin/x11perf").exists(), reason="x11perf is not installed")]


def env_without_display(**extra):
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    env.update(extra)
    return env


@pytest.mark.parametrize("case, env, args, message", [
    ("no display", {}, [], "graphics needs an X display: set DISPLAY or start Xvfb"),
    ("display gone", {"DISPLAY": ":239"}, [], "graphics needs an X display: set DISPLAY or start Xvfb"),
])
def test_without_a_display_graphics_is_refused_before_anything_runs(tmp_path, case, env, args, message):
    # Where no X server can answer, whatever other servers run on the machine.
    proc = subprocess.run(without_x([velk.program("certify"), "--dir", tmp_path / "t", *args, "graphics"]),
                          env=env_without_display(**env), capture_output=True, text=True, timeout=600,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 2, case
    assert proc.stderr == f"certify: {message}\n"
    assert not (tmp_path / "t").exists()  # nothing was set up, nothing started


def test_with_xvfb_x11perf_is_found_on_path_or_refused_where_named_wrongly(tmp_path):
    with XServer(private=True) as x:
        env = env_without_display(DISPLAY=x.display, PATH="/usr/local/bin:/usr/bin:/bin")
        wrong = subprocess.run(x.argv([velk.program("certify"), "--dir", tmp_path / "w", "--binpath", tmp_path,
                                       "graphics"]), env=env, capture_output=True, text=True, timeout=600,
                               stdin=subprocess.DEVNULL)
        assert wrong.returncode == 2
        assert wrong.stderr == f"certify: --binpath {tmp_path} holds no x11perf that can be run\n"
        bare = subprocess.run(x.argv([velk.program("certify"), "--dir", tmp_path / "b", "graphics"]),
                              env=dict(env, PATH="/nowhere"), capture_output=True, text=True,
                              timeout=600, stdin=subprocess.DEVNULL)
        assert bare.returncode == 2 and "graphics needs x11perf: none on PATH" in bare.stderr

        directory = tmp_path / "t"
        proc = subprocess.Popen(x.argv([velk.program("certify"), "--time", "1 min", "--dir", directory,
                                        "--json", tmp_path / "r.json", "graphics"]), env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            # The first benchmark has run its course when the second one starts.
            assert velk.wait_for_log(directory, "graphics", "x11perf -rect1", timeout=600), x.log()
            proc.send_signal(signal.SIGTERM)  # the stop file: the pass ends after this benchmark
            out, err = proc.communicate(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert "config:binpath:/usr/bin\n" in (directory / "config").read_text()
    texts = velk.texts(velk.read_log(directory, "graphics"))
    first = texts[texts.index("x11perf -dot"):texts.index("x11perf -rect1")]
    assert "test -dot failed" not in first and not [t for t in first if "not found" in t]
    assert any("Dot" in t for t in first), first  # x11perf's own report of the benchmark
    test, = json.loads((tmp_path / "r.json").read_text())["tests"]
    assert test["verdict"] == "STOPPED", out + err
