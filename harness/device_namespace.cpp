// The private /dev of a program: the mount namespace in which certify starts a program that reads
// or writes a device, with the chosen node bound over the program's fixed path (devices.h:
// enter_device_namespace). Runs in the forked child before exec, so it reports on standard error.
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
#include "devices.h"
#include "finddevice.h"
#include "mounted.h"
#include "optical_devices.h"
#include "report.h"
#include "util.h"

namespace fs = std::filesystem;

namespace certify {

// ---- The private /dev of a program -------------------------------------------------------------
//
// Everything below runs in the forked child before exec: errors go to standard error with write
// (nothing of certify's stdio buffers is flushed twice), and every descriptor is close-on-exec.

namespace {

void child_error(const std::string& text) {
    std::string line = "certify: " + text + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

bool child_error_errno(const std::string& text) {
    child_error(text + ": " + std::strerror(errno));
    return false;
}

std::string fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// The mounts directly below /dev (pts, shm, mqueue ...): the overlay hides them, so they are
// bound again on top of it.
std::vector<std::string> mounts_below_dev() {
    auto text = read_small_file("/proc/self/mountinfo", 1 << 20);
    std::vector<std::string> points;
    if (!text) return points;
    for (const auto& line : lines_of(*text)) {
        // id parent major:minor root mount-point ...
        size_t field = 0, at = 0;
        std::string point;
        while (field < 5 && at <= line.size()) {
            size_t sp = line.find(' ', at);
            if (sp == std::string::npos) sp = line.size();
            if (field == 4) point = unescape_mount_text(line.substr(at, sp - at));
            at = sp + 1;
            field++;
        }
        if (point.rfind("/dev/", 0) == 0 && point.size() > 5 &&
            std::find(points.begin(), points.end(), point) == points.end())
            points.push_back(point);
    }
    // Only the outermost: a mount below another one comes along with it (MS_REC).
    std::vector<std::string> outer;
    for (const auto& p : points) {
        bool inner = std::any_of(points.begin(), points.end(), [&](const std::string& q) {
            return q != p && p.rfind(q + "/", 0) == 0;
        });
        if (!inner) outer.push_back(p);
    }
    return outer;
}

// The device is still the one planned: the node opened now names the same device (or the image
// the same inode). The descriptor is what gets bound, so nothing can change in between.
bool opened_as_planned(int fd, const Identity& planned) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (planned.block) return S_ISBLK(st.st_mode) && st.st_rdev == planned.rdev;
    return S_ISREG(st.st_mode) && st.st_dev == planned.file_dev && st.st_ino == planned.inode;
}

// Makes `path` below the overlaid /dev an empty file of its own: its folders made (a link or file
// in their place removed, in the private upper layer only), whatever stood there removed.
bool make_mount_point(const std::string& path) {
    fs::path p(path);
    fs::path dir = "/";
    for (auto it = std::next(p.begin()); it != p.end() && std::next(it) != p.end(); ++it) {
        dir /= *it;
        struct stat st;
        if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (lstat(dir.c_str(), &st) == 0 && unlink(dir.c_str()) != 0)
            return child_error_errno("cannot replace " + dir.string());
        if (mkdir(dir.c_str(), 0755) != 0) return child_error_errno("cannot make " + dir.string());
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            child_error(path + " is a folder; it cannot stand for a device");
            return false;
        }
        if (unlink(path.c_str()) != 0) return child_error_errno("cannot replace " + path);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return child_error_errno("cannot make " + path);
    close(fd);
    return true;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The private configuration folder, in the tmpfs that the overlay then covers: reachable only
// through the descriptor returned (-1 on failure).
int private_config_folder(const std::string& text) {
    const char* dir = "/dev/.certify-config";
    if (mkdir(dir, 0700) != 0 || mkdir("/dev/.certify-config/res", 0700) != 0) return -1;
    int fd = open("/dev/.certify-config/res/velk.config",
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    bool ok = write_all(fd, text);
    if (close(fd) != 0 || !ok) return -1;
    return open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// /dev as an overlay: the system's /dev below, a private tmpfs above; the mounts below /dev bound
// again on top. `config` is the private configuration folder, when one is asked for.
bool overlay_dev(const std::string& config_text, int& config) {
    std::vector<std::pair<std::string, int>> below;
    for (const auto& point : mounts_below_dev()) {
        int fd = open(point.c_str(), O_PATH | O_CLOEXEC);
        if (fd >= 0) below.emplace_back(point, fd);
    }
    int lower = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (lower < 0) return child_error_errno("cannot open /dev");
    if (mount("certify", "/dev", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=1m") !=
        0)
        return child_error_errno("cannot mount a private tmpfs on /dev");
    if (mkdir("/dev/.upper", 0755) != 0 || mkdir("/dev/.work", 0755) != 0)
        return child_error_errno("cannot make the overlay's folders");
    if (!config_text.empty() && (config = private_config_folder(config_text)) < 0)
        return child_error_errno("cannot write the private res/velk.config");
    std::string options = "lowerdir=" + fd_path(lower) + ",upperdir=/dev/.upper,workdir=/dev/.work";
    if (mount("certify", "/dev", "overlay", 0, options.c_str()) != 0)
        return child_error_errno("cannot mount an overlay on /dev");
    close(lower);
    for (const auto& [point, fd] : below) {
        if (mount(fd_path(fd).c_str(), point.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return child_error_errno("cannot bind " + point + " again");
        close(fd);
    }
    return true;
}

}  // namespace

bool enter_device_namespace(const DeviceNamespace& ns) {
    if (unshare(CLONE_NEWNS) != 0)
        return child_error_errno("cannot make a private mount namespace (certify needs root)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return child_error_errno("cannot make the mounts private");
    std::vector<int> sources;
    for (const auto& map : ns.maps) {
        // The resolved path holds no link (paths.h); O_NOFOLLOW refuses one put there since, and
        // the descriptor bound is the one checked.
        int fd = open(map.device.resolved.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return child_error_errno("cannot open " + clean_text(map.device.resolved));
        if (!opened_as_planned(fd, map.device)) {
            child_error(clean_text(map.device.path) +
                        " now names another device than planned; not started");
            return false;
        }
        sources.push_back(fd);
    }
    int config = -1;
    if (!overlay_dev(ns.config_text, config)) return false;
    for (size_t i = 0; i < ns.maps.size(); i++) {
        for (const auto& fixed : ns.maps[i].fixed) {
            if (!make_mount_point(fixed)) return false;
            if (mount(fd_path(sources[i]).c_str(), fixed.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return child_error_errno("cannot bind " + ns.maps[i].device.path + " at " + fixed);
        }
        close(sources[i]);
    }
    if (config >= 0 && fchdir(config) != 0)
        return child_error_errno("cannot enter the private configuration folder");
    return true;
}

}  // namespace certify
