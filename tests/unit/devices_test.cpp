// certify's discovery over a sysfs tree and a udev database of the test's own, what tells two
// media apart, and the plan's refusals and its display of the password.
#include "devices.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clean_text.h"
#include "cli.h"
#include "paths.h"

namespace fs = std::filesystem;
using namespace certify;

namespace {

// A machine's /sys and /run/udev under a temporary folder, laid out as the kernel lays them out.
class FakeTree {
  public:
    FakeTree() {
        // mkdtemp writes the unique name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/devices_test.XXXXXX";
        root_ = mkdtemp(tmpl);
        fs::create_directories(root_ + "/sys/class/block");
        fs::create_directories(root_ + "/udev/data");
    }
    // remove_all deletes a symbolic link itself and does not go into its target, so the links
    // between class and devices cannot lead it out of the tree.
    ~FakeTree() { fs::remove_all(root_); }

    DiscoveryRoots roots() const { return {root_ + "/sys", root_ + "/udev"}; }

    // The path is relative to sys/devices, and missing parent folders are made on the way. A
    // second call for the same path replaces the text, which the test with the forged uevent
    // counts on.
    void file(const std::string& path, const std::string& text) {
        fs::path p = root_ + "/sys/devices/" + path;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text << "\n";
    }
    // A block device (or partition) at devices/<path>; class/block/<name> links to it.
    void block(const std::string& path, const std::string& dev, const std::string& removable,
               const std::string& udev = "") {
        std::string name = fs::path(path).filename();
        file(path + "/dev", dev);
        // The size is in sectors of 512 bytes, as sysfs gives it: 32768 sectors are 16777216
        // bytes, or 16 MiB.
        file(path + "/size", "32768");
        file(path + "/removable", removable);
        // The same text is written for a partition, so DEVTYPE does not tell sdb1 from a disk
        // here. Its folder inside the disk's and its partition attribute do.
        file(path + "/uevent", "MAJOR=8\nDEVNAME=" + name + "\nDEVTYPE=disk");
        fs::create_directories(root_ + "/sys/devices/" + path + "/holders");
        // The link's target is resolved from sys/class/block, so two steps up reach sys and the
        // path goes on through devices. A relative target keeps the link inside the temporary
        // tree.
        fs::create_symlink("../../devices/" + path, root_ + "/sys/class/block/" + name);
        // The udev database names a block device's entry by b and its number, such as b8:16.
        // Without udev text the entry is there but empty.
        std::ofstream(root_ + "/udev/data/b" + dev) << udev;
    }
    std::string root_;
};

// The pointer goes into m.devices, so it holds only while m lives and its list is not changed. A
// name that is not there gives null.
const BlockDevice* named(const Discovered& m, const std::string& name) {
    for (const auto& d : m.devices)
        if (d.name == name) return &d;
    return nullptr;
}

// Comparing names instead of pointers keeps the order of the list in the check and makes a failed
// comparison readable.
std::vector<std::string> names(const std::vector<const BlockDevice*>& list) {
    std::vector<std::string> out;
    for (const BlockDevice* d : list) out.push_back(d->name);
    return out;
}

}  // namespace

TEST(Discovery, WhatTheKernelAndUdevTellOfEachKind) {
    FakeTree t;
    const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-1";
    const std::string scsi = usb + "/1-1:1.0/host6/target6:0:0/6:0:0:0";
    // The USB attributes lie on the 1-1 folder, several levels above the block device, so
    // discovery has to climb the device's path to find them.
    t.file(usb + "/idVendor", "0951");
    t.file(usb + "/serial", "XYZ0001");
    t.file(usb + "/manufacturer", "Kingston Technology");
    t.file(scsi + "/vendor", "Kingston");
    t.file(scsi + "/model", "DataTraveler 3.0");
    // The serial number in udev differs from the one in the USB folder on purpose: the value found
    // shows which source was used.
    t.block(scsi + "/block/sdb", "8:16", "1", "E:ID_SERIAL_SHORT=FROM-UDEV\nS:disk/by-id/x\n");
    // From block/sdb, two steps up is the SCSI device 6:0:0:0, where vendor and model were
    // written.
    fs::create_symlink("../..", t.root_ + "/sys/devices/" + scsi + "/block/sdb/device");
    // A partition of it, and something built on the partition.
    t.block(scsi + "/block/sdb/sdb1", "8:17", "0");
    t.file(scsi + "/block/sdb/sdb1/partition", "1");
    t.file(scsi + "/block/sdb/sdb1/holders/dm-0/dev", "253:0");
    // A USB disk that is not removable (a hard disk in a case), a USB floppy, an optical drive
    // that writes DVD+RW only, a loop device.
    t.block("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host7/target7:0:0/7:0:0:0/block/sdc", "8:32",
            "0");
    t.block("pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host8/target8:0:0/8:0:0:0/block/sdd", "8:48",
            "1", "E:ID_DRIVE_FLOPPY=1\n");
    t.block("pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "11:0", "1",
            "E:ID_CDROM=1\nE:ID_CDROM_DVD_PLUS_RW=1\nE:ID_CDROM_CD_RW=0\n");
    t.block("virtual/block/loop0", "7:0", "0");
    t.file("virtual/block/loop0/loop/backing_file", "/var/tmp/stick.img");
    t.file("virtual/block/loop0/diskseq", "17");

    Discovered m = discover(t.roots());
    // The four lists are compared whole, so they also prove that the partition sdb1 and the loop
    // device loop0 are offered in none of them.
    EXPECT_EQ(names(m.usb_sticks()), std::vector<std::string>{"sdb"});
    EXPECT_EQ(names(m.other_disks()), std::vector<std::string>{"sdc"});
    EXPECT_EQ(names(m.floppies()), std::vector<std::string>{"sdd"});
    EXPECT_EQ(names(m.optical()), std::vector<std::string>{"sr0"});

    const BlockDevice& sdb = *named(m, "sdb");
    EXPECT_EQ(sdb.node, "/dev/sdb");
    EXPECT_EQ(sdb.vendor, "Kingston");  // the SCSI device's, blanks trimmed
    EXPECT_EQ(sdb.model, "DataTraveler 3.0");
    EXPECT_EQ(sdb.serial, "XYZ0001");  // the kernel's USB serial before udev's
    EXPECT_EQ(sdb.size, 32768ULL * 512);
    EXPECT_EQ(sdb.partitions, std::vector<std::string>{"sdb1"});
    const BlockDevice& sdb1 = *named(m, "sdb1");
    EXPECT_EQ(sdb1.partition_of, "sdb");
    // The partition's own removable attribute was written as 0 and its disk's as 1, so true can
    // only come from the disk.
    EXPECT_TRUE(sdb1.usb && sdb1.removable);  // its disk's facts
    EXPECT_EQ(sdb1.holders, std::vector<std::string>{"dm-0"});
    // Comparing addresses asks for the very element of m.devices, not an equal copy.
    EXPECT_EQ(m.by_number(8, 17), named(m, "sdb1"));

    const BlockDevice& sr0 = *named(m, "sr0");
    // DVD+RW alone is enough to count as writing DVDs. The CD-RW key is present with the value 0,
    // so finding the key must not be enough: its value decides.
    EXPECT_TRUE(sr0.writes_dvd);
    EXPECT_FALSE(sr0.writes_cd);
    const BlockDevice& loop0 = *named(m, "loop0");
    EXPECT_TRUE(loop0.virtual_);
    EXPECT_EQ(loop0.backing, "/var/tmp/stick.img");
    EXPECT_EQ(loop0.diskseq, 17);
}

TEST(Discovery, NothingThereIsAMachineWithoutDevices) {
    // Missing roots must give an empty result and not a failure, and the table still prints its
    // heading with a line saying that nothing was found.
    Discovered m = discover({"/nonexistent/sys", "/nonexistent/udev"});
    EXPECT_TRUE(m.devices.empty());
    EXPECT_NE(devices_table(m).find("USB disks:\n  none found\n"), std::string::npos);
}

TEST(Identity, WhatTellsAnotherMediumApart) {
    Identity stick;
    stick.path = "/dev/sdb";
    stick.block = true;
    stick.rdev = makedev(8, 16);
    // The shift needs the 64-bit type: 16 << 30 is 17179869184 and does not fit an int. The size
    // case below expects this number in its text.
    stick.size = 16ULL << 30;
    stick.facts.serial = "4C530001";
    stick.facts.diskseq = 12;
    Identity image;
    image.path = "/var/tmp/stick.img";
    image.file_dev = makedev(254, 0);
    image.inode = 1234;
    image.size = 1 << 24;
    struct Case {
        const Identity* planned;
        // A lambda without captures converts to this plain function pointer, so each case can
        // carry its own change in the table.
        void (*change)(Identity&);
        const char* told;
    } cases[] = {
        {&stick, [](Identity&) {}, ""},
        {&stick, [](Identity& i) { i.rdev = makedev(8, 32); }, "device 8:16, now 8:32"},
        {&stick, [](Identity& i) { i.facts.serial = "AA01"; }, "serial 4C530001, now AA01"},
        {&stick, [](Identity& i) { i.facts.diskseq = 13; },
         "disk sequence number 12, now 13"},  // the same name, a stick put in anew
        {&stick, [](Identity& i) { i.size = 8ULL << 30; },
         "size 17179869184 bytes, now 8589934592 bytes"},
        {&stick, [](Identity& i) { i.block = false; }, "it is no block device now"},
        {&image, [](Identity&) {}, ""},
        {&image, [](Identity& i) { i.inode = 99; }, "inode 1234, now 99"},
    };
    for (const auto& c : cases) {
        // The change is made on a copy, so the cases do not affect one another. An unchanged copy
        // has to give the empty text; every other case alters a single field and expects the old
        // and the new value, or the loss of the block device, in words.
        Identity now = *c.planned;
        c.change(now);
        EXPECT_EQ(identity_change(*c.planned, now), c.told) << c.told;
    }
}

TEST(Plan, ThePasswordIsShownOnlyAsSet) {
    Plan plan;
    plan.tests = {"network"};
    plan.password = "s3cret pass";
    plan.password_file = "/root/ftp.pw";
    // The text of config_text goes into plan_text as it would be displayed, so a password leaking
    // through either of them is caught.
    std::string text = plan_text(plan, "test directory: /t", "config", config_text(plan), {});
    // Only the first word of the password is searched for, so a display that cuts it at the blank
    // fails as well.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("  config:ftppass: (set, from /root/ftp.pw)\n"), std::string::npos);
    // The password file stays set while the password is emptied: whether the display says set or
    // unset hangs on the password itself.
    plan.password.clear();
    text = plan_text(plan, "", "config", config_text(plan), {});
    EXPECT_NE(text.find("  config:ftppass: (unset"), std::string::npos);
}

TEST(Plan, TwoUsbDisksAreRefusedWithBothListed) {
    Discovered m;
    for (const char* name : {"sdb", "sdc"}) {
        BlockDevice d;
        d.name = name;
        d.node = std::string("/dev/") + name;
        // Both facts are needed to count as a USB stick. A USB disk that is not removable is
        // listed among the other disks, as sdc is in the discovery test.
        d.usb = d.removable = true;
        m.devices.push_back(d);
    }
    Options opt;
    Plan plan;
    plan.tests = {"penstick"};
    // The options are left at their defaults, so no device was named and the choice is ambiguous.
    // EXPECT_EXIT runs the call in a child process, so the exit with status 2 does not end the
    // test program, and matches the pattern against the child's standard error.
    EXPECT_EXIT(plan_devices(opt, m, plan), testing::ExitedWithCode(2),
                "more than one USB disk found; name one with --usbdevice:\n  /dev/sdb: .*\n  "
                "/dev/sdc: ");
}

TEST(Plan, TheNamespaceOfATestHoldsOnlyItsMappedDevices) {
    Identity cd, image;
    cd.path = "/dev/sr0";
    image.path = "/var/tmp/stick.img";
    std::vector<DeviceUse> uses = {{"cdrom", false, cd, {"/dev/cd0"}},
                                   {"penstick", false, image, {}}};
    // Both uses are handed over, but only the one of the named test may appear: /dev/cd0 stands
    // for /dev/sr0, and the penstick's image stays out.
    DeviceNamespace ns = namespace_for(uses, "cdrom");
    ASSERT_EQ(ns.maps.size(), 1u);
    EXPECT_EQ(ns.maps[0].device.path, "/dev/sr0");
    EXPECT_EQ(ns.maps[0].fixed, std::vector<std::string>{"/dev/cd0"});
    EXPECT_TRUE(namespace_for(uses, "penstick").empty());  // an image file is named as it is
    // A test may have several fixed names for its one device, as floppy has, or none, as disk has;
    // the latter gives an empty list and not an error.
    EXPECT_EQ(fixed_paths("floppy"),
              (std::vector<std::string>{"/dev/rfd0135ds18", "/dev/fd0135ds18"}));
    EXPECT_EQ(fixed_paths("penwriter"), std::vector<std::string>{"/dev/dsk/c2b0t0d0p0"});
    EXPECT_TRUE(fixed_paths("disk").empty());
}

namespace {

// A tree of folders, files and links under a fresh root-only folder, each made as the case needs.
class PathTree {
  public:
    PathTree() {
        char tmpl[] = "/tmp/device_path_test.XXXXXX";
        // mkdtemp makes the folder with mode 0700 and the caller as owner, so a refusal comes from
        // what a case put inside and not from this folder.
        root_ = mkdtemp(tmpl);
    }
    ~PathTree() { fs::remove_all(root_); }
    // Joining plain text keeps dots, double dots and trailing slashes as written, and the cases
    // below depend on them.
    std::string at(const std::string& rel) const { return root_ + "/" + rel; }
    void folder(const std::string& rel, mode_t mode, uid_t uid = 0) {
        fs::create_directory(at(rel));
        // The mode is set by a separate chmod because the umask cuts the mode of a new folder:
        // with umask 022, 0775 would become 0755 and the folder would no longer be writable by its
        // group.
        EXPECT_EQ(chmod(at(rel).c_str(), mode), 0);
        EXPECT_EQ(lchown(at(rel).c_str(), uid, uid), 0);
    }
    void file(const std::string& rel, uid_t uid = 0) {
        std::ofstream(at(rel)) << "image\n";
        EXPECT_EQ(lchown(at(rel).c_str(), uid, uid), 0);
    }
    void link(const std::string& rel, const std::string& to, uid_t uid = 0) {
        fs::create_symlink(to, at(rel));
        // lchown changes the owner of the link itself. chown would follow the link, change its
        // target's owner, and fail on the link that points to itself.
        EXPECT_EQ(lchown(at(rel).c_str(), uid, uid), 0);
    }

  private:
    std::string root_;
};

}  // namespace

TEST(DevicePath, LinksAndImagesOtherUsersCouldChangeAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    PathTree t;
    t.folder("pub", 01777);
    t.folder("own", 0755);
    t.folder("theirs", 0755, 65534);
    t.folder("group", 0775);
    t.file("own/disk.img");
    t.file("own/their.img", 65534);
    t.file("pub/root.img");
    t.file("theirs/root.img");
    t.link("pub/floppy.img", t.at("own/disk.img"), 65534);
    t.link("pub/roots.img", t.at("own/disk.img"));
    // A double dot after a link counts from the link's target. to-pub/../own/disk.img goes to pub,
    // up to the tree's top and down to own/disk.img; shortening the text first would give
    // own/own/disk.img, which does not exist.
    t.link("own/to-pub", "../pub");
    t.link("own/good.img", "disk.img");
    // Two links are met on via-dir/./good.img: via-dir leads back to own, the dot changes nothing,
    // and good.img leads to disk.img. The case therefore expects a count of 2.
    t.link("own/via-dir", t.at("own"));
    t.link("own/loop", "loop");
    t.link("group/link.img", "../own/disk.img");
    t.link("theirs-link", "theirs", 65534);
    struct Case {
        std::string path;
        std::string refusal;  // "" when it is taken; else words of the refusal
        std::string resolved;
        size_t links = 0;
    } cases[] = {
        {t.at("own/disk.img"), "", t.at("own/disk.img"), 0},
        {t.at("own/good.img"), "", t.at("own/disk.img"), 1},
        {t.at("own/via-dir/./good.img"), "", t.at("own/disk.img"), 2},
        {t.at("own/to-pub/../own/disk.img"), "", t.at("own/disk.img"), 1},
        {t.at("pub/floppy.img"), "is a symbolic link of uid 65534 to " + t.at("own/disk.img"), "",
         0},
        {t.at("pub/roots.img"),
         "is a symbolic link (to " + t.at("own/disk.img") + ") in " + t.at("pub") +
             ", which others may write into (mode 1777)",
         "", 0},
        {t.at("group/link.img"), "is writable by others and not sticky (mode 0775)", "", 0},
        {t.at("own/their.img"), "is an image file of uid 65534, not yours or root's", "", 0},
        {t.at("pub/root.img"),
         "is an image file in " + t.at("pub") + ", which others may write into (mode 1777)", "", 0},
        {t.at("theirs/root.img"), "a folder on the way, belongs to uid 65534", "", 0},
        {t.at("theirs-link/root.img"), "is a symbolic link of uid 65534", "", 0},
        {t.at("own/loop"), "too many symbolic links on the way", "", 0},
        {t.at("own/missing.img"), "own/missing.img: No such file or directory", "", 0},
        {t.at("own/disk.img/x"), "is a regular file, not a folder", "", 0},
        {t.at("own/disk.img/"), "is a regular file, not a folder", "", 0},
        {t.at("own/good.img/."), "is a regular file, not a folder", "", 0},
        {t.at("own"), "own is neither a block device nor an image file", "", 0},
        {"/", "/ is neither a block device nor an image file", "", 0},
        {"relative/disk.img", "is not an absolute path", "", 0},
    };
    // A trailing slash or dot asks for a folder, so own/disk.img/ is refused although own/disk.img
    // is taken. A link in a folder others may write into is refused even when root owns it, since
    // the sticky bit does not change the verdict.
    for (const auto& c : cases) {
        DevicePath p = resolve_device_path(c.path);
        if (c.refusal.empty()) {
            EXPECT_EQ(p.refusal, "") << c.path;
            EXPECT_EQ(p.resolved, c.resolved) << c.path;
            EXPECT_EQ(p.links.size(), c.links) << c.path;
        } else {
            EXPECT_NE(p.refusal.find(c.refusal), std::string::npos) << c.path << ": " << p.refusal;
        }
    }
}

TEST(Identity, ALinkIsShownWithItsOwnerAndTarget) {
    PathTree t;
    t.folder("own", 0755);
    t.file("own/disk.img");
    t.link("own/stick.img", "disk.img");
    Identity id;
    std::string why;
    // An image file needs no facts from discovery, so an empty result is enough. The test stops
    // here on failure, as id would hold nothing worth showing.
    ASSERT_TRUE(identify(t.at("own/stick.img"), Discovered{}, id, why)) << why;
    std::string shown = identity_text(id);
    std::string expected = t.at("own/stick.img") + " (through the link " + t.at("own/stick.img") +
                           " of uid " + std::to_string(geteuid()) + " to disk.img, so " +
                           t.at("own/disk.img") + "): image file, inode ";
    // The inode number differs from run to run, so only the text before it is compared.
    EXPECT_EQ(shown.substr(0, expected.size()), expected);
}

TEST(CleanText, EveryByteATerminalCouldTakeAsACommandIsAnEscape) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/media/usb stick", "/media/usb stick"},
        {"/mnt/\x1b]0;owned\x07x", "/mnt/\\e]0;owned\\x07x"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f csi\x9b utf8 \xc3\xa9", "del\\x7f csi\\x9b utf8 \\xc3\\xa9"},
        {"back\\slash \\e", "back\\\\slash \\\\e"},
    };
    // The case with a zero byte passes its length, 7, because a string built from the bare literal
    // would end after nul. A backslash is doubled so that a real one followed by e cannot be
    // mistaken for an escaped control byte, and bytes above 0x7f, UTF-8 included, are escaped one
    // by one.
    for (const auto& c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.out;
}

TEST(Discovery, OutsideTextInTheDeviceTableIsShownClean) {
    // A forged node name, vendor and serial with a terminal's escape sequences, and an x11perf
    // found in a folder whose name holds one.
    FakeTree t;
    const std::string path = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0";
    t.file("pci0000:00/0000:00:14.0/usb1/1-1/idVendor", "0951");
    t.file("pci0000:00/0000:00:14.0/usb1/1-1/serial", "S\x1b[2J");
    t.file(path + "/vendor", "Evil\x1b]0;x\x07");
    t.block(path + "/block/sdb", "8:16", "1");
    // This has to come after block(), which writes a harmless uevent to the same path. The node
    // shown in the table is made from this DEVNAME and not from the folder's name.
    t.file(path + "/block/sdb/uevent", "DEVNAME=sdb\x1b[1m");
    fs::create_symlink("../..", t.root_ + "/sys/devices/" + path + "/block/sdb/device");
    Discovered m = discover(t.roots());
    // The tree holds no programs, so the path is set by hand after discovery.
    m.x11perf = "/opt/\x1b[5mbin/x11perf";
    std::string table = devices_table(m);
    EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
    EXPECT_EQ(table.find('\x07'), std::string::npos) << table;
    // Dropping the forged text would pass the two checks above; here it has to be present in its
    // escaped form.
    for (const char* shown :
         {"/dev/sdb\\e[1m", "Evil\\e]0;x\\x07", "S\\e[2J", "/opt/\\e[5mbin/x11perf"})
        EXPECT_NE(table.find(shown), std::string::npos) << shown << " in\n" << table;
}
