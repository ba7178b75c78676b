import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))


@pytest.fixture
def testdir(tmp_path):
    """A fresh test directory."""
    d = tmp_path / "t"
    d.mkdir()
    return d
