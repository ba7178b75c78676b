// systag: tells a script which release it runs on, the kernel's version text, or the processor
// counts. One answer on standard output, exit status 0, whatever the arguments.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util.h"

// Both flags are filled in by main's argument loop before any answer is printed. The count flag is
// tested first, so "-c -v" prints the counts and no version.
int opt_c = 0;
int opt_v = 0;

[[noreturn]] void usage() {
    printf("usage: systag [-c] [v]\n");
    printf("    -c displays the count of cpus\n");
    printf("    -v displays the os version (like uname -v)\n");
    printf("    systags are OS_KORVANE7, OS_PELMAR5, and OS_PELMAR6\n");
    exit(0);
}

[[noreturn]] void systag() {
    switch (velk_systag()) {
        case PLATFORM_PELMAR5:
            printf("OS_PELMAR5\n");
            break;
        case PLATFORM_KORVANE:
            printf("OS_KORVANE7\n");
            break;
        case PLATFORM_PELMAR6:
            printf("OS_PELMAR6\n");
            break;
        // A value outside the three cases still exits with status 0, so a script has to compare
        // the printed text.
        default:
            printf("Unknown\n");
            break;
    }
    exit(0);
}

[[noreturn]] void osversion() {
    printf("%s\n", velk_osversion());
    exit(0);
}

// Returns to main, unlike the other two answers, which exit themselves.
void cpucount() {
    int physical = 0;
    int logical = 0;
    velk_cpucount(&physical, &logical);
    printf("Physical CPUs: %d\n", physical);
    // Zero means there is no logical count to show, and the line is left out.
    if (logical != 0) printf("Logical CPUs: %d\n", logical);
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-c") == 0) {
            opt_c = 1;
        } else if (strcmp(argv[i], "-v") == 0) {
            opt_v = 1;
        } else {
            // Does not return, so "-c x" prints the help and no counts.
            usage();
        }
    }
    if (opt_c) {
        cpucount();
    } else if (opt_v) {
        osversion();
    } else {
        systag();
    }
    return 0;
}
