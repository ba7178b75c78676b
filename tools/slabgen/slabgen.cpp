// The pattern image generator: writes the standard test blocks, numbered from 0 with file
// number 0, into a file or device; "cd" and "dvd" give exactly the images the burn tests write.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "util.h"

const char* opt_filename = nullptr;
int opt_size = 0;  // units of 1000 blocks of 1024 bytes
char buf[1026];

[[noreturn]] void usage() {
    printf("Usage: slabgen imgfile mb\n");
    printf("mb can be cd (for 649 Mb) or dvd (4500 Mb)\n");
    exit(1);
}

// Opens the image for writing: a new file, or a device (a link to one too: /dev/cdrom names the
// drive), or an existing file of the running user's with no other name. Run as root in a folder
// others may write to (/tmp), a planted link or hard link to a file of the system's is refused
// before a byte is written. -1 after "Unable to create %s" and why.
static int open_image(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) {
        if (fd < 0) {
            int err = errno;
            printf("Unable to create %s\n", path);
            print_reason(err);
        }
        return fd;
    }
    // Something is there already: opened without creating anything, and looked at before any
    // write (without O_TRUNC, opening changes nothing).
    fd = open(path, O_WRONLY | O_CLOEXEC);
    struct stat st;
    const char* refusal = nullptr;
    if (fd < 0) {
        int err = errno;
        printf("Unable to create %s\n", path);
        print_reason(err);
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        refusal = "it cannot be examined";
    } else if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
        return fd;
    } else if (!S_ISREG(st.st_mode)) {
        refusal = "it is neither a file nor a device";
    } else if (st.st_uid != geteuid()) {
        refusal = "the file there belongs to another user";
    } else if (st.st_nlink != 1 || (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))) {
        refusal = "the file there has another name too (a link)";
    }
    if (refusal == nullptr) return fd;
    close(fd);
    printf("Unable to create %s\n", path);
    printf("reason: %s\n", refusal);
    return -1;
}

[[noreturn]] void slabgen() {
    int fd = -1;  // "/dev/null" generates the blocks without writing them
    if (strcmp(opt_filename, "/dev/null") != 0) {
        fd = open_image(opt_filename);
        if (fd < 0) exit(1);
    }
    PassClock clock = PassClock::now();
    // The block number is kept in 64 bits so a size past the 32-bit block range still counts
    // its blocks; makeblock prints only the low seven digits anyway.
    long long blocks = static_cast<long long>(opt_size) * 1000;
    for (long long block = 0; block < blocks; block++) {
        makeblock(buf, 0, static_cast<int>(block), 1024);
        if (fd >= 0 && write(fd, buf, 1024) != 1024) {
            printf("write error on block %d\n", static_cast<int>(block));
            exit(1);
        }
    }
    if (fd >= 0) close(fd);
    sync();
    int elapsed = clock.seconds();
    if (elapsed == 0) elapsed = 1;
    // The whole seconds as printed; the rate from the monotonic time to the microsecond (an image
    // of no blocks took no time to speak of: its figure stays the size over the seconds shown).
    const double exact = clock.exact();
    const double seconds = opt_size > 0 && exact > 0 ? exact : elapsed;
    float rate = static_cast<float>(static_cast<double>(opt_size) / seconds);
    printf("%d secs, %d mb, %5.2f mb/sec\n", elapsed, opt_size, rate);
    exit(0);
}

int main(int argc, char** argv) {
    if (argc != 3) usage();
    opt_filename = argv[1];
    if (strcmp(argv[2], "cd") == 0) {
        opt_size = 649;
    } else if (strcmp(argv[2], "dvd") == 0) {
        opt_size = 4500;
    } else {
        opt_size = atoi(argv[2]);
    }
    printf("Making image size %d mb\n", opt_size);
    slabgen();
}
