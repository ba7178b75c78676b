import atexit
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

# certify keeps its own record of every run under $XDG_STATE_HOME/certify (else /var/log/certify
# for root): the tests' runs keep theirs in a folder of this session.
if "XDG_STATE_HOME" not in os.environ:
    os.environ["XDG_STATE_HOME"] = tempfile.mkdtemp(prefix="velk-state-")
    atexit.register(shutil.rmtree, os.environ["XDG_STATE_HOME"], True)


def pytest_configure(config):
    # Tests marked so also run in the sanitizer build (tests/support/velk_sanitized.py).
    config.addinivalue_line("markers", "sanitize: also run in the sanitizer build's quick subset")
    config.addinivalue_line(
        "markers", "real_server: drives a real server under load; its file may run twice"
    )


@pytest.fixture
def testdir(tmp_path):
    """A fresh test directory."""
    d = tmp_path / "t"
    d.mkdir()
    return d
