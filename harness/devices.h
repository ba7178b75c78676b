// What certify finds on the machine, and how it hands a real device to a program that only knows
// a fixed path.
//
// Discovery reads the kernel's view (sysfs: /sys/class/block and the device tree behind it) and
// the udev database (/run/udev/data), starts no command, and tells of every block device: its
// node, vendor, model, serial, size, whether it is removable and on the USB transport, an optical
// drive (and whether it writes CD or DVD) or a floppy drive; and of the X display and x11perf.
//
// A device given to a program is identified first (Identity: its device number or, for an image
// file, its inode, its size, serial and the kernel's disk sequence number), and identified again
// just before the program starts: a node that now names another medium is refused.
//
// The mapping: cdrom, floppy, penstick, penwriter, cdrw and dvdrw read fixed paths (/dev/cd0,
// /dev/fd0135ds18 ...). certify starts each of them in a private mount namespace in which /dev is
// an overlay with a private upper layer, and the chosen device is bound over the program's fixed
// path; the system's /dev never changes. enter_device_namespace runs in the child between fork
// and exec; it needs root.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "paths.h"

namespace certify {

// A field of the mount table with its escapes undone: a blank, tab, newline or backslash is
// written there as \ and three octal digits.
std::string unescape_mount_text(const std::string& s);

// One block device as the kernel tells of it (a whole disk, or a partition of one).
struct BlockDevice {
    std::string name;  // kernel name: sdb, sr0, fd0, loop3
    std::string node;  // /dev/<name>, the node udev and devtmpfs make for it
    unsigned major = 0, minor = 0;
    std::string vendor, model, serial;
    unsigned long long size = 0;  // bytes (the kernel's size, 0 for a drive without medium)
    long long diskseq = -1;       // the kernel's disk sequence number; -1 when not told
    std::string backing;          // a loop device's backing file
    bool removable = false;
    bool usb = false;       // on the USB transport: the device sits below a USB host in sysfs
    bool virtual_ = false;  // no hardware: loop, ram, zram, device mapper
    bool read_only = false;
    bool optical = false, writes_cd = false, writes_dvd = false;
    bool floppy = false;
    std::string partition_of;          // a partition: the disk's name
    std::vector<std::string> holders;  // what is built on it (device mapper, raid)
    std::vector<std::string> partitions;

    // A USB mass-storage stick (or card reader): removable, on the USB transport.
    bool usb_stick() const { return usb && removable && !optical && !floppy; }
};

// Where discovery reads; the unit tests point it at trees of their own.
struct DiscoveryRoots {
    std::string sys = "/sys";
    std::string udev = "/run/udev";
};

struct Discovered {
    std::vector<BlockDevice> devices;  // every block device, partitions too, by name
    std::string display;               // $DISPLAY
    bool display_answers = false;
    std::string x11perf;  // its path on $PATH, "" when none

    std::vector<const BlockDevice*> optical() const;
    std::vector<const BlockDevice*> floppies() const;
    std::vector<const BlockDevice*> usb_sticks() const;
    // Whole disks that are none of those and not virtual: never offered, written only with --force.
    std::vector<const BlockDevice*> other_disks() const;
    const BlockDevice* by_number(unsigned major, unsigned minor) const;
};

Discovered discover(const DiscoveryRoots& roots = {});

// `certify devices`: the drives, sticks and disks found, the display and x11perf.
std::string devices_table(const Discovered& m);
std::string devices_json(const Discovered& m);

// Whether the X display named by DISPLAY accepts a connection.
bool x_display_answers();
// The path of an executable `name` on $PATH, "" when there is none.
std::string find_on_path(const std::string& name);

// "16.0 GB" (2^30 bytes) from 1 GB on, "256.0 MB" below.
std::string capacity_text(unsigned long long bytes);

// A device (or image file) as it was when certify looked at it.
struct Identity {
    std::string path;             // as named
    std::string resolved;         // every link followed (paths.h): the path certify opens
    std::vector<LinkStep> links;  // the links followed on the way
    bool block = false;           // a block device node; else a regular file (an image)
    dev_t rdev = 0;               // block: the device number
    dev_t file_dev = 0;           // image: where the file lives, and its inode
    ino_t inode = 0;
    unsigned long long size = 0;
    BlockDevice facts;    // block: what discovery tells of the device (name empty when unknown)
    std::string mounted;  // "" or what is mounted on it, or what holds it
};

// Identifies `path` against what discovery found: resolved by resolve_device_path (paths.h), then
// opened without following a link, and described from the open descriptor. False with `why` when
// the path is refused there, is neither a block device nor a regular file, or cannot be opened.
bool identify(const std::string& path, const Discovered& m, Identity& out, std::string& why);
// One line: node (and every link on the way, with its owner and target), vendor, model, serial,
// size, transport, mounted or not (and by whom). Every text from outside is cleaned
// (clean_text.h).
std::string identity_text(const Identity& id);
// "" when `now` is the same medium as `planned`; else what changed.
std::string identity_change(const Identity& planned, const Identity& now);

// The fixed paths a program reads its device through on this release; empty for a program that
// takes no device.
std::vector<std::string> fixed_paths(const std::string& program);

// A device bound over a program's fixed paths.
struct Mapping {
    Identity device;
    std::vector<std::string> fixed;
};

// A device a plan hands to a test: as identified when planned, and the fixed paths it is bound
// over in the program's namespace (none: the program opens it by its own path).
struct DeviceUse {
    std::string test;
    bool writes = false;
    Identity device;
    std::vector<std::string> fixed;
};

// The private mount namespace of one program.
struct DeviceNamespace {
    std::vector<Mapping> maps;
    // When set: the program runs in a private folder holding res/velk.config with this text (the
    // single-pass programs, which read that file from their working folder).
    std::string config_text;
    bool empty() const { return maps.empty() && config_text.empty(); }
};

// The namespace `test` runs in: its devices bound over their fixed paths.
DeviceNamespace namespace_for(const std::vector<DeviceUse>& uses, const std::string& test);

// In the child, between fork and exec: a mount namespace of its own whose /dev is a private
// overlay, each mapped device (checked to be still the one planned) bound over its fixed paths,
// and the private configuration folder as the working folder. False after writing why to
// standard error.
bool enter_device_namespace(const DeviceNamespace& ns);

}  // namespace certify
