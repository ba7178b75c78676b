"""pytest plugin for the program tests' run in the sanitizer build (`make check-sanitize`).

Loaded with `-p velk_sanitized` (tests/support on PYTHONPATH). It keeps only the tests marked
`sanitize`, or named in QUICK below: the quick ones that still reach the library's and the
programs' main paths, so the second run costs little. Every AddressSanitizer or UndefinedBehaviorSanitizer report of any process
the tests start (children and sandboxed programs included) goes to a file in a folder of this
run; a test during which a report appears fails with the report's text, whatever the program's
own exit status said.
"""

import fnmatch
import os
import tempfile
from pathlib import Path

import pytest

# Quick tests of the program files, by "<file>::<test>" pattern (their files stay unmarked).
QUICK = [
    "test_disk.py::test_usage_line_and_status_1*",
    "test_disk.py::test_stop_file_from_the_start_ends_both_passes_at_1000_blocks",
    "test_disk.py::test_ignored_interrupt_stays_ignored_and_hangup_removes_the_gentle_file",
    "test_disk.py::test_write_error_ends_the_write_pass",
    "test_slabgen.py::test_[!c]*",
    "test_systag.py::*",
]

REPORTS = Path(tempfile.mkdtemp(prefix="velk-sanitizer-"))


def _add_options(var, extra):
    old = os.environ.get(var, "")
    os.environ[var] = ":".join(x for x in (old, extra) if x)


def pytest_configure(config):
    config.addinivalue_line("markers", "sanitize: also run in the sanitizer build's quick subset")
    _add_options("ASAN_OPTIONS", f"log_path={REPORTS}/asan")
    _add_options("UBSAN_OPTIONS", f"log_path={REPORTS}/ubsan:print_stacktrace=1")


def _quick(item):
    name = f"{item.path.name}::{item.name}"
    return item.get_closest_marker("sanitize") or any(fnmatch.fnmatch(name, q) for q in QUICK)


def pytest_collection_modifyitems(config, items):
    keep = [item for item in items if _quick(item)]
    drop = [item for item in items if not _quick(item)]
    if drop:
        config.hook.pytest_deselected(items=drop)
    items[:] = keep


def pytest_sessionfinish(session, exitstatus):
    # A file without marked tests has nothing to run here; that is not a failure.
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
        session.exitstatus = pytest.ExitCode.OK


def _reports():
    return {p: p.stat().st_size for p in REPORTS.iterdir()}


@pytest.fixture(autouse=True)
def _no_sanitizer_reports():
    before = _reports()
    yield
    new = [p for p in sorted(_reports()) if p not in before]
    if new:
        text = "\n".join(f"--- {p.name}\n{p.read_text(errors='replace')}" for p in new)
        pytest.fail(f"sanitizer reports during this test:\n{text}", pytrace=False)


def pytest_unconfigure(config):
    # Reports that failed a test are in its failure text; the folder goes.
    for p in REPORTS.iterdir():
        p.unlink()
    REPORTS.rmdir()
