"""Fake machines for certify's device discovery: a sysfs tree (class/block and the device tree
behind it) and a udev database laid out as the kernel and udev lay them out, bound over
/sys/class/block, /sys/devices and /run/udev inside a private mount namespace (a velk.Sandbox).

A fake device may carry the device number of a real loop device; its node (/dev/sdb ...) is then
made in the sandbox's private /dev, so certify finds a "USB stick" or a "SATA disk" that reads
and writes a loop device of the test.

    machine = FakeMachine(tmp_path / "machine")
    machine.usb_stick("sdb", loop.numbers, size=loop.size, serial="4C530001")
    machine.sata_disk("sda", (8, 0), size=500 << 30)
    box = machine.sandbox()
    box.run([certify, "devices", "--json"])
"""

import os
import shlex
import subprocess
from pathlib import Path

import velk

USB_HOST = "pci0000:00/0000:00:14.0/usb1"
ATA_HOST = "pci0000:00/0000:00:17.0"


class Loop:
    """A loop device over an image file, detached again by detach() (or at the test's end)."""

    def __init__(self, image, namespace_of=None):
        argv = ["losetup", "--find", "--show", str(image)]
        if namespace_of is not None:  # the image is reachable only in that process's mounts
            argv = ["nsenter", f"--mount=/proc/{namespace_of}/ns/mnt", *argv]
        self.node = subprocess.run(argv, check=True, capture_output=True, text=True).stdout.strip()
        st = os.stat(self.node)
        self.numbers = (os.major(st.st_rdev), os.minor(st.st_rdev))
        self.image = Path(image)

    @property
    def size(self):
        with open(self.node, "rb") as f:
            return f.seek(0, os.SEEK_END)

    def detach(self):
        if self.node:
            subprocess.run(["losetup", "-d", self.node], check=False)
            self.node = None


class FakeMachine:
    def __init__(self, root):
        self.root = Path(root)
        self.sys = self.root / "sys"
        self.block = self.sys / "class" / "block"
        self.devices = self.sys / "devices"
        self.udev = self.root / "udev"
        for d in (self.block, self.devices, self.udev / "data"):
            d.mkdir(parents=True, exist_ok=True)
        self.nodes = {}  # /dev/<name>: (major, minor)
        self.usb_ports = 0

    def _files(self, folder, files):
        folder.mkdir(parents=True, exist_ok=True)
        for name, text in files.items():
            (folder / name).write_text(f"{text}\n")

    def _disk(self, name, numbers, path, size, removable, scsi=None, udev=None):
        """A whole disk at devices/<path> (ending in block/<name>)."""
        folder = self.devices / path
        major, minor = numbers
        self._files(folder, {
            "dev": f"{major}:{minor}", "size": size // 512, "removable": int(removable), "ro": 0,
            "uevent": f"MAJOR={major}\nMINOR={minor}\nDEVNAME={name}\nDEVTYPE=disk",
        })
        (folder / "holders").mkdir(exist_ok=True)
        if scsi is not None:  # the SCSI device two folders up: vendor and model, padded
            vendor, model = scsi
            self._files(folder.parent.parent, {"vendor": f"{vendor:<8}", "model": f"{model:<16}"})
            (folder / "device").symlink_to("../..")
        (self.block / name).symlink_to(os.path.relpath(folder, self.block))
        props = {"DEVNAME": f"/dev/{name}", "DEVTYPE": "disk", **(udev or {})}
        (self.udev / "data" / f"b{major}:{minor}").write_text(
            "".join(f"E:{k}={v}\n" for k, v in props.items()))
        self.nodes[f"/dev/{name}"] = numbers
        return folder

    def usb_stick(self, name, numbers, size, vendor="SanDisk", model="Cruzer Blade",
                  serial="4C530001", removable=True):
        self.usb_ports += 1
        port = f"{USB_HOST}/1-{self.usb_ports}"
        self._files(self.devices / port, {"idVendor": "0781", "idProduct": "5567",
                                          "manufacturer": vendor, "product": model,
                                          "serial": serial})
        host = 5 + self.usb_ports
        path = f"{port}/1-{self.usb_ports}:1.0/host{host}/target{host}:0:0/{host}:0:0:0/block/{name}"
        return self._disk(name, numbers, path, size, removable, scsi=(vendor, model),
                          udev={"ID_BUS": "usb", "ID_SERIAL_SHORT": serial})

    def sata_disk(self, name, numbers, size, model="Samsung SSD 860", serial="S3Z9NB0K"):
        path = f"{ATA_HOST}/ata1/host0/target0:0:0/0:0:0:0/block/{name}"
        return self._disk(name, numbers, path, size, False, scsi=("ATA", model),
                          udev={"ID_BUS": "ata", "ID_SERIAL_SHORT": serial})

    def optical_drive(self, name, numbers, size=0, model="DVDRAM GH24NSD1", cd_rw=True,
                      dvd_rw=True):
        path = f"{ATA_HOST}/ata2/host1/target1:0:0/1:0:0:0/block/{name}"
        udev = {"ID_CDROM": 1, "ID_CDROM_CD": 1, "ID_CDROM_DVD": 1}
        if cd_rw:
            udev.update(ID_CDROM_CD_R=1, ID_CDROM_CD_RW=1)
        if dvd_rw:
            udev.update(ID_CDROM_DVD_R=1, ID_CDROM_DVD_RW=1)
        return self._disk(name, numbers, path, size, True, scsi=("HL-DT-ST", model), udev=udev)

    def floppy_drive(self, name, numbers, size=1474560):
        return self._disk(name, numbers, f"platform/floppy.0/block/{name}", size, True)

    def sandbox(self, box=None):
        """A Sandbox that sees this machine: the trees bound over the kernel's and udev's, and
        every fake node made in a private /dev."""
        box = box or velk.Sandbox()
        q = shlex.quote
        box.shell(f"mount --bind {q(str(self.block))} /sys/class/block")
        box.shell(f"mount --bind {q(str(self.devices))} /sys/devices")
        box.overlay("/run").shell("mkdir -p /run/udev")
        box.shell(f"mount --bind {q(str(self.udev))} /run/udev")
        if self.nodes:
            box.overlay("/dev")
        for node, (major, minor) in self.nodes.items():
            box.shell(f"rm -f {q(node)}; mknod {q(node)} b {major} {minor}")
        return box
