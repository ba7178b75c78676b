"""The network test against a scripted FTP peer, for what a real server will not do on demand.

Every case is one run in its own network namespace; all start together in one module fixture.
The peer takes in about 1000 blocks a second, so a store pass lasts about 30 seconds and moves
some 30 MB; the runs that fail early end within seconds (their error maximum is 1). A run that
would go on to a second iteration is held in its retrieve pass until its minute is over, is
stopped by a stop file that the peer creates before it answers the delete, or ends at its error
maximum. The peer aborts a store whose final reply the client does not wait for, as other widely
used servers do. Wall time about 70 seconds.
"""

import re

import pytest

import velk
from ftp_peers import NetnsRun

PASSWORD = "S3cret-Pass-q7"
SUMMARY = re.compile(r"^(\d+) blocks (transmitted|received), (\d+) seconds, (\d+\.\d\d) Mb/sec$")
EM1 = ["config:errormax:1"]
ERRORS = "ERROR: errors ocurred, see above"

CASES = {
    "connect_refused": ({"host": "127.0.0.3"}, EM1),
    "no_welcome": ({"hang_up_at_welcome": True}, EM1),
    "greeting421": ({"welcome": "421 Too many users, try later.\r\n"}, EM1),
    "user230": ({"replies": {"USER": "230 No password needed"}, "stop_on": "dele"}, []),
    "user530": ({"replies": {"USER": "530 This FTP server is anonymous only."}}, EM1),
    "pass530": ({"replies": {"PASS": "530 Login incorrect."}}, EM1),
    "type504": ({"replies": {"TYPE": "504 Command not implemented for that parameter."}}, EM1),
    "pasv425": ({"replies": {"PASV": "425 Cannot open passive connection."}}, EM1),
    "open125": ({"transfer_mark": "125 Data connection already open", "stop_on": "dele"}, []),
    "stor200": ({"replies": {"STOR": "200 Hm, fine"}}, EM1),
    "no_final": ({"hang_up_before_final": True}, EM1),
    "stor550": ({"replies": {"STOR": "550 Permission denied."}}, EM1),
    "stor553": ({"replies": {"STOR": "553 Could not create file."}}, EM1),
    "stor451": ({"stor_final": "451 Failure writing to local file."}, EM1),
    "retr550": ({"replies": {"RETR": "550 Failed to open file."}}, EM1),
    "retr426": ({"retr_final": "426 Failure writing network stream."}, EM1),
    "dele550": ({"replies": {"DELE": "550 Delete operation failed."}}, EM1),
    "extra_data": ({"retr_extra": 1024}, EM1),
    "closed_during_store": ({"store_close_after": 300 * 1024, "store_rate": 0}, EM1),
    "eof_during_retrieve": ({"retr_bytes": 1500 * 1024 + 100, "retr_hold": 25}, []),
    # Block 7 in the first call's blocks, 1300 in a later call's.
    "corrupt_byte": ({"corrupt": [[7, 100], [1300, 0]], "retr_hold": 25}, []),
    "errormax": ({"corrupt": [[3, 0], [4, 0]]}, EM1),
    "pasv_elsewhere": ({"pasv_host": "127.0.0.2", "stop_on": "dele"}, []),
}


class Run:
    def __init__(self, base, name, peer, extra):
        self.dir = base / name
        self.dir.mkdir()
        host = peer.pop("host", "127.0.0.1")  # the peer listens on 127.0.0.1 only
        # A run the peer stops at its delete must not meet its run time first: network skips the
        # retrieve when the run time is over after the store, which a loaded machine can make take
        # most of a minute.
        runtime = "5 min" if peer.get("stop_on") else "1 min"
        velk.write_config(self.dir, "network", mode="Gentle", runtime=runtime, extra=[
            f"config:netmachine:{host}", "config:ftpuser:tester",
            f"config:ftppass:{PASSWORD}", *extra])
        peer = dict(peer, stop_file=str(self.dir / "stop"))
        self.netns = NetnsRun(self.dir, velk.program("network"), peer=peer, hostname="alpha")

    @property
    def log(self):
        return velk.read_log(self.dir, "network")

    @property
    def body(self):
        """The lines of the first iteration's body, dump lines included (as raw text)."""
        out, inside = [], False
        for line in self.log:
            if line.prefixed and line.text.startswith("Iteration 1: "):
                inside = line.text.endswith("Starting")
                continue
            if inside:
                out.append(line.text if line.prefixed else ("RAW", line.raw))
        return out

    @property
    def commands(self):
        return [c.split(" ")[0] for c in self.netns.transcript.get("commands", [])]


# A client that does not wait for the final reply of its store: it sends 4 MB, closes the data
# connection and at once the control connection, then waits until the peer has settled the file.
IMPATIENT = r"""
import json, os, socket, sys, time
c = socket.create_connection(("127.0.0.1", 21))
f = c.makefile("rb")
def reply():
    while True:
        line = f.readline()
        if line[3:4] == b" ":
            return line
last = reply()
for cmd in (b"USER t", b"PASS p", b"TYPE I", b"PASV"):
    c.sendall(cmd + b"\r\n")
    last = reply()
h = last[last.index(b"(") + 1:last.index(b")")].split(b",")
d = socket.create_connection(("127.0.0.1", int(h[4]) * 256 + int(h[5])))
c.sendall(b"STOR velk.impatient\r\n")
reply()
d.sendall(b"x" * (4096 * 1024))
d.close()
f.close()  # the socket's descriptor closes only with its last file object
c.close()
transcript = sys.argv[1]
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    if os.path.exists(transcript) and "velk.impatient" in json.load(open(transcript))["files"]:
        break
    time.sleep(0.1)
"""


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    base = tmp_path_factory.mktemp("network-peer")
    runs = {name: Run(base, name, dict(peer), extra) for name, (peer, extra) in CASES.items()}
    impatient = Run(base, "impatient", {}, [])
    impatient.netns.plan["program"] = ["/usr/bin/python3", "-c", IMPATIENT,
                                       str(impatient.netns.work / "transcript.json")]
    runs["impatient"] = impatient
    try:
        for r in runs.values():
            r.netns.start()
        for r in runs.values():
            r.rc = r.netns.wait(timeout=600)
        yield runs
    finally:
        for r in runs.values():
            r.netns.cleanup()


def stop_line(r):
    return velk.texts(r.log)[-1]


@pytest.mark.parametrize("case, lines", [
    ("connect_refused", ["Connect to 127.0.0.3 failed", "reason: Connection refused"]),
    ("no_welcome", ["ERROR: The server closed the connection before its welcome"]),
])
def test_control_connection_failures_fail_the_pass(runs, case, lines):
    r = runs[case]
    assert r.rc == 0
    assert r.body == lines + ["ERROR: errors ocurred, see above"]
    assert stop_line(r) == "Stopping test normally, 1 errors"


ITERATION = ["USER", "PASS", "TYPE", "PASV", "STOR"] + ["USER", "PASS", "TYPE", "PASV", "RETR"] + [
    "USER", "PASS", "DELE"]


@pytest.mark.parametrize("case, commands", [
    # Logged in on the user name alone: no password goes to a peer that did not ask for one.
    ("user230", [c for c in ITERATION if c != "PASS"]),
    # The data connection already open: the transfer goes on as after 150.
    ("open125", ITERATION),
])
def test_a_login_without_password_and_a_transfer_started_with_125_make_a_clean_iteration(
        runs, case, commands):
    r = runs[case]
    assert r.rc == 0, r.netns.stderr
    assert shape(r.body) == ["<transmitted>", "<received>"]
    counts = [SUMMARY.match(b)[1] for b in r.body]
    assert counts[0] == counts[1] and int(counts[0]) > 1000
    assert r.commands == commands
    assert stop_line(r) == "Stopping test abnormally, 0 errors"  # the stop file, at DELE


def test_data_connection_closed_during_store_is_a_send_error_not_a_crash(runs):
    r = runs["closed_during_store"]
    assert r.rc == 0, r.netns.stderr
    body = r.body
    assert len(body) == 3 and re.fullmatch(r"Send error on block \d+", body[0]), body
    assert re.fullmatch(r"reason: (Broken pipe|Connection reset by peer)", body[1]), body
    assert body[2] == "ERROR: errors ocurred, see above"
    assert stop_line(r) == "Stopping test normally, 1 errors"


def test_early_eof_during_retrieve_counts_two_errors(runs):
    r = runs["eof_during_retrieve"]
    assert r.rc == 0
    body = r.body
    sent, word, _, _ = SUMMARY.match(body[0]).groups()
    assert word == "transmitted" and int(sent) > 1500
    assert body[1:] == ["Unexpected EOF on recv", body[2], "ERROR: wrong # blocks received",
                        "ERROR: errors ocurred, see above"]
    assert SUMMARY.match(body[2]).group(1, 2) == ("1500", "received")
    assert "DELE" not in r.commands
    assert stop_line(r) == "Stopping test normally, 2 errors"


def test_corrupted_byte_is_dumped_and_the_file_kept(runs):
    r = runs["corrupt_byte"]
    assert r.rc == 0
    body = r.body
    lines = [b for b in body if not isinstance(b, tuple)]
    sent = SUMMARY.match(lines[0]).group(1)
    assert lines[1:4] == ["ERROR: Block 7 not match", "here is bad block 7:", "end of bad block 7"]
    # The block as read, between the two dump lines: its 64 records, the changed byte (byte 100,
    # the first digit of the block number in record 6) included.
    start = body.index("here is bad block 7:")
    records = [b[1] for b in body[start + 1:body.index("end of bad block 7")]]
    assert len(records) == 64
    assert records[6] == "000b#000007o060"
    assert records[5] == "000b0000007o050" and records[63] == "000b0000007o3F0"
    assert lines[4:7] == ["ERROR: Block 1300 not match", "here is bad block 1300:",
                          "end of bad block 1300"]
    start = body.index("here is bad block 1300:")
    assert body[start + 1] == ("RAW", "#00b0001300o000")
    # The transfer went on to the end.
    assert SUMMARY.match(lines[7]).group(1, 2) == (sent, "received")
    assert lines[8:] == ["ERROR: errors ocurred, see above"]
    assert "DELE" not in r.commands
    assert stop_line(r) == "Stopping test normally, 2 errors"


def test_error_maximum_ends_the_retrieve_pass(runs):
    r = runs["errormax"]
    assert r.rc == 0
    body = [b for b in r.body if not isinstance(b, tuple)]
    assert body[1:5] == ["ERROR: Block 3 not match", "here is bad block 3:",
                         "end of bad block 3", "Maximum # of errors exceeded, aborting"]
    assert SUMMARY.match(body[5]).group(1, 2) == ("4", "received")
    assert body[6:] == ["ERROR: wrong # blocks received", "ERROR: errors ocurred, see above"]
    assert "Block 4 not match" not in (r.dir / "network.log").read_text()
    assert stop_line(r) == "Stopping test normally, 2 errors"


def test_passive_reply_naming_another_address_is_not_followed(runs):
    r = runs["pasv_elsewhere"]
    assert r.rc == 0
    t = r.netns.transcript
    assert t["decoy_connections"] == 0
    assert r.commands.count("DELE") == 1 and "RETR" in r.commands
    note = "PASV reply names 127.0.0.2, data connection goes to the control peer 127.0.0.1"
    body = r.body
    assert body[0] == note and body[2] == note, body
    assert SUMMARY.match(body[1])[2] == "transmitted"
    assert SUMMARY.match(body[3])[2] == "received"
    assert SUMMARY.match(body[1])[1] == SUMMARY.match(body[3])[1]
    assert stop_line(r) == "Stopping test abnormally, 0 errors"


def test_the_password_is_never_logged(runs):
    for name in CASES:
        assert PASSWORD not in (runs[name].dir / "network.log").read_text(), name
    assert any(c == f"PASS {PASSWORD}" for c in runs["corrupt_byte"].netns.transcript["commands"])


def shape(body):
    """The body with each summary line shown as <transmitted> or <received>."""
    return [f"<{m[2]}>" if (m := SUMMARY.match(b)) else b for b in body]


@pytest.mark.parametrize("case, lines, commands", [
    ("greeting421", ["Server refused the connection: 421 Too many users, try later."], []),
    ("user530", ["Server refused USER: 530 This FTP server is anonymous only."], ["USER"]),
    ("pass530", ["Server refused PASS: 530 Login incorrect."], ["USER", "PASS"]),
    ("type504", ["Server refused TYPE: 504 Command not implemented for that parameter."],
     ["USER", "PASS", "TYPE"]),
    ("pasv425", ["Server refused PASV: 425 Cannot open passive connection."],
     ["USER", "PASS", "TYPE", "PASV"]),
    ("stor550", ["Server refused STOR: 550 Permission denied."],
     ["USER", "PASS", "TYPE", "PASV", "STOR"]),
    ("stor553", ["Server refused STOR: 553 Could not create file."],
     ["USER", "PASS", "TYPE", "PASV", "STOR"]),
    ("stor451", ["<transmitted>", "Server did not complete STOR: 451 Failure writing to local file."],
     ["USER", "PASS", "TYPE", "PASV", "STOR"]),
    ("stor200", ["ERROR: The server gave an unexpected reply to STOR: 200 Hm, fine"],
     ["USER", "PASS", "TYPE", "PASV", "STOR"]),
    ("no_final", ["<transmitted>", "No final reply to STOR from 127.0.0.1", "Connection closed."],
     ["USER", "PASS", "TYPE", "PASV", "STOR"]),
    ("retr550", ["<transmitted>", "Server refused RETR: 550 Failed to open file."],
     ["USER", "PASS", "TYPE", "PASV", "STOR"] + ["USER", "PASS", "TYPE", "PASV", "RETR"]),
    ("retr426", ["<transmitted>", "<received>",
                 "Server did not complete RETR: 426 Failure writing network stream."],
     ["USER", "PASS", "TYPE", "PASV", "STOR"] + ["USER", "PASS", "TYPE", "PASV", "RETR"]),
    ("dele550", ["<transmitted>", "<received>", "Server refused DELE: 550 Delete operation failed."],
     ["USER", "PASS", "TYPE", "PASV", "STOR"] + ["USER", "PASS", "TYPE", "PASV", "RETR"]
     + ["USER", "PASS", "DELE"]),
])
def test_a_refusal_or_failed_transfer_is_logged_with_the_servers_text_and_fails_the_pass(
        runs, case, lines, commands):
    r = runs[case]
    assert r.rc == 0, r.netns.stderr
    assert shape(r.body) == lines + [ERRORS]
    assert r.commands == commands
    assert stop_line(r) == "Stopping test normally, 1 errors"


def test_more_data_than_was_stored_is_an_error(runs):
    r = runs["extra_data"]
    assert r.rc == 0, r.netns.stderr
    body = r.body
    sent, received = SUMMARY.match(body[0]), SUMMARY.match(body[1])
    assert sent[2] == "transmitted" and received[2] == "received" and sent[1] == received[1]
    assert body[2:] == [f"ERROR: more data received than the {sent[1]} blocks stored", ERRORS]
    assert "DELE" not in r.commands
    assert stop_line(r) == "Stopping test normally, 1 errors"


def test_the_client_waits_for_the_final_reply_of_every_store(runs):
    # The peer aborts a store that is not waited for: it does so to a client that does not wait,
    # and never to the network test, whose retrieves then read back every block stored.
    impatient = runs["impatient"].netns.transcript
    assert impatient["aborted_stores"] == 1
    assert impatient["files"]["velk.impatient"] < 4096 * 1024
    for name, r in runs.items():
        if name != "impatient":
            assert r.netns.transcript.get("aborted_stores", 0) == 0, name
    for name in ("corrupt_byte", "pasv_elsewhere", "retr426", "dele550"):
        counts = [SUMMARY.match(b) for b in runs[name].body if isinstance(b, str)]
        assert [m[1] for m in counts if m][0] == [m[1] for m in counts if m][1], name
