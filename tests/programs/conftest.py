import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))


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
