"""A misbehaving FTP peer for the network test's fault runs (run inside a private network
namespace, where it owns 127.0.0.1:21).

    robust_ftp_peer.py MODE READY_FILE [TAG]

It speaks just what the network test sends (USER, PASS, TYPE, PASV, STOR, RETR, DELE), takes a
store at about RATE blocks a second without keeping it, and answers a retrieve with the pattern
of as many blocks as were stored. MODE picks the fault:

  normal        no fault
  one_byte      every reply goes out one byte per segment, so each receive gets one byte
  two_pieces    every reply goes out in two segments, the first of two bytes (less than a code)
  trickle       the same after the first four bytes of each reply (code and separator), which
                come in one segment
  silent        in the middle of the first store: stops reading and answering, connections open
  reset         in the middle of the first store: resets the control and the data connection
  flood         answers USER with a multi-line reply that never ends
  slow_welcome  the welcome's code and separator at once, then one byte a second of a long line
  slow_reply    the same for the reply to PASS
  endless_welcome  a multi-line welcome that never ends, some 2 KB a second
  silent_retrieve  answers the first RETR with 150, opens the data connection and sends nothing
  slow_retrieve answers every RETR with one block every 10 seconds: slow, but never quiet for
                the client's allowance

READY_FILE is created once the peer listens, and READY_FILE.stalled once the peer's fault has
begun (the client is waiting on it from then on). With STOP_ON_DELE=<path> in the environment the
peer creates that file before it answers a DELE, so the test ends after one iteration. TAG is
only there so the test can find the process by its command line.
"""

import itertools
import os
import socket
import sys
import threading
import time
from pathlib import Path

BLOCK = 1024
RATE = int(os.environ.get("RATE", "300"))  # blocks a second taken in during a store
# Sent at one byte a second: far longer than the client's 60-second allowance for a reply.
SLOW_TEXT = "and welcome to a peer that takes its time over every single byte of what it has to say"


def pattern_block(file_number, block):
    return "".join(
        f"{file_number % 1000:03d}b{block % 10000000:07d}o{(k * 16) % 4096:03X}\n" for k in range(64)
    ).encode()


class Peer:
    def __init__(self, mode, ready):
        self.mode = mode
        self.stalled = Path(ready + ".stalled")
        self.stored = {}  # name -> blocks
        self.faulted = False
        self.lock = threading.Lock()

    def reply(self, conn, text):
        data = (text + "\r\n").encode()
        if self.mode in ("one_byte", "trickle"):
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            first = 4 if self.mode == "trickle" else 1
            conn.sendall(data[:first])
            # The first piece must be all that the client's first receive finds, however late
            # a loaded machine lets it read: the next byte waits a second.
            for i in range(first, len(data)):
                time.sleep(1.0 if i == first and self.mode == "one_byte" else 0.003)
                conn.sendall(data[i:i + 1])
        elif self.mode == "two_pieces":
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.sendall(data[:2])
            time.sleep(1.0)
            conn.sendall(data[2:])
        else:
            conn.sendall(data)

    def slowly(self, conn, text):
        """The code and its separator, then one byte a second."""
        self.stalled.touch()
        data = (text + "\r\n").encode()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.sendall(data[:4])
        for i in range(4, len(data)):
            time.sleep(1)
            conn.sendall(data[i:i + 1])

    def endless(self, conn):
        self.stalled.touch()
        for n in itertools.count():
            conn.sendall(f"220-and a little more to say, line {n}\r\n".encode())
            time.sleep(0.02)

    def fault_now(self):
        with self.lock:
            if self.faulted:
                return False
            self.faulted = True
            return True

    def session(self, conn):
        reader = conn.makefile("rb")
        listener = None
        try:
            if self.mode == "slow_welcome":
                self.slowly(conn, "220 " + SLOW_TEXT)
            elif self.mode == "endless_welcome":
                self.endless(conn)
            else:
                self.reply(conn, "220-Welcome\r\n220 ready")
            while True:
                raw = reader.readline()
                if not raw:
                    return
                verb, _, arg = raw.decode(errors="replace").rstrip("\r\n").partition(" ")
                if verb == "USER":
                    if self.mode == "flood":
                        line = b"331-and there is more to say about this\r\n" * 64
                        conn.sendall(line)
                        self.stalled.touch()  # the flood is under way
                        while True:
                            conn.sendall(line)
                    self.reply(conn, "331 Password required")
                elif verb == "PASS":
                    if self.mode == "slow_reply":
                        self.slowly(conn, "230 " + SLOW_TEXT)
                    else:
                        self.reply(conn, "230 Logged in")
                elif verb == "TYPE":
                    self.reply(conn, "200 Type set to I")
                elif verb == "PASV":
                    listener = socket.socket()
                    listener.bind(("127.0.0.1", 0))
                    listener.listen(1)
                    port = listener.getsockname()[1]
                    self.reply(conn, f"227 Entering Passive Mode (127,0,0,1,{port >> 8},{port & 255})")
                elif verb == "STOR":
                    self.reply(conn, "150 Ok to send data")
                    self.store(conn, listener, arg)
                    self.reply(conn, "226 Transfer complete")
                elif verb == "RETR":
                    self.reply(conn, "150 Opening BINARY mode data connection")
                    data, _ = listener.accept()
                    if self.mode == "silent_retrieve" and self.fault_now():
                        self.stalled.touch()
                        while True:
                            time.sleep(3600)  # holds both connections open, sends nothing
                    number = int(arg.rsplit(".", 1)[1]) if "." in arg else 0
                    if self.mode == "slow_retrieve":
                        self.stalled.touch()
                    for b in range(self.stored.get(arg, 0)):
                        data.sendall(pattern_block(number, b))
                        if self.mode == "slow_retrieve":
                            time.sleep(10)
                    data.close()
                    self.reply(conn, "226 Transfer complete")
                elif verb == "DELE":
                    stop = os.environ.get("STOP_ON_DELE")
                    if stop:
                        Path(stop).touch()
                    self.stored.pop(arg, None)
                    self.reply(conn, "250 Delete operation successful")
                else:
                    self.reply(conn, "500 Unknown command")
        except OSError:
            pass
        finally:
            conn.close()
            if listener:
                listener.close()

    def store(self, conn, listener, name):
        data, _ = listener.accept()
        got = 0
        start = time.monotonic()
        fault_at = 200 * BLOCK
        while True:
            ahead = got / (RATE * BLOCK) - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(min(ahead, 0.05))
                continue
            if self.mode in ("silent", "reset") and got >= fault_at and self.fault_now():
                self.stalled.touch()
                if self.mode == "silent":
                    while True:
                        time.sleep(3600)  # holds both connections open, reads nothing
                for s in (data, conn):
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                    s.close()
                raise OSError("reset")
            chunk = data.recv(65536)
            if not chunk:
                break
            got += len(chunk)
        data.close()
        self.stored[name] = got // BLOCK


def main():
    mode, ready = sys.argv[1], sys.argv[2]
    peer = Peer(mode, ready)
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 21))
    server.listen(16)
    Path(ready).touch()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=peer.session, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
