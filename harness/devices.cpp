/*
 * Finds the machine's block devices, X display and x11perf, and tells which device or image a path
 * reaches. discover reads sysfs and the udev database into a Discovered; its filtering methods
 * hand out pointers into its device list, so it must stay alive and unchanged while they are used.
 * identify resolves a path and joins it with those facts into an Identity, which identity_text
 * prints and identity_change compares with a later one. fixed_paths and namespace_for turn the
 * chosen devices into the paths to bind for a program.
 */
#include "devices.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <netdb.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "clean_text.h"
#include "common.h"
#include "finddevice.h"
#include "mounted.h"
#include "optical_devices.h"
#include "report.h"
#include "util.h"

namespace fs = std::filesystem;

namespace certify {

// ---- Discovery ---------------------------------------------------------------------------------

namespace {

// A sysfs attribute without the blanks around it ("" when absent); SCSI pads vendor and model.
std::string attribute(const fs::path& path) {
    auto text = read_small_file(path.string(), 4096);
    if (!text) return "";
    std::string s = *text;
    // Only the ends are trimmed: "Flash Disk  \n" becomes "Flash Disk". Text of nothing but blanks
    // gives "", the same as a missing attribute.
    size_t first = s.find_first_not_of(" \t\n");
    if (first == std::string::npos) return "";
    size_t last = s.find_last_not_of(" \t\n");
    return s.substr(first, last - first + 1);
}

// The error_code form turns a failed lookup into false instead of an exception.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The properties (E: lines) of a device's record in the udev database.
std::map<std::string, std::string> udev_properties(const std::string& udev, unsigned major,
                                                   unsigned minor) {
    std::map<std::string, std::string> props;
    // Records are filed by type and number: block device 8:16 has its record in data/b8:16.
    // Without a record the map is empty, and each property then reads as unset.
    auto text = read_small_file(
        udev + "/data/b" + std::to_string(major) + ":" + std::to_string(minor), 65536);
    if (!text) return props;
    for (const auto& line : lines_of(*text)) {
        if (line.rfind("E:", 0) != 0) continue;
        size_t eq = line.find('=');
        // The key lies between "E:" and the first '=': in "E:ID_CDROM=1" that is at 10, so 8
        // characters from 2 give "ID_CDROM". A later '=' stays in the value.
        if (eq != std::string::npos) props[line.substr(2, eq - 2)] = line.substr(eq + 1);
    }
    return props;
}

bool is_set(const std::map<std::string, std::string>& props, const char* key) {
    auto it = props.find(key);
    return it != props.end() && it->second == "1";
}

std::string property(const std::map<std::string, std::string>& props, const char* key) {
    auto it = props.find(key);
    return it == props.end() ? "" : it->second;
}

// Empty text is refused, so a bare "usb" or "fd" with no number after it does not pass in the
// callers.
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Below a USB host controller: some folder on the way from the device tree's root is "usbN".
bool on_usb(const fs::path& real, const fs::path& devices_root) {
    // "usb1" matches and "usbhid" does not. The path is taken relative to the root so that folders
    // above the device tree cannot match.
    for (const auto& part : real.lexically_relative(devices_root))
        if (part.string().rfind("usb", 0) == 0 && all_digits(part.string().substr(3))) return true;
    return false;
}

// The USB device the block device sits on: the nearest folder above it with an idVendor.
void usb_facts(const fs::path& real, const fs::path& devices_root, BlockDevice& d) {
    // Climbs from the parent folder and stops at the first idVendor, so a hub further up is not
    // taken for the device. The serial comes from here; vendor and model only fill gaps the block
    // device's own attributes left.
    for (fs::path p = real.parent_path(); p != devices_root && p.has_relative_path();
         p = p.parent_path()) {
        if (!present(p / "idVendor")) continue;
        d.serial = attribute(p / "serial");
        if (d.vendor.empty()) d.vendor = attribute(p / "manufacturer");
        if (d.model.empty()) d.model = attribute(p / "product");
        return;
    }
}

// What the udev database adds: the serial, vendor and model where the kernel tells none, and
// what an optical drive writes.
void udev_facts(const std::map<std::string, std::string>& props, BlockDevice& d) {
    // Must run after the sysfs facts are in, since it fills only what is still empty.
    if (d.serial.empty()) d.serial = property(props, "ID_SERIAL_SHORT");
    if (d.vendor.empty()) d.vendor = property(props, "ID_VENDOR");
    if (d.model.empty()) d.model = property(props, "ID_MODEL");
    // Either sign is enough: the kernel name, as in sr0, works even where the udev database has no
    // record.
    d.optical = d.name.rfind("sr", 0) == 0 || is_set(props, "ID_CDROM");
    d.writes_cd = is_set(props, "ID_CDROM_CD_R") || is_set(props, "ID_CDROM_CD_RW");
    for (const char* key : {"ID_CDROM_DVD_R", "ID_CDROM_DVD_RW", "ID_CDROM_DVD_PLUS_R",
                            "ID_CDROM_DVD_PLUS_RW", "ID_CDROM_DVD_RAM"})
        d.writes_dvd = d.writes_dvd || is_set(props, key);
    // The digits keep other names that merely begin with "fd" from counting as a floppy drive.
    d.floppy = (d.name.rfind("fd", 0) == 0 && all_digits(d.name.substr(2))) ||
               is_set(props, "ID_DRIVE_FLOPPY");
}

// The node udev and devtmpfs make: /dev and the DEVNAME of the kernel's uevent.
std::string node_of(const fs::path& entry, const std::string& name) {
    std::string devname = name;
    auto uevent = read_small_file((entry / "uevent").string(), 65536);
    for (const auto& line : uevent ? lines_of(*uevent) : std::vector<std::string>{})
        if (line.rfind("DEVNAME=", 0) == 0) devname = line.substr(8);
    // An empty name or one with ".." falls back to the kernel name, so the node cannot lead out of
    // /dev.
    if (devname.empty() || devname.find("..") != std::string::npos) devname = name;
    return "/dev/" + devname;
}

// One entry of class/block; false when it tells no device number.
bool read_device(const fs::path& entry, const fs::path& devices_root, const std::string& udev,
                 BlockDevice& d) {
    std::error_code ec;
    // Entries of class/block are links into the device tree; the canonical path is what shows the
    // USB controller, the virtual branch and the parent disk.
    fs::path real = fs::canonical(entry, ec);
    if (ec) return false;
    if (std::sscanf(attribute(entry / "dev").c_str(), "%u:%u", &d.major, &d.minor) != 2)
        return false;
    // The name has to be set before node_of and udev_facts, which both work from it.
    d.name = entry.filename().string();
    d.node = node_of(entry, d.name);
    // A partition's folder lies inside its disk's: .../sdb/sdb1 gives "sdb". For a whole disk
    // partition_of stays empty, and select relies on that.
    if (present(entry / "partition")) d.partition_of = real.parent_path().filename().string();
    // The kernel counts size in units of 512 bytes whatever the device's own block size: 2048
    // there means 1048576 bytes. A missing attribute gives 0.
    d.size = std::strtoull(attribute(entry / "size").c_str(), nullptr, 10) * 512;
    d.removable = attribute(entry / "removable") == "1";
    d.read_only = attribute(entry / "ro") == "1";
    std::string seq = attribute(entry / "diskseq");
    if (all_digits(seq)) d.diskseq = std::strtoll(seq.c_str(), nullptr, 10);
    d.backing = attribute(entry / "loop" / "backing_file");
    // The slash at the end makes this match the folder "virtual" itself and not another name that
    // begins the same way.
    d.virtual_ = real.string().rfind((devices_root / "virtual").string() + "/", 0) == 0;
    d.usb = on_usb(real, devices_root);
    d.vendor = attribute(entry / "device" / "vendor");
    d.model = attribute(entry / "device" / "model");
    // The order sets who wins for vendor and model: the block device's attributes, then the USB
    // device's, then udev's.
    if (d.usb) usb_facts(real, devices_root, d);
    for (const auto& h : fs::directory_iterator(entry / "holders", ec))
        d.holders.push_back(h.path().filename().string());
    udev_facts(udev_properties(udev, d.major, d.minor), d);
    return true;
}

// Partitions are left out, so a disk appears once. The pointers lead into m.devices and dangle
// once that vector changes or goes away.
std::vector<const BlockDevice*> select(const Discovered& m, bool (*pick)(const BlockDevice&)) {
    std::vector<const BlockDevice*> out;
    for (const auto& d : m.devices)
        if (d.partition_of.empty() && pick(d)) out.push_back(&d);
    return out;
}

bool unix_display_answers(int number) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Zeroed first, so the path is followed by null bytes even though the whole structure's size
    // is passed to connect.
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "/tmp/.X11-unix/X%d", number);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

bool tcp_display_answers(const std::string& host, int number) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Display N listens on TCP port 6000 + N: "host:10" means 6010. The caller's limit of 59535
    // keeps the sum at 65535 or below.
    std::string port = std::to_string(6000 + number);
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
    bool ok = false;
    // A name can have several addresses, such as IPv6 and IPv4; they are tried in turn until one
    // accepts.
    for (addrinfo* a = res; a != nullptr && !ok; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        close(fd);
    }
    freeaddrinfo(res);
    return ok;
}

}  // namespace

std::vector<const BlockDevice*> Discovered::optical() const {
    return select(*this, [](const BlockDevice& d) { return d.optical; });
}

std::vector<const BlockDevice*> Discovered::floppies() const {
    return select(*this, [](const BlockDevice& d) { return d.floppy; });
}

std::vector<const BlockDevice*> Discovered::usb_sticks() const {
    return select(*this, [](const BlockDevice& d) { return d.usb_stick(); });
}

// What is left when the other kinds are taken away. Virtual devices, such as loop devices, are
// left out too.
std::vector<const BlockDevice*> Discovered::other_disks() const {
    return select(*this, [](const BlockDevice& d) {
        return !d.virtual_ && !d.optical && !d.floppy && !d.usb_stick();
    });
}

// Unlike the filtering methods this finds partitions too, so identify can describe a path like
// /dev/sdb1.
const BlockDevice* Discovered::by_number(unsigned major, unsigned minor) const {
    for (const auto& d : devices)
        if (d.major == major && d.minor == minor) return &d;
    return nullptr;
}

// Reads all entries first and links partitions to disks afterwards, since an entry's disk may be
// read later than the entry. Entries without a readable device number are skipped.
Discovered discover(const DiscoveryRoots& roots) {
    Discovered m;
    std::error_code ec;
    // Made canonical because read_device compares it with canonical paths; if /sys were reached
    // through a link, the USB and virtual tests would fail.
    fs::path devices_root = fs::canonical(fs::path(roots.sys) / "devices", ec);
    if (ec) devices_root = fs::path(roots.sys) / "devices";
    for (const auto& e : fs::directory_iterator(fs::path(roots.sys) / "class" / "block", ec)) {
        BlockDevice d;
        if (read_device(e.path(), devices_root, roots.udev, d)) m.devices.push_back(std::move(d));
    }
    // Directory order is arbitrary; sorting gives the same lists each run. It compares text, so
    // sda10 comes before sda2.
    std::sort(m.devices.begin(), m.devices.end(),
              [](const BlockDevice& a, const BlockDevice& b) { return a.name < b.name; });
    // A partition tells of its disk's hardware; the disk knows its partitions.
    for (auto& part : m.devices) {
        if (part.partition_of.empty()) continue;
        // Changes elements in place without adding any, so the references stay valid. Size,
        // read_only and holders remain the partition's own, and its own vendor, model or serial is
        // not overwritten.
        for (auto& disk : m.devices) {
            if (disk.name != part.partition_of) continue;
            disk.partitions.push_back(part.name);
            part.removable = disk.removable;
            part.usb = disk.usb;
            part.virtual_ = disk.virtual_;
            if (part.vendor.empty()) part.vendor = disk.vendor;
            if (part.model.empty()) part.model = disk.model;
            if (part.serial.empty()) part.serial = disk.serial;
        }
    }
    const char* display = std::getenv("DISPLAY");
    m.display = display != nullptr ? display : "";
    m.display_answers = x_display_answers();
    m.x11perf = find_on_path("x11perf");
    return m;
}

// An X display answers when its socket accepts a connection.
bool x_display_answers() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return false;
    std::string d = display;
    // The last colon splits host and number, so a host that itself contains colons stays whole.
    auto colon = d.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = d.substr(0, colon);
    int number = 0;
    const char* digits = d.c_str() + colon + 1;
    // Reading stops at the first character that is no digit, so the screen is ignored: ":0.1"
    // gives 0 and "localhost:10.0" gives 10. No digits, a negative number or an overflow counts as
    // no display.
    auto [end, ec] = std::from_chars(digits, d.c_str() + d.size(), number);
    if (ec != std::errc() || end == digits || number < 0 || number > 59535) return false;
    if (host.empty() || host == "unix") return unix_display_answers(number);
    return tcp_display_answers(host, number);
}

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // With <= the empty entry after a trailing colon is still visited; start then becomes size + 1
    // and the loop ends.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir[0] != '/') continue;  // a relative folder depends on where one is
        std::string candidate = dir + "/" + name;
        struct stat st;
        // stat follows links, so a link to a program counts, while a folder or a file that cannot
        // be run is passed over. The first match wins, and its path is returned with links
        // unresolved.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

std::string capacity_text(unsigned long long bytes) {
    return iec_size(bytes);
}

// ---- certify devices ---------------------------------------------------------------------------

namespace {

std::string or_dash(const std::string& s) {
    return s.empty() ? "-" : s;
}

// Both flags give "writes CD, DVD", one gives just its name, and neither gives "reads only".
std::string writes_text(const BlockDevice& d) {
    std::string w = std::string(d.writes_cd ? "CD" : "") +
                    (d.writes_cd && d.writes_dvd ? ", " : "") + (d.writes_dvd ? "DVD" : "");
    return w.empty() ? "reads only" : "writes " + w;
}

void table_rows(std::string& out, const std::vector<const BlockDevice*>& list, const char* title,
                const char* none, bool with_writes) {
    out += std::string(title) + ":\n";
    if (list.empty()) {
        out += std::string("  ") + none + "\n";
        return;
    }
    char line[512];
    for (const BlockDevice* d : list) {
        // The blank goes in only when both parts are there, so a lone vendor or model has none
        // beside it and a device with neither shows "-".
        std::string name =
            or_dash(d->vendor + (d->vendor.empty() || d->model.empty() ? "" : " ") + d->model);
        // The temporary strings behind each c_str() live until the end of this call, so the
        // pointers are good while snprintf reads them.
        std::snprintf(
            line, sizeof line, "  %-12s %-32s %-20s %10s  %s\n", clean_text(d->node).c_str(),
            clean_text(name).c_str(), clean_text(or_dash(d->serial)).c_str(),
            d->size ? capacity_text(d->size).c_str() : "no medium",
            with_writes
                ? writes_text(*d).c_str()
                : (std::string(d->removable ? "removable" : "fixed") + (d->usb ? ", USB" : ""))
                      .c_str());
        out += line;
    }
}

nlohmann::ordered_json device_json(const BlockDevice& d) {
    nlohmann::ordered_json j;
    j["node"] = d.node;
    j["name"] = d.name;
    j["device"] = std::to_string(d.major) + ":" + std::to_string(d.minor);
    j["vendor"] = d.vendor;
    j["model"] = d.model;
    j["serial"] = d.serial;
    j["size"] = d.size;
    j["removable"] = d.removable;
    j["usb"] = d.usb;
    // The keys for writing appear for optical drives only; a reader of the JSON must not expect
    // them elsewhere.
    if (d.optical) {
        j["writes_cd"] = d.writes_cd;
        j["writes_dvd"] = d.writes_dvd;
    }
    j["partitions"] = d.partitions;
    j["holders"] = d.holders;
    return j;
}

nlohmann::ordered_json list_json(const std::vector<const BlockDevice*>& list) {
    // Started as an array so that an empty list prints as [] and not null.
    auto a = nlohmann::ordered_json::array();
    for (const BlockDevice* d : list) a.push_back(device_json(*d));
    return a;
}

}  // namespace

std::string devices_table(const Discovered& m) {
    std::string out;
    table_rows(out, m.optical(), "optical drives", "none found", true);
    table_rows(out, m.floppies(), "floppy drives", "none found", false);
    table_rows(out, m.usb_sticks(), "USB disks", "none found", false);
    table_rows(out, m.other_disks(), "other disks (never written without --force)", "none", false);
    out += "X display: ";
    if (m.display.empty())
        out += "DISPLAY is not set\n";
    else
        out += clean_text(m.display) + (m.display_answers ? " answers\n" : " does not answer\n");
    out += "x11perf: " +
           (m.x11perf.empty() ? std::string("not found on PATH") : clean_text(m.x11perf)) + "\n";
    return out;
}

std::string devices_json(const Discovered& m) {
    nlohmann::ordered_json j;
    j["optical"] = list_json(m.optical());
    j["floppy"] = list_json(m.floppies());
    j["usb"] = list_json(m.usb_sticks());
    j["disks"] = list_json(m.other_disks());
    j["display"] = {{"name", m.display}, {"answers", m.display_answers}};
    // null tells a reader that none was found, which an empty string would leave open.
    j["x11perf"] =
        m.x11perf.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(m.x11perf);
    // Vendor, model and serial come from the hardware and need not be valid UTF-8; with replace,
    // bad bytes are substituted where dump would otherwise throw.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// ---- Identity ----------------------------------------------------------------------------------

std::string unescape_mount_text(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // The mount table writes blanks and other special characters as a backslash and three
        // octal digits: "\040" is 0*64 + 4*8 + 0 = 32, a blank. A first digit of at most 3 keeps
        // the value within a byte; anything else is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out +=
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

namespace {

// Whose mount the one on `where` is: a FUSE mount tells the user who made it (user_id= among its
// options); any other is taken as the mount point's owner's. Any user may mount a FUSE file system
// that names any device as its source, so the person is told whose claim "in use" is.
std::string mount_owner(const std::string& where) {
    auto text = read_small_file("/proc/self/mounts", 1 << 22);
    for (const auto& line : text ? lines_of(*text) : std::vector<std::string>{}) {
        // The three blanks end the source, the mount point and the type; the options follow the
        // third. A line with fewer fields is skipped.
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
        if (c == std::string::npos) continue;
        if (unescape_mount_text(line.substr(a + 1, b - a - 1)) != where) continue;
        // Commas on both sides let ",user_id=" match a whole option even at the start. From
        // "rw,user_id=1000,group_id=0" the 9 characters of the key are skipped and "1000" is left.
        std::string options = "," + line.substr(c + 1, line.find(' ', c + 1) - c - 1) + ",";
        size_t at = options.find(",user_id=");
        if (at == std::string::npos) continue;
        size_t end = options.find(',', at + 1);
        std::string uid = options.substr(at + 9, end - at - 9);
        if (all_digits(uid)) return "uid " + uid;
    }
    // No user_id was found for this mount point, so the owner of the folder stands in; lstat looks
    // at the path itself and not through a link.
    struct stat st;
    if (lstat(where.c_str(), &st) == 0) return "uid " + std::to_string(st.st_uid);
    return "an unknown user";
}

std::string in_use(const std::string& path, const Discovered& m, const BlockDevice* d) {
    char source[1024], where[1024];
    int found = mounted_on(path.c_str(), source, sizeof source, where, sizeof where);
    // An unreadable mount table gives a text too, so check_write_target treats the device as in
    // use rather than free.
    if (found < 0) return "the mount table cannot be read";
    if (found > 0)
        return clean_text(source) + " is mounted on " + clean_text(where) + " (a mount of " +
               mount_owner(where) + ")";
    // An image file, or a device discovery does not know, has no holders to look up.
    if (d == nullptr) return "";
    // A disk is in use when one of its partitions is held, for instance by an encrypted or logical
    // volume, so holders are looked for on the disk and on each partition.
    std::vector<const BlockDevice*> parts = {d};
    for (const auto& p : d->partitions)
        for (const auto& other : m.devices)
            if (other.name == p) parts.push_back(&other);
    for (const BlockDevice* p : parts)
        if (!p->holders.empty())
            return clean_text(p->node) + " is held by " + clean_text(p->holders.front());
    return "";
}

unsigned long long block_size_of(int fd) {
    unsigned long long size = 0;
    // A failure gives 0, which also happens when identify could only keep its O_PATH descriptor,
    // since that allows no ioctl.
    if (ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
    return size;
}

std::string number_text(dev_t dev) {
    return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

}  // namespace

bool identify(const std::string& path, const Discovered& m, Identity& out, std::string& why) {
    out = Identity{};
    out.path = fs::absolute(path).lexically_normal().string();
    // The path goes in before normalising: dropping "link/.." as text can name another place than
    // following the link does.
    DevicePath resolved = resolve_device_path(fs::absolute(path).string());
    out.links = resolved.links;
    if (!resolved.refusal.empty()) {
        why = clean_text(resolved.refusal);
        return false;
    }
    out.resolved = resolved.resolved;
    // The last part was checked to be no link; O_NOFOLLOW keeps it so, and what is described is
    // what this descriptor reaches. O_PATH opens nothing of the file itself: a character device
    // (a watchdog, a terminal) is looked at, never opened.
    int fd = open(out.resolved.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        // The reason is built before close, which may change errno.
        why = clean_text(path) + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    if (S_ISBLK(st.st_mode)) {
        // The size asks the device itself; O_NONBLOCK: a drive without a medium still opens.
        int dev = open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                       O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (dev >= 0) {
            close(fd);
            fd = dev;
        }
    }
    // Stays null for an image file and for a block device missing from m; in_use and the size
    // below both depend on that.
    const BlockDevice* d = nullptr;
    if (S_ISBLK(st.st_mode)) {
        out.block = true;
        out.rdev = st.st_rdev;
        d = m.by_number(major(st.st_rdev), minor(st.st_rdev));
        if (d != nullptr) out.facts = *d;
        out.size = d != nullptr ? d->size : block_size_of(fd);
    } else if (S_ISREG(st.st_mode)) {
        // An inode number is unique only within its file system, so the file system's device is
        // kept beside it.
        out.file_dev = st.st_dev;
        out.inode = st.st_ino;
        out.size = static_cast<unsigned long long>(st.st_size);
    } else {
        close(fd);
        why = clean_text(path) + " is neither a block device nor an image file";
        return false;
    }
    close(fd);
    // Asked for the resolved path, so a device named through a link is still found to be mounted.
    // Being in use is no failure here; callers that write must look at out.mounted.
    out.mounted = in_use(out.resolved, m, d);
    return true;
}

namespace {

// " (through the link L of uid N to T, ...)" for a path reached through links; "" otherwise.
std::string links_text(const Identity& id) {
    if (id.links.empty()) return "";
    std::string out;
    for (const auto& l : id.links)
        out += std::string(out.empty() ? " (through the link " : ", the link ") +
               clean_text(l.link) + " of uid " + std::to_string(l.owner) + " to " +
               clean_text(l.target);
    return out + ", so " + clean_text(id.resolved) + ")";
}

}  // namespace

std::string identity_text(const Identity& id) {
    std::string size = capacity_text(id.size) + " (" + std::to_string(id.size) + " bytes)";
    std::string use = id.mounted.empty() ? "not mounted" : "in use: " + id.mounted;
    std::string text = clean_text(id.path) + links_text(id);
    if (!id.block)
        return text + ": image file, inode " + std::to_string(id.inode) + ", " + size + ", " + use;
    const BlockDevice& d = id.facts;
    // The kernel's node is added only when it tells something new, as for a device node made under
    // another name.
    if (!d.node.empty() && d.node != id.path && d.node != id.resolved)
        text += " (" + clean_text(d.node) + ")";
    text += ": device " + number_text(id.rdev);
    // An empty name means discovery had no entry for this number, so there is no vendor, serial or
    // USB fact to print.
    if (d.name.empty()) return text + ", unknown to the kernel's device list, " + size + ", " + use;
    std::string name = d.vendor + (d.vendor.empty() || d.model.empty() ? "" : " ") + d.model;
    if (!name.empty()) text += ", " + clean_text(name);
    if (!d.backing.empty()) text += ", loop device over " + clean_text(d.backing);
    text += ", serial " + (d.serial.empty() ? std::string("none") : clean_text(d.serial));
    text += ", " + size;
    text += d.usb ? ", USB" : d.virtual_ ? ", virtual" : "";
    text += d.removable ? ", removable" : ", not removable";
    return text + ", " + use;
}

// Empty text means the same device or image. Otherwise every difference is listed, as in "serial
// A1, now B2; size 512 bytes, now 1024 bytes". Being mounted is not compared; recheck_devices
// looks at that itself.
std::string identity_change(const Identity& planned, const Identity& now) {
    std::vector<std::string> changes;
    auto note = [&](bool differs, const std::string& what, const std::string& was,
                    const std::string& is) {
        if (differs) changes.push_back(what + " " + was + ", now " + is);
    };
    // Block devices and images are told apart by different fields, so a change of kind is reported
    // alone.
    if (planned.block != now.block)
        return planned.block ? "it is no block device now" : "it is a block device now";
    note(planned.resolved != now.resolved, "path", clean_text(planned.resolved),
         clean_text(now.resolved));
    if (planned.block) {
        note(planned.rdev != now.rdev, "device", number_text(planned.rdev), number_text(now.rdev));
        note(planned.facts.serial != now.facts.serial, "serial", or_dash(planned.facts.serial),
             or_dash(now.facts.serial));
        // The kernel numbers disks as they appear, so another stick at the same path shows here
        // even when its serial and size are alike.
        note(planned.facts.diskseq != now.facts.diskseq, "disk sequence number",
             std::to_string(planned.facts.diskseq), std::to_string(now.facts.diskseq));
        note(planned.facts.backing != now.facts.backing, "loop backing file",
             or_dash(planned.facts.backing), or_dash(now.facts.backing));
    } else {
        note(planned.file_dev != now.file_dev || planned.inode != now.inode, "inode",
             std::to_string(planned.inode), std::to_string(now.inode));
    }
    note(planned.size != now.size, "size", std::to_string(planned.size) + " bytes",
         std::to_string(now.size) + " bytes");
    std::string out;
    for (const auto& c : changes) out += (out.empty() ? "" : "; ") + c;
    return out;
}

// These are the paths a program opens by itself, and the chosen device is bound over each of them.
// The optical and USB ones depend on the platform; the first USB candidate is taken.
std::vector<std::string> fixed_paths(const std::string& program) {
    int platform = velk_systag();
    if (program == "cdrom" || program == "cdrw" || program == "dvdrw")
        return {optical_readback_device(platform)};
    if (program == "floppy") return {"/dev/rfd0135ds18", "/dev/fd0135ds18"};
    if (program == "penstick" || program == "penwriter")
        return {usb_candidates("auto", platform)[0]};
    // An unknown program has no fixed path, and namespace_for then makes no mapping for it.
    return {};
}

DeviceNamespace namespace_for(const std::vector<DeviceUse>& uses, const std::string& test) {
    DeviceNamespace ns;
    // A use without fixed paths, such as an image penstick opens directly, adds no mapping. The
    // Identity goes along so that the child can check the opened node against it.
    for (const auto& use : uses)
        if (use.test == test && !use.fixed.empty()) ns.maps.push_back({use.device, use.fixed});
    return ns;
}

}  // namespace certify
