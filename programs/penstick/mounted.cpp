// The mount table read against a device or an image file.
#include "mounted.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/sysmacros.h>

namespace {

// Reads a one-line file (sysfs), without its newline.
bool read_line_file(const char* path, char* out, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0) return false;
    out[n] = '\0';
    out[strcspn(out, "\n")] = '\0';
    return true;
}

// The disk that holds partition `dev`, or dev itself when it is no partition.
dev_t whole_disk_of(dev_t dev) {
    char path[128];
    snprintf(path, sizeof path, "/sys/dev/block/%u:%u/partition", major(dev), minor(dev));
    if (access(path, F_OK) != 0) return dev;
    snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../dev", major(dev), minor(dev));
    char text[64];
    unsigned maj = 0, min = 0;
    if (!read_line_file(path, text, sizeof text) || sscanf(text, "%u:%u", &maj, &min) != 2) {
        return dev;
    }
    return makedev(maj, min);
}

// Whether block device `dev` is a loop device reading its data from the file `target`.
bool loop_backed_by(dev_t dev, const struct stat& target) {
    char path[128];
    snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/backing_file", major(dev), minor(dev));
    char backing[1024];
    if (!read_line_file(path, backing, sizeof backing)) return false;
    struct stat st;
    return stat(backing, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
}

// The mount table writes a space, tab, newline or backslash in a field as \ and three octal
// digits.
void unescape_mount_field(char* s) {
    char* out = s;
    for (const char* in = s; *in != '\0'; in++) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' &&
            in[3] >= '0' && in[3] <= '7') {
            *out++ = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 3;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
}

// Whether the mounted source lies on the device to be written: it is that device or one of its
// partitions, or, for an image file, a loop device (or a partition of one) over that file. A
// source that is no absolute path ("proc", "udev") names no file.
bool source_lies_on(const char* source, const struct stat& target) {
    struct stat st;
    if (source[0] != '/' || stat(source, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        return S_ISREG(target.st_mode) && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
    }
    if (!S_ISBLK(st.st_mode)) return false;
    dev_t whole = whole_disk_of(st.st_rdev);
    if (S_ISBLK(target.st_mode)) return st.st_rdev == target.st_rdev || whole == target.st_rdev;
    if (S_ISREG(target.st_mode)) {
        return loop_backed_by(st.st_rdev, target) || loop_backed_by(whole, target);
    }
    return false;
}

}  // namespace

int mounted_on(const char* path, char* source, size_t source_size, char* where, size_t where_size) {
    struct stat target;
    if (stat(path, &target) != 0) return 0;  // nothing there to be mounted
    FILE* mounts = fopen("/proc/self/mounts", "re");
    if (mounts == nullptr) return -1;
    char* line = nullptr;
    size_t room = 0;
    int found = 0;
    while (!found && getline(&line, &room, mounts) > 0) {
        char* save = nullptr;
        char* from = strtok_r(line, " \n", &save);
        char* on = strtok_r(nullptr, " \n", &save);
        if (from == nullptr || on == nullptr) continue;
        unescape_mount_field(from);
        unescape_mount_field(on);
        if (source_lies_on(from, target)) {
            snprintf(source, source_size, "%s", from);
            snprintf(where, where_size, "%s", on);
            found = 1;
        }
    }
    free(line);
    fclose(mounts);
    return found;
}

#else

int mounted_on(const char*, char*, size_t, char*, size_t) {
    return 0;
}

#endif
