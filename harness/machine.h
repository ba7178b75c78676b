// The identity of the machine a run certified, as its reports show it: host name, processor model
// and counts, memory, kernel, the maker's vendor, product and serial (DMI), the BIOS and the
// board, the network interfaces with their address and driver, and the disks with their model,
// serial, firmware, transport and size.
//
// Everything comes from files the kernel shows (/proc, /sys); the reader takes the folder they
// hang from, "" for the machine itself, so tests can hand it a tree of their own; the udev
// database (run/udev/data) hangs from it too. What cannot be read stays empty (or 0): the serial
// number, for one, is readable by root only.
#pragma once

#include <string>
#include <vector>

namespace certify {

struct Disk {
    std::string name;    // "sda", "nvme0n1"
    std::string model;   // the drive's own model text, blanks trimmed; "" when it has none
    std::string vendor;  // the vendor text of SCSI and ATA drives
    unsigned long long size_bytes = 0;
    bool removable = false;  // the kernel's removable flag (card readers, CD drives, sticks)
    std::string serial;      // the udev database's short serial, else the kernel's
    std::string firmware;    // the drive's firmware revision
    std::string transport;   // "ata", "nvme", "usb", "scsi", "virtio", "mmc"; "" when unknown
};

// A network interface with a device behind it (no loopback, bridge or tunnel).
struct Nic {
    std::string name;    // "eth0", "enp3s0"
    std::string mac;     // "52:54:00:12:34:56"
    std::string driver;  // "e1000e", "virtio_net"
};

struct Machine {
    std::string hostname;
    std::string cpu_model;
    int physical_cpus = 0;  // processor cores
    int logical_cpus = 0;   // processors the kernel runs (cores and their extra threads)
    unsigned long long memory_bytes = 0;
    std::string kernel;  // "Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1"
    std::string dmi_vendor, dmi_product, dmi_serial;
    std::string bios_vendor, bios_version, bios_date;
    std::string board_vendor, board_name;
    std::vector<Nic> nics;
    std::vector<Disk> disks;  // block devices with a device behind them (no loop, RAM or mapper)
};

// Reads the identity of the machine whose /proc and /sys hang from `root` ("" for this one).
Machine read_machine(const std::string& root = "");

// A size for a person, in the decimal units drives are sold by: "512 GB", "1.5 TB", "640 MB".
std::string size_text(unsigned long long bytes);

}  // namespace certify
