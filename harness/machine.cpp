/*
 * Builds the description of one machine from small text files under a root folder. read_machine
 * gathers the single facts itself and leaves the two lists to nics and disks, which take their
 * names from with_a_device and fill one record for each. One-line values pass through attribute,
 * which turns a file that cannot be read into an empty string, so a gap in the tree leaves a blank
 * field and the reading goes on. Nothing is kept between calls. size_text stands apart and only
 * words a byte count.
 */
#include "machine.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common.h"
#include "sysinfo.h"

namespace certify {

namespace {

// A one-line kernel attribute, its blanks and line end trimmed; "" when it cannot be read.
std::string attribute(const std::string& path) {
    auto text = read_small_file(path, 4096);
    if (!text) return "";
    std::string s = text->substr(0, 4096);
    // The text is cut at the first newline before the blanks are looked for, so blanks at the end
    // of the first line are trimmed even when more lines follow.
    size_t nl = s.find('\n');
    if (nl != std::string::npos) s.resize(nl);
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    // For an empty or blank line b is npos, and substr would throw on it; hence the test first.
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool exists(const std::string& path) {
    // stat follows links, so a "device" link whose target is gone counts as not there.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The value of the first "<key> : value" line of /proc/cpuinfo among `keys`, in their order.
std::string cpu_model(const std::string& cpuinfo) {
    static const char* keys[] = {"model name", "Model", "cpu model", "Processor", "cpu"};
    // The keys are the outer loop, so an earlier key wins wherever its line stands: "model name"
    // is taken even when a "cpu" line comes before it.
    for (const char* key : keys) {
        size_t pos = 0;
        while (pos < cpuinfo.size()) {
            size_t nl = cpuinfo.find('\n', pos);
            if (nl == std::string::npos) nl = cpuinfo.size();
            std::string line = cpuinfo.substr(pos, nl - pos);
            pos = nl + 1;
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            // Pads such as the tab in "model name\t: ..." go, and the whole name is then compared,
            // so the key "cpu" does not take a "cpu MHz" line. For a name of blanks only, npos + 1
            // is 0 and everything is erased.
            name.erase(name.find_last_not_of(" \t") + 1);
            if (name != key) continue;
            size_t b = line.find_first_not_of(" \t", colon + 1);
            // A key with nothing after its colon does not end the search; the next line is tried.
            if (b != std::string::npos) return line.substr(b);
        }
    }
    return "";
}

// The value of "E:<key>=" in a udev database entry.
std::string udev_property(const std::string& entry, const std::string& key) {
    // The "=" belongs to the prefix: without it a search for ID_SERIAL would also hit
    // ID_SERIAL_SHORT.
    std::string wanted = "E:" + key + "=";
    for (const auto& line : lines_of(entry))
        if (line.starts_with(wanted)) return line.substr(wanted.size());
    return "";
}

// How the disk is attached, from the device's place in sysfs.
std::string transport(const std::string& sys_path, const std::string& udev_bus) {
    // The order of these tests decides. A USB or ATA disk also has a SCSI "/host" folder in its
    // path, so "/host" comes last and gives "scsi" only when neither a closer match nor udev's bus
    // has answered.
    if (sys_path.find("/usb") != std::string::npos) return "usb";
    if (sys_path.find("/nvme/") != std::string::npos) return "nvme";
    if (sys_path.find("/ata") != std::string::npos) return "ata";
    if (sys_path.find("/virtio") != std::string::npos) return "virtio";
    if (sys_path.find("/mmc_host/") != std::string::npos) return "mmc";
    if (!udev_bus.empty()) return udev_bus;
    if (sys_path.find("/host") != std::string::npos) return "scsi";
    return "";
}

// The serial, firmware and transport of a disk, from the udev database and sysfs.
void disk_details(Disk& disk, const std::string& root, const std::string& base) {
    std::string numbers = attribute(base + "/dev");  // "8:16"
    std::string entry;
    // udev names a block device's entry by its numbers, so "8:16" leads to run/udev/data/b8:16.
    // With no entry every property is empty, and the sysfs files below answer instead.
    if (!numbers.empty())
        entry = read_small_file(root + "/run/udev/data/b" + numbers, 1 << 16).value_or("");
    disk.serial = udev_property(entry, "ID_SERIAL_SHORT");
    if (disk.serial.empty()) disk.serial = attribute(base + "/device/serial");
    disk.firmware = udev_property(entry, "ID_REVISION");
    if (disk.firmware.empty()) disk.firmware = attribute(base + "/device/firmware_rev");
    if (disk.firmware.empty()) disk.firmware = attribute(base + "/device/rev");
    disk.transport = transport(real_path(base), udev_property(entry, "ID_BUS"));
}

// The entries of a sysfs class folder that have a device behind them (loopback, bridges and
// tunnels; loop, RAM and mapper devices have none), by name.
std::vector<std::string> with_a_device(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (!name.empty() && name[0] != '.' && exists(folder + "/" + name + "/device"))
            out.push_back(name);
    }
    closedir(d);
    // readdir gives names in no fixed order; sorting keeps the lists the same from one read to the
    // next.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Nic> nics(const std::string& root) {
    std::vector<Nic> out;
    std::string folder = root + "/sys/class/net";
    for (const auto& name : with_a_device(folder)) {
        std::string base = folder + "/" + name;
        Nic nic;
        nic.name = name;
        nic.mac = attribute(base + "/address");
        // "driver" is a link to the driver's folder, so the last part of its real path is the
        // driver's name.
        nic.driver = base_name(real_path(base + "/device/driver"));
        out.push_back(std::move(nic));
    }
    return out;
}

std::vector<Disk> disks(const std::string& root) {
    std::vector<Disk> out;
    std::string folder = root + "/sys/block";
    for (const auto& name : with_a_device(folder)) {
        std::string base = folder + "/" + name;
        Disk disk;
        disk.name = name;
        disk.model = attribute(base + "/device/model");
        if (disk.model.empty()) disk.model = attribute(base + "/device/name");  // MMC cards
        // SCSI and ATA drives name their vendor in words; virtio shows a PCI number there.
        std::string vendor = attribute(base + "/device/vendor");
        if (vendor.rfind("0x", 0) != 0) disk.vendor = vendor;
        // sysfs counts this size in 512-byte units whatever the drive's own sector size:
        // 1000215216 gives 512110190592 bytes. An empty attribute reads as 0.
        disk.size_bytes = std::strtoull(attribute(base + "/size").c_str(), nullptr, 10) * 512;
        disk.removable = attribute(base + "/removable") == "1";
        disk_details(disk, root, base);
        out.push_back(std::move(disk));
    }
    return out;
}

}  // namespace

Machine read_machine(const std::string& root) {
    Machine m;
    m.hostname = attribute(root + "/proc/sys/kernel/hostname");
    m.cpu_model = cpu_model(read_small_file(root + "/proc/cpuinfo", 1 << 20).value_or(""));
    int physical = 0, extra_threads = 0;
    velk_kernel_cpucount((root + "/sys/devices/system/cpu").c_str(), &physical, &extra_threads);
    // The count comes in two parts, cores and the threads beyond one for each core: 8 and 8 give 8
    // physical and 16 logical processors.
    m.physical_cpus = physical;
    m.logical_cpus = physical + extra_threads;
    auto meminfo = read_small_file(root + "/proc/meminfo", 1 << 16).value_or("");
    m.memory_bytes = static_cast<unsigned long long>(velk_parse_meminfo(meminfo.c_str()));
    std::string kernel;
    for (const char* part : {"ostype", "osrelease", "version"}) {
        std::string value = attribute(root + "/proc/sys/kernel/" + part);
        if (value.empty()) continue;
        // The blank goes in only when something stands before it, so a part that cannot be read
        // leaves no double or leading blank.
        kernel += (kernel.empty() ? "" : " ") + value;
    }
    m.kernel = kernel;
    std::string dmi = root + "/sys/class/dmi/id/";
    m.dmi_vendor = attribute(dmi + "sys_vendor");
    m.dmi_product = attribute(dmi + "product_name");
    m.dmi_serial = attribute(dmi + "product_serial");
    m.bios_vendor = attribute(dmi + "bios_vendor");
    m.bios_version = attribute(dmi + "bios_version");
    m.bios_date = attribute(dmi + "bios_date");
    m.board_vendor = attribute(dmi + "board_vendor");
    m.board_name = attribute(dmi + "board_name");
    m.nics = nics(root);
    m.disks = disks(root);
    return m;
}

std::string size_text(unsigned long long bytes) {
    static const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    // The largest 64-bit count, about 1.8e19, ends as 18 EB with u at 6, the last unit in the
    // table.
    while (v >= 1000 && u < 6) {
        v /= 1000;
        u++;
    }
    char out[32];
    if (u == 0) {
        std::snprintf(out, sizeof out, "%llu bytes", bytes);
        return out;
    }
    // One decimal below 10, none from there on: 1500000000000 gives "1.5 TB" and 512110190592
    // gives "512 GB". A final ".0" is dropped below, so 2000000000000 reads "2 TB".
    std::snprintf(out, sizeof out, v < 10 ? "%.1f" : "%.0f", v);
    std::string number = out;
    if (number.size() > 2 && number.compare(number.size() - 2, 2, ".0") == 0)
        number.resize(number.size() - 2);
    return number + " " + units[u];
}

}  // namespace certify
