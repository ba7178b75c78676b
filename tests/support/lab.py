"""A lab of machines for the playbook in deploy/ansible, all on this one.

Each host is a set of private namespaces: its own network (one veth on the lab's bridge, its own
address), its own root (an overlay over this machine's /, so what it installs and what it keeps
in /var is its own), its own host name and its own processes, with Debian's sshd as its first
process. The controller is one more network namespace, the bridge's own, where ansible-playbook
runs with a key made for the lab and a known_hosts file holding each host's own key, so every
host is checked as a real one would be.

    lab = Lab(tmp, {"lab-a": {}, "lab-b": {"velk_tests": ["memory"]}}).start()
    lab.playbook("-e", "velk_time=1m")
    lab.stop()
"""

import json
import os
import shlex
import signal
import subprocess
import sys
from pathlib import Path

from installed import OverlayRoot
from velk import REPO, wait_for

PLAYBOOK = REPO / "deploy" / "ansible" / "certify.yml"
SUBNET = "10.117.0"  # only inside the lab's namespaces


def ssh_keygen(path, comment):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", str(path)],
                   check=True)
    return Path(str(path) + ".pub").read_text().strip()


class Host:
    """One machine of the lab: `before` lines run in its namespaces before sshd starts ($ROOT is
    its root folder)."""

    def __init__(self, lab, name, number):
        self.lab, self.name = lab, name
        self.address = f"{SUBNET}.{10 + number}"
        self.root = OverlayRoot(base=lab.tmp)
        self.proc = None
        self.host_key = lab.tmp / f"{name}.host_key"
        self.public_key = ssh_keygen(self.host_key, name)

    def before(self, line):
        self.root.before(line)
        return self

    def start(self):
        q = shlex.quote
        config = "\n".join([
            "ListenAddress 0.0.0.0", "HostKey /etc/ssh/velk_lab_host_key",
            "AuthorizedKeysFile /etc/ssh/velk_lab_authorized_keys",
            "PermitRootLogin prohibit-password", "PasswordAuthentication no",
            "KbdInteractiveAuthentication no", "UsePAM no", "PidFile none",
            "Subsystem sftp internal-sftp", "LogLevel VERBOSE", ""])
        etc = self.lab.tmp / f"{self.name}.etc"
        etc.mkdir()
        (etc / "sshd_config").write_text(config)
        (etc / "authorized_keys").write_text(self.lab.client_key + "\n")
        for line in [
            f"hostname {q(self.name)}",
            "ip link set lo up",
            f"install -m 600 {q(str(self.host_key))} \"$ROOT/etc/ssh/velk_lab_host_key\"",
            f"install -m 644 {q(str(etc))}/sshd_config \"$ROOT/etc/ssh/velk_lab_sshd_config\"",
            f"install -m 600 {q(str(etc))}/authorized_keys "
            "\"$ROOT/etc/ssh/velk_lab_authorized_keys\"",
            "mkdir -p \"$ROOT/run/sshd\"",
        ]:
            self.root.before(line)
        log = open(self.lab.tmp / f"{self.name}.sshd.log", "w")
        # Three machines share this one's memory: each machine's processes may hold 2 GB of data,
        # so its memory test sizes its area to that, as it would to a smaller machine.
        argv = self.root.argv(
            ["prlimit", f"--data={2 << 30}", "/usr/sbin/sshd", "-D", "-e", "-f",
             "/etc/ssh/velk_lab_sshd_config"],
            namespaces=("--mount", "--net", "--uts", "--pid", "--fork", "--kill-child"),
            fresh_proc=True)
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT)
        log.close()
        # unshare has made the namespaces once its first child (the host's first process) exists.
        assert wait_for(lambda: self.proc.poll() is not None or self.first_process(),
                        timeout=600, interval=0.05) and self.proc.poll() is None, \
            self.lab.sshd_log(self)
        self.first_pid = self.first_process()
        # The host's end of its cable; the other end goes on the bridge.
        self.lab.in_controller(["ip", "link", "add", f"v{self.name}", "type", "veth", "peer",
                                "name", "eth0", "netns", str(self.proc.pid)])
        self.lab.in_controller(["ip", "link", "set", f"v{self.name}", "master", "velkbr0", "up"])
        self.in_host(["ip", "addr", "add", f"{self.address}/24", "dev", "eth0"])
        self.in_host(["ip", "link", "set", "eth0", "up"])
        return self

    def in_host(self, argv, **kw):
        """Runs argv in the host's network namespace (its file system stays this machine's)."""
        return subprocess.run(["nsenter", f"--net=/proc/{self.proc.pid}/ns/net", *argv],
                              check=True, capture_output=True, text=True, **kw)

    def inside(self, script, **kw):
        """Runs a shell script inside the host: its namespaces and its root."""
        return subprocess.run(
            ["nsenter", "--all", "--root", "--wd", f"--target={self.first_process()}", "bash",
             "-c", script], capture_output=True, text=True, **kw)

    def first_process(self):
        """The process id, as this machine sees it, of the host's first process (sshd), or
        None before it exists."""
        try:
            children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text()
        except OSError:
            return None
        return int(children.split()[0]) if children.split() else None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            # unshare's child, the host's first process, dies with it (--kill-child), and with it
            # every process of the host.
            self.proc.kill()
            self.proc.wait()
            wait_for(lambda: not Path(f"/proc/{self.first_pid}").exists(), timeout=600)


class Lab:
    def __init__(self, tmp, hosts):
        """hosts: each host's name and its inventory variables."""
        self.tmp = Path(tmp)
        self.host_vars = hosts
        self.home = self.tmp / "home"
        self.home.mkdir()
        self.client_key_path = self.tmp / "id_lab"
        self.client_key = ssh_keygen(self.client_key_path, "velk-lab-controller")
        self.controller = None
        self.hosts = [Host(self, name, i) for i, name in enumerate(hosts, start=1)]

    def start(self):
        # The controller's network namespace, held by a process that only waits.
        self.controller = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        assert wait_for(lambda: os.readlink(f"/proc/{self.controller.pid}/ns/net")
                        != os.readlink("/proc/self/ns/net"), timeout=600, interval=0.05)
        self.in_controller(["ip", "link", "set", "lo", "up"])
        self.in_controller(["ip", "link", "add", "velkbr0", "type", "bridge"])
        self.in_controller(["ip", "addr", "add", f"{SUBNET}.1/24", "dev", "velkbr0"])
        self.in_controller(["ip", "link", "set", "velkbr0", "up"])
        for host in self.hosts:
            host.start()
        (self.tmp / "known_hosts").write_text(
            "".join(f"{h.address} {h.public_key}\n" for h in self.hosts))
        ssh_args = (f"-F /dev/null -o UserKnownHostsFile={self.tmp}/known_hosts "
                    "-o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes "
                    "-o IdentitiesOnly=yes")
        self.inventory = self.tmp / "lab.yml"
        self.inventory.write_text(json.dumps({"lab": {
            "hosts": {h.name: {"ansible_host": h.address, **self.host_vars[h.name]}
                      for h in self.hosts},
            "vars": {"ansible_user": "root", "ansible_become": False,
                     "ansible_ssh_private_key_file": str(self.client_key_path),
                     "ansible_ssh_common_args": ssh_args,
                     "ansible_python_interpreter": "/usr/bin/python3"}}}, indent=1))
        for host in self.hosts:
            assert wait_for(lambda: self.answers(host), timeout=600), self.sshd_log(host)
        return self

    def in_controller(self, argv, **kw):
        kw.setdefault("check", True)
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(["nsenter", f"--net=/proc/{self.controller.pid}/ns/net", *argv],
                              **kw)

    def answers(self, host):
        probe = (f"import socket; socket.create_connection(('{host.address}', 22), 2)"
                 ".recv(4).startswith(b'SSH-') or exit(1)")
        return self.in_controller([sys.executable, "-c", probe], check=False).returncode == 0

    def sshd_log(self, host):
        return (self.tmp / f"{host.name}.sshd.log").read_text()

    def playbook_env(self):
        env = dict(os.environ, HOME=str(self.home),
                   ANSIBLE_CONFIG=str(PLAYBOOK.parent / "ansible.cfg"),
                   ANSIBLE_NOCOLOR="1", ANSIBLE_FORCE_COLOR="0", PYTHONUNBUFFERED="1")
        env.pop("DISPLAY", None)
        return env

    def playbook(self, *args, timeout=600):
        """Runs the playbook from the controller; returns the CompletedProcess."""
        return self.in_controller(
            ["ansible-playbook", "-i", str(self.inventory), str(PLAYBOOK), *args],
            check=False, env=self.playbook_env(), timeout=timeout, cwd=str(self.tmp))

    def playbook_started(self, *args):
        """Starts the playbook from the controller and returns at once: a Popen whose stdout
        (standard error with it) is read line by line as the play goes."""
        return subprocess.Popen(
            ["nsenter", f"--net=/proc/{self.controller.pid}/ns/net", "ansible-playbook", "-i",
             str(self.inventory), str(PLAYBOOK), *args],
            env=self.playbook_env(), cwd=str(self.tmp), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)

    def unplug(self, host):
        """The host's cable pulled: its bridge port goes down, so what the controller sends it
        is lost without a word (no reset, no refusal), as with a machine that died."""
        self.in_controller(["ip", "link", "set", f"v{host.name}", "down"])

    def plug(self, host):
        self.in_controller(["ip", "link", "set", f"v{host.name}", "up"])

    def stop(self):
        for host in self.hosts:
            host.stop()
        if self.controller and self.controller.poll() is None:
            # What ansible left in the controller's namespace (ssh's shared connections), then
            # the namespace's holder.
            ns = os.readlink(f"/proc/{self.controller.pid}/ns/net")
            for entry in Path("/proc").iterdir():
                if entry.name.isdigit() and int(entry.name) != self.controller.pid:
                    try:
                        if os.readlink(entry / "ns" / "net") == ns:
                            os.kill(int(entry.name), signal.SIGKILL)
                    except OSError:
                        pass
            self.controller.kill()
            self.controller.wait()
