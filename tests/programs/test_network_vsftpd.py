"""The network test against a real FTP server: Debian's vsftpd, one per run, each in a private
network namespace where it owns port 21.

All runs start together in one module fixture and the tests read their logs: a gentle run (the
peer named by a host name), a hard run (four children at once), a run stopped during its store
pass, and a run whose peer name cannot be resolved. vsftpd holds every session to 1 MB/s, so a
store pass of about 30 seconds moves some 30 MB. Wall time about 80 seconds.
"""

import re
import time

import pytest

import velk
from ftp_peers import NetnsRun, VsftpdRoot

# Drives a real server on a loaded machine: the one kind of test run again after a failure.
pytestmark = pytest.mark.real_server

PASSWORD = "S3cret-Pass-q7"
SUMMARY = re.compile(r"^(\d+) blocks (transmitted|received), (\d+) seconds, (\d+\.\d\d) Mb/sec$")


def network_config(testdir, mode, host, extra=()):
    velk.write_config(testdir, "network", mode=mode, extra=[
        f"config:netmachine:{host}", "config:ftpuser:anonymous",
        f"config:ftppass:{PASSWORD}", *extra])


class Run:
    def __init__(self, base, name, mode, host, extra=()):
        self.dir = base / name
        self.dir.mkdir()
        network_config(self.dir, mode, host, extra)
        self.server = VsftpdRoot(rate=1 << 20)
        self.netns = NetnsRun(self.dir, velk.program("network"), vsftpd=self.server,
                              hostname="alpha", hosts=["127.0.0.1 velkpeer"])

    @property
    def log(self):
        return velk.read_log(self.dir, "network")

    @property
    def server_log(self):
        path = self.server.logs / "vsftpd.log"
        return path.read_text() if path.exists() else ""


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    base = tmp_path_factory.mktemp("network-vsftpd")
    runs = {
        "gentle": Run(base, "gentle", "Gentle", "velkpeer"),
        "hard": Run(base, "hard", "Hard", "127.0.0.1"),
        "stop": Run(base, "stop", "Gentle", "127.0.0.1"),
        "unresolved": Run(base, "unresolved", "Gentle", "no-such-peer.invalid",
                          ["config:errormax:1"]),
    }
    try:
        for r in runs.values():
            r.netns.start()
        # The stop file goes in once the store pass has moved some data.
        stop = runs["stop"]
        stored = stop.server.root / "velk.alpha.0"
        deadline = time.monotonic() + 600  # only a run that hangs takes this long
        while time.monotonic() < deadline and stop.netns.proc.poll() is None:
            if stored.exists() and stored.stat().st_size > 200 * 1024:
                (stop.dir / "stop").touch()
                break
            time.sleep(0.2)
        for r in runs.values():
            r.rc = r.netns.wait(timeout=600)
        yield runs
    finally:
        for r in runs.values():
            r.netns.cleanup()
            r.server.cleanup()


def body_lines(log):
    """The lines between the iteration's start and end (the body's own lines)."""
    t = velk.texts(log)
    return t[t.index("Iteration 1: Starting") + 1:t.index("Iteration 1: Complete")]


def summary(text):
    m = SUMMARY.match(text)
    assert m, text
    return int(m[1]), m[2], int(m[3]), float(m[4])


def test_gentle_run_stores_retrieves_and_deletes_its_file(runs):
    r = runs["gentle"]
    assert r.rc == 0, r.netns.stderr
    lines = body_lines(r.log)
    assert len(lines) == 2, lines
    sent, word, seconds, rate = summary(lines[0])
    assert word == "transmitted"
    # The store pass ends at the first checkpoint (every 1001 blocks) after 30 seconds, and is
    # timed until the peer has taken in what was sent (a loaded machine may take longer). The
    # line shows its whole seconds, and the rate is over the time it took to the microsecond.
    assert sent % 1001 == 0 and sent < 2000000
    assert seconds >= 30, (sent, seconds)
    assert sent / 1024 / (seconds + 1) - 0.01 <= rate <= sent / 1024 / seconds + 0.01
    got, word, _, _ = summary(lines[1])
    assert (got, word) == (sent, "received")
    assert velk.texts(r.log)[-1] == "Stopping test normally, 0 errors"
    # The server saw the file velk.<node>.0 stored whole, read back and deleted.
    server = r.server_log
    assert f'OK UPLOAD: Client "127.0.0.1", "{r.server.root}/velk.alpha.0", {sent * 1024} bytes' \
        in server
    assert f'OK DOWNLOAD: Client "127.0.0.1", "{r.server.root}/velk.alpha.0"' in server
    # The rates agree with the server's own timing of the two transfers (its Kbyte/sec).
    for kind, ours in (("UPLOAD", rate), ("DOWNLOAD", summary(lines[1])[3])):
        m = re.search(rf'OK {kind}: .*velk\.alpha\.0", \d+ bytes, ([\d.]+)Kbyte/sec', server)
        assert m, server
        assert ours * 1024 == pytest.approx(float(m[1]), rel=0.05), (kind, ours, m[0])
    assert f'OK DELETE: Client "127.0.0.1", "{r.server.root}/velk.alpha.0"' in server
    assert r.server.files() == []


def test_hard_run_has_four_children_with_their_own_files_at_once(runs):
    r = runs["hard"]
    assert r.rc == 0, r.netns.stderr
    log = r.log
    stores, retrieves = {}, {}
    for line in log:
        m = SUMMARY.match(line.text) if line.prefixed else None
        if m:
            (stores if m[2] == "transmitted" else retrieves)[line.child] = (int(m[1]), line)
    assert sorted(stores) == sorted(retrieves) == [1, 2, 3, 4]
    for k in range(1, 5):
        assert retrieves[k][0] == stores[k][0]
        assert f'OK UPLOAD: Client "127.0.0.1", "{r.server.root}/velk.alpha.{k}", ' \
            f'{stores[k][0] * 1024} bytes' in r.server_log
        assert f'OK DELETE: Client "127.0.0.1", "{r.server.root}/velk.alpha.{k}"' in r.server_log
    # Side by side: the stores (of more than 30 seconds each) ended within less than one store's
    # time of each other, and before any retrieve did.
    store_ends = [stores[k][1].elapsed for k in stores]
    assert max(store_ends) - min(store_ends) < 30, store_ends
    assert max(store_ends) < min(retrieves[k][1].elapsed for k in retrieves)
    assert "velk.alpha.0" not in r.server_log
    assert not any("had errors" in t for t in velk.texts(log))
    assert velk.texts(log, child=0)[-1] == "Stopping test normally, 0 errors"
    assert r.server.files() == []


def test_stop_during_store_skips_retrieve_but_still_deletes(runs):
    r = runs["stop"]
    assert r.rc == 0, r.netns.stderr
    lines = body_lines(r.log)
    assert len(lines) == 1, lines
    sent, word, seconds, _ = summary(lines[0])
    assert word == "transmitted" and seconds < 25 and sent % 1001 == 0
    assert "OK DOWNLOAD" not in r.server_log
    assert f'OK DELETE: Client "127.0.0.1", "{r.server.root}/velk.alpha.0"' in r.server_log
    assert velk.texts(r.log)[-1] == "Stopping test abnormally, 0 errors"


def test_unresolvable_peer_fails_the_pass(runs):
    r = runs["unresolved"]
    assert r.rc == 0, r.netns.stderr
    lines = body_lines(r.log)
    assert lines[0] == "Unable to resolve: no-such-peer.invalid"
    assert lines[1].startswith("reason: ") and len(lines) == 3, lines  # the resolver's reason
    assert lines[2] == "ERROR: errors ocurred, see above"
    t = velk.texts(r.log)
    assert t[-1] == "Stopping test normally, 1 errors"
    assert "CONNECT" not in r.server_log


def test_matching_addresses_and_the_password_leave_no_trace_in_the_log(runs):
    for r in runs.values():
        text = (r.dir / "network.log").read_text()
        assert PASSWORD not in text
        assert "PASV reply names" not in text
