"""systag as a script runs it: the platform line, the kernel version, the processor counts and
the usage text, all with exit status 0."""

import os
import subprocess

import pytest

import cpu_helpers
import velk

USAGE = (
    "usage: systag [-c] [v]\n"
    "    -c displays the count of cpus\n"
    "    -v displays the os version (like uname -v)\n"
    "    systags are OS_KORVANE7, OS_PELMAR5, and OS_PELMAR6\n"
)


def systag(*args, sandbox=None):
    command = [velk.program("systag"), *args]
    if sandbox is not None:
        done = sandbox.run(command, timeout=600)
    else:
        done = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done
    assert done.stderr == ""
    return done.stdout


def counts_text(physical, logical):
    return f"Physical CPUs: {physical}\n" + (f"Logical CPUs: {logical}\n" if logical else "")


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), "Unknown\n"),  # Linux is none of the releases
        (("-v",), os.uname().version + "\n"),
        (("-v", "-v"), os.uname().version + "\n"),
        (("-c",), counts_text(*cpu_helpers.kernel_cpu_counts())),
        (("-v", "-c"), counts_text(*cpu_helpers.kernel_cpu_counts())),  # the counts win
        (("-c", "-v", "-c", "-v"), counts_text(*cpu_helpers.kernel_cpu_counts())),
        (("-c", "-x"), USAGE),  # nothing but the usage, although -c came first
        (("-x", "-c"), USAGE),
        (("-cv",), USAGE),  # no combined letters
        (("-vc",), USAGE),
        (("c",), USAGE),
        (("",), USAGE),
        (("--help",), USAGE),
    ],
    ids=lambda v: " ".join(v) if isinstance(v, tuple) else None,
)
def test_answers(args, expected):
    assert systag(*args) == expected


@pytest.mark.parametrize(
    "cores, threads, expected",
    [
        (4, 2, "Physical CPUs: 4\nLogical CPUs: 4\n"),
        (6, 1, "Physical CPUs: 6\n"),  # no extra threads: one line only
        (1, 1, "Physical CPUs: 1\n"),
    ],
)
def test_counts_follow_the_kernel_topology(tmp_path, cores, threads, expected):
    topology = cpu_helpers.fake_topology(tmp_path / "cpu", cores, threads)
    box = cpu_helpers.sandbox_with(topology=topology)
    assert systag("-c", sandbox=box) == expected
    # The platform line does not depend on the processors.
    assert systag(sandbox=box) == "Unknown\n"
