"""FTP peers for the network test, each in a private network namespace of its own.

The network test always connects to port 21 of the machine its configuration names, so every run
gets its own network namespace (loopback only), UTS namespace (a node name of the test's choice,
which names the remote files) and mount namespace (its own /etc/hosts and /etc/resolv.conf, so
host name lookups stay inside). Two kinds of peer listen on 127.0.0.1:21 there:

- Debian's vsftpd, started with a config file of its own as user ftp (run_as_launching_user, so
  the login directory may be writable; unprivileged ports are opened inside the namespace), with
  anonymous upload and delete, its root a folder owned by ftp;
- a scripted peer (ScriptedPeer below) for what a real server will not do on demand: odd reply
  codes, a data connection closed early, a corrupted byte, a passive reply naming another
  address. It keeps what is stored in memory, like a server would on disk, and writes a
  transcript of the commands it saw.

Usage from a test: NetnsRun(testdir, vsftpd=VsftpdRoot(...)) or NetnsRun(testdir, peer={...}),
then .start() and .wait(). This file is also the program run inside the namespace
("ftp_peers.py inside PLAN.json").
"""

import json
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve()
PYTHON = "/usr/bin/python3"
BLOCK = 1024

VSFTPD_CONFIG = """\
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=21
background=NO
run_as_launching_user=YES
seccomp_sandbox=NO
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
anon_root={root}
pasv_enable=YES
pasv_min_port=40000
pasv_max_port=40999
xferlog_enable=YES
xferlog_file={logs}/xferlog
vsftpd_log_file={logs}/vsftpd.log
dual_log_enable=YES
"""


class VsftpdRoot:
    """A folder for one vsftpd: its config, its logs and its FTP root (owned by ftp).

    rate: bytes per second per session (vsftpd's anon_max_rate), 0 for no limit. The folder is
    made under /tmp with a searchable top so the user ftp can reach it.
    """

    def __init__(self, rate=0, base=None):
        self.top = Path(tempfile.mkdtemp(prefix="velk-ftp-", dir=base))
        os.chmod(self.top, 0o755)
        ftp = pwd.getpwnam("ftp")
        self.root = self.top / "root"
        self.logs = self.top / "logs"
        for d in (self.root, self.logs):
            d.mkdir()
            os.chown(d, ftp.pw_uid, ftp.pw_gid)
        self.config = self.top / "vsftpd.conf"
        text = VSFTPD_CONFIG.format(root=self.root, logs=self.logs)
        if rate:
            text += f"anon_max_rate={int(rate)}\n"
        self.config.write_text(text)
        os.chmod(self.config, 0o644)
        # vsftpd refuses a config file that the user it runs as does not own.
        os.chown(self.config, ftp.pw_uid, ftp.pw_gid)

    def files(self):
        return sorted(p.name for p in self.root.iterdir())

    def cleanup(self):
        shutil.rmtree(self.top, ignore_errors=True)


class NetnsRun:
    """One run of a program against one peer, all inside fresh namespaces.

    vsftpd: a VsftpdRoot; peer: the options of a ScriptedPeer (a dict). hosts: extra lines of
    /etc/hosts inside the namespace. command: what runs inside in place of "program testdir".
    The program's status is the run's exit status.
    """

    def __init__(self, testdir, program, vsftpd=None, peer=None, hostname="alpha", hosts=(),
                 command=None):
        self.testdir = Path(testdir)
        self.work = Path(tempfile.mkdtemp(prefix="velk-netns-"))
        self.plan = {
            "program": [str(c) for c in command] if command else [str(program), str(self.testdir)],
            "hostname": hostname,
            "hosts": ["127.0.0.1 localhost"] + list(hosts),
            "work": str(self.work),
            "vsftpd": str(vsftpd.config) if vsftpd else None,
            "peer": peer,
        }
        self.proc = None

    def start(self):
        plan_path = self.work / "plan.json"
        plan_path.write_text(json.dumps(self.plan))
        command = ["unshare", "--net", "--mount", "--uts", "--propagation", "private",
                   PYTHON, str(HERE), "inside", str(plan_path)]
        # A process group of its own, so a run that hangs is ended whole: the program, the peer
        # and vsftpd's session processes.
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
        return self

    def wait(self, timeout=240):
        out, err = self.proc.communicate(timeout=timeout)
        self.stdout, self.stderr = out, err
        return self.proc.returncode

    def kill(self):
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    @property
    def transcript(self):
        """What the scripted peer saw: {"commands": [...], "decoy_connections": n, ...}."""
        path = self.work / "transcript.json"
        return json.loads(path.read_text()) if path.exists() else {}

    def cleanup(self):
        self.kill()
        shutil.rmtree(self.work, ignore_errors=True)


# ---- the scripted peer -------------------------------------------------------------------------

class ScriptedPeer:
    """A small FTP server on 127.0.0.1:21 that plays one script.

    Like other widely used FTP servers it aborts a store (426, keeping the file as far as it
    came) when the control connection has anything to say, a command or its end, before the
    store's 226 went out: a client has to wait for the final reply.

    Options (all optional):
      welcome       the welcome reply (default a three-line 220 reply)
      hang_up_at_welcome  close the control connection at once, with no welcome
      replies       {verb: reply line} answered in place of the usual reply, with nothing done
                    (a refusal, or an unexpected code: {"PASS": "530 Login incorrect."})
      stor_final, retr_final  the final reply of a store or retrieve (default "226 Transfer
                    complete")
      transfer_mark the reply that starts a store or retrieve (default "150 ..."; "125 Data
                    connection already open" as a server with the connection open says)
      hang_up_before_final  close the control connection after a store instead of its final
                    reply
      pasv_host     the address the PASV reply names (default 127.0.0.1); any other address gets
                    a decoy listener on the same port that counts who connects to it
      store_rate    blocks per second the peer takes in during a store (default 1000), so a
                    store of about 30 seconds stays small; 0 for as fast as it comes
      store_close_after  bytes after which the peer closes the data connection of a store
      retr_bytes    bytes of the file sent before the data connection is closed early
      retr_extra    bytes sent behind the file on retrieve
      corrupt       blocks in which one byte is changed on retrieve: [[block, offset], ...]
      retr_hold     seconds for which the last 100 bytes of a retrieve are held back, so that
                    the run's time is over when the retrieve pass ends (no second iteration)
      stop_file     a path created when the event `stop_on` happens ("dele": a DELE arrived,
                    created before the reply, so the client sees it when the pass is over)
    """

    def __init__(self, options, transcript_path):
        self.o = dict(options or {})
        self.transcript_path = transcript_path
        self.commands = []
        self.files = {}
        self.decoys = 0
        self.aborted = 0
        self.lock = threading.Lock()
        self.data_port = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 21))
        self.listener.listen(16)
        threading.Thread(target=self.serve, daemon=True).start()

    def log(self, text):
        with self.lock:
            self.commands.append(text)
        self.save()

    def save(self):
        with self.lock:
            data = {"commands": list(self.commands), "decoy_connections": self.decoys,
                    "aborted_stores": self.aborted,
                    "files": {k: len(v) for k, v in self.files.items()}}
        tmp = self.transcript_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(data, f)
        os.replace(tmp, self.transcript_path)

    def serve(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def decoy(self, host, port):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen(4)

        def run():
            while True:
                c, _ = s.accept()
                with self.lock:
                    self.decoys += 1
                self.save()
                c.close()
        threading.Thread(target=run, daemon=True).start()

    def session(self, conn):
        reader = conn.makefile("rb")
        data_listener = None
        o = self.o
        try:
            if o.get("hang_up_at_welcome"):
                return
            conn.sendall(o.get("welcome", "220-Welcome\r\n220-to the peer\r\n220 ready\r\n")
                         .encode())
            while True:
                raw = reader.readline()
                if not raw:
                    break
                line = raw.decode(errors="replace").rstrip("\r\n")
                verb, _, arg = line.partition(" ")
                self.log(line)
                replies = o.get("replies", {})
                if verb in replies:
                    conn.sendall((replies[verb] + "\r\n").encode())
                elif verb == "USER":
                    conn.sendall(b"331 Password required\r\n")
                elif verb == "PASS":
                    conn.sendall(b"230 Logged in\r\n")
                elif verb == "TYPE":
                    conn.sendall(b"200 Type set to I\r\n")
                elif verb == "PASV":
                    data_listener = socket.socket()
                    data_listener.bind(("127.0.0.1", 0))
                    data_listener.listen(1)
                    port = data_listener.getsockname()[1]
                    host = o.get("pasv_host", "127.0.0.1")
                    if host != "127.0.0.1":
                        self.decoy(host, port)
                    h = host.replace(".", ",")
                    conn.sendall(f"227 Entering Passive Mode ({h},{port >> 8},{port & 255})\r\n"
                                 .encode())
                elif verb == "STOR":
                    conn.sendall((o.get("transfer_mark", "150 Ok to send data") + "\r\n")
                                 .encode())
                    whole = self.store(conn, data_listener, arg)
                    if o.get("hang_up_before_final"):
                        break
                    final = o.get("stor_final", "226 Transfer complete") if whole else \
                        "426 Connection closed; transfer aborted."
                    conn.sendall((final + "\r\n").encode())
                elif verb == "RETR":
                    if arg not in self.files:
                        conn.sendall(b"550 Failed to open file\r\n")
                        continue
                    conn.sendall((o.get("transfer_mark", "150 Opening BINARY mode data connection")
                                  + "\r\n").encode())
                    self.retrieve(data_listener, arg)
                    conn.sendall((o.get("retr_final", "226 Transfer complete") + "\r\n").encode())
                elif verb == "DELE":
                    self.files.pop(arg, None)
                    self.event("dele")
                    conn.sendall(b"250 Delete operation successful\r\n")
                else:
                    conn.sendall(b"500 Unknown command\r\n")
        except OSError:
            pass
        finally:
            conn.close()
            if data_listener:
                data_listener.close()
            self.save()

    def event(self, name):
        if self.o.get("stop_on") == name and self.o.get("stop_file"):
            Path(self.o["stop_file"]).touch()

    def store(self, conn, listener, name):
        """Takes in a store at store_rate; False when the control connection spoke (a command,
        or its end) before the data connection ended, which aborts the store."""
        data, _ = listener.accept()
        got = bytearray()
        rate = self.o.get("store_rate", 1000) * BLOCK
        close_after = self.o.get("store_close_after")
        start = time.monotonic()
        whole = True
        try:
            while True:
                ahead = len(got) / rate - (time.monotonic() - start) if rate else 0
                # Held back by the rate, only the control connection is watched.
                watched = [conn] if ahead > 0 else [conn, data]
                ready, _, _ = select.select(watched, [], [], ahead if ahead > 0 else None)
                if conn in ready:
                    whole = False
                    break
                if data not in ready:
                    continue
                chunk = data.recv(65536)
                if not chunk:
                    break
                got += chunk
                if close_after is not None and len(got) >= close_after:
                    # An orderly end first, still reading, then the close: what the client sends
                    # next is answered with a reset, and its send after that meets a broken pipe
                    # (EPIPE), which raises SIGPIPE unless the client asked for none.
                    data.shutdown(socket.SHUT_WR)
                    until = time.monotonic() + 0.3
                    while time.monotonic() < until and data.recv(65536):
                        pass
                    break
        except OSError:
            pass
        data.close()
        with self.lock:
            self.files[name] = got
            if not whole:
                self.aborted += 1
        self.save()
        return whole

    def retrieve(self, listener, name):
        content = bytearray(self.files[name])
        for block, offset in self.o.get("corrupt", []):
            i = block * BLOCK + offset
            if i < len(content):
                content[i] = ord("#") if content[i] != ord("#") else ord("*")
        limit = self.o.get("retr_bytes")
        if limit is not None:
            content = content[:limit]
        content += b"x" * self.o.get("retr_extra", 0)
        hold = self.o.get("retr_hold", 0)
        tail = min(100, len(content)) if hold else 0
        data, _ = listener.accept()
        try:
            data.sendall(content[:len(content) - tail])
            time.sleep(hold)
            data.sendall(content[len(content) - tail:])
        except OSError:
            pass
        data.close()


# ---- inside the namespace --------------------------------------------------------------------

def listening_on_21():
    for table in ("/proc/net/tcp",):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":0015") and fields[3] == "0A":
                return True
    return False


def inside(plan_path):
    plan = json.loads(Path(plan_path).read_text())
    work = Path(plan["work"])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    Path("/proc/sys/net/ipv4/ip_unprivileged_port_start").write_text("0\n")
    socket.sethostname(plan["hostname"])
    # Name lookups stay inside: our own hosts file, and a name server on the private loopback
    # where nothing answers.
    for name, text in (("hosts", "\n".join(plan["hosts"]) + "\n"),
                       ("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")):
        path = work / name
        path.write_text(text)
        subprocess.run(["mount", "--bind", str(path), f"/etc/{name}"], check=True)

    server = None
    if plan["vsftpd"]:
        ftp = pwd.getpwnam("ftp")
        # vsftpd reports a refused start on its standard input.
        oops = open(work / "vsftpd.oops", "w")
        server = subprocess.Popen(["/usr/sbin/vsftpd", plan["vsftpd"]], stdin=oops,
                                  stdout=oops, stderr=oops, user=ftp.pw_uid, group=ftp.pw_gid,
                                  extra_groups=[])
    else:
        ScriptedPeer(plan["peer"], str(work / "transcript.json"))
    deadline = time.monotonic() + 10
    while not listening_on_21():
        if time.monotonic() > deadline or (server and server.poll() is not None):
            sys.stderr.write("the FTP peer did not start\n")
            if server:
                sys.stderr.write((work / "vsftpd.oops").read_text())
            return 3
        time.sleep(0.05)

    rc = subprocess.run(plan["program"]).returncode
    if server:
        server.terminate()
        server.wait()
    return rc


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "inside":
        sys.exit(inside(sys.argv[2]))
    sys.exit("usage: ftp_peers.py inside PLAN.json")
