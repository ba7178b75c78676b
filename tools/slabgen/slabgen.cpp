// The pattern image generator: writes the standard test blocks, numbered from 0 with file
// number 0, into a file or device; "cd" and "dvd" give exactly the images the burn tests write.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

[[noreturn]] void slabgen() {
    int fd = -1;  // "/dev/null" generates the blocks without writing them
    if (strcmp(opt_filename, "/dev/null") != 0) {
        // The image is the path the person named, a file or a device: a link there is followed
        // on purpose (/dev/cdrom names the drive), as any tool that writes where it is told.
        fd = open(opt_filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            printf("Unable to create %s\n", opt_filename);
            exit(1);
        }
    }
    time_t start = time(nullptr);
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
    int elapsed = static_cast<int>(time(nullptr) - start);
    if (elapsed == 0) elapsed = 1;
    float rate = static_cast<float>(static_cast<double>(opt_size) / elapsed);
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
