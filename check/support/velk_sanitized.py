"""pytest plugin for the program tests' run in the sanitizer build (`make check-sanitize`).

Loaded with `-p velk_sanitized` (check/support on PYTHONPATH). It keeps only the tests marked
`sanitize`: the quick ones that still reach the library's and the programs' main paths, so the
second run costs little. Every AddressSanitizer or UndefinedBehaviorSanitizer report of any process
the tests start (children and sandboxed programs included) goes to a file in a folder of this
run; a test during which a report appears fails with the report's text, whatever the program's
own exit status said.
"""

import os
import tempfile
from pathlib import Path

import pytest

REPORTS = Path(tempfile.mkdtemp(prefix="velk-sanitizer-"))


def _add_options(var, extra):
    old = os.environ.get(var, "")
    os.environ[var] = ":".join(x for x in (old, extra) if x)


def pytest_configure(config):
    config.addinivalue_line("markers", "sanitize: also run in the sanitizer build's quick subset")
    _add_options("ASAN_OPTIONS", f"log_path={REPORTS}/asan")
    _add_options("UBSAN_OPTIONS", f"log_path={REPORTS}/ubsan:print_stacktrace=1")


def pytest_collection_modifyitems(config, items):
    keep = [item for item in items if item.get_closest_marker("sanitize")]
    drop = [item for item in items if not item.get_closest_marker("sanitize")]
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
