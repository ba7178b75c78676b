// The USB flash write/verify program: finds the stick, writes the pattern of file number 0 over
// the whole device, reads it all back comparing every block, and ends with a verdict and a
// matching exit status. It runs once, reads "res/velk.config" under the test name "penstick"
// and reports on standard output only; penstick then verifies the same stick run after run.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include "driver.h"
#include "finddevice.h"

int opt_blocksize = 1024;
int opt_fileblocks = 0;
int opt_dump = 0;
char opt_filepath[1024];
int opt_filenum = 0;
int blockspermeg = 0;
char buf1[1025];
char buf2[1025];

namespace {

void print_report(const char* text) {
    fputs(text, stdout);
}

// The stick must read back whole to the size found; the first fault ends the pass.
constexpr VerifyRules verify_rules = {
    .report = VerifyReport::output,
    .short_read = ShortRead::read_error,
    .read_error = "ERROR: read error on block %d\n",
    .unit = VerifyUnit::mb,
};

#ifdef __linux__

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
// partitions, or, for an image file, a loop device (or a partition of one) over that file.
bool source_lies_on(const char* source, const struct stat& target) {
    struct stat st;
    if (stat(source, &st) != 0) return false;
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

#endif

// Writing over a mounted file system destroys data in use (and the file system then writes
// over the pattern): refuse, with the mount named, before anything is written. 1 when refused.
int refuse_mounted_device() {
#ifdef __linux__
    struct stat target;
    if (stat(opt_filepath, &target) != 0) return 0;  // nothing there to be mounted
    FILE* mounts = fopen("/proc/self/mounts", "re");
    if (mounts == nullptr) {
        int err = errno;
        printf("ERROR: Unable to read /proc/self/mounts, not writing %s\n", opt_filepath);
        print_reason(err);
        return 1;
    }
    char* line = nullptr;
    size_t room = 0;
    int refused = 0;
    while (!refused && getline(&line, &room, mounts) > 0) {
        char* save = nullptr;
        char* source = strtok_r(line, " \n", &save);
        char* where = strtok_r(nullptr, " \n", &save);
        if (source == nullptr || where == nullptr) continue;
        unescape_mount_field(source);
        unescape_mount_field(where);
        if (source_lies_on(source, target)) {
            printf("ERROR: %s is in use: %s is mounted on %s\n", opt_filepath, source, where);
            refused = 1;
        }
    }
    free(line);
    fclose(mounts);
    return refused;
#else
    return 0;
#endif
}

}  // namespace

// The write pass: every block of the device, one write each. Any failure ends the program with
// status 1; 0 otherwise.
int makefile() {
    printf("Burning Flash Memory Device: %s\n", opt_filepath);
    int fd = creat(opt_filepath, 0666);
    if (fd < 0) {
        int err = errno;
        printf("Unable to create %s\n", opt_filepath);
        print_reason(err);
        exit(1);
    }
    time_t start = time(nullptr);
    int blocks = 0;
    ssize_t written = opt_blocksize;
    int err = 0;
    PercentProgress progress(opt_fileblocks);
    while (blocks < opt_fileblocks) {
        makeblock(buf1, opt_filenum, blocks, opt_blocksize);
        written = write(fd, buf1, opt_blocksize);
        if (written != opt_blocksize) {
            err = errno;
            break;
        }
        blocks++;
        progress.show(blocks);
    }
    close(fd);
    if (blocks != opt_fileblocks) {
        printf("ERROR: write error on block %d\n", blocks);
        print_write_reason(written, opt_blocksize, err);
        exit(1);
    }
    int elapsed = elapsed_since(start);
    printf("%d blocks written, %d seconds, %4.2f Mb/sec\n", blocks, elapsed,
           velk_rate(blocks, blockspermeg, elapsed));
    return 0;
}

// The read-back pass: 0 when every block of the device read back as written; 1 at the first
// mismatch, and 1 when a read fails or ends before the size found (a stick that cannot be read
// back whole is not verified). The pass first pushes what the write pass left with the system to
// the stick: a write that never reached it is an error here.
int sumfile() {
    printf("Summing Flash Memory Device %s\n", opt_filepath);
    int fd = open(opt_filepath, O_RDONLY);
    if (fd < 0) {
        int err = errno;
        printf("Unable to open %s\n", opt_filepath);
        print_reason(err);
        exit(1);
    }
    return verify_pass({.fd = fd,
                        .blocks = opt_fileblocks,
                        .blocksize = opt_blocksize,
                        .filenum = opt_filenum,
                        .expected = buf1,
                        .data = buf2,
                        .dump = opt_dump},
                       verify_rules);
}

int do_penwriter() {
    blockspermeg = 1048576 / opt_blocksize;
    opt_dump = 1;
    finddevice_report = print_report;
    if (finddevice() != 0) {
        printf("ERROR: No valid USB devices found\n");
        exit(1);
    }
    if (refuse_mounted_device()) exit(1);
    makefile();
    if (sumfile() != 0) {
        printf("Format complete with errors\n");
        return 1;
    }
    printf("Format complete\n");
    return 0;
}

int main(int argc, char** argv) {
    single_pass_main(argc, argv, {.name = "penstick", .body = do_penwriter});
}
