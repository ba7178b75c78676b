// What machine this is: the platform code, the kernel version, the memory size and the
// processor counts.
#include <string.h>
#include <sys/utsname.h>

#include "util.h"

namespace {
int platform_code = -1;
struct utsname identity;
bool identity_read = false;
}  // namespace

int velk_platform_code(const char* sysname, const char* version) {
    int code = PLATFORM_UNKNOWN;
    if (strcmp(sysname, "DRELM_SV") == 0)
        code = version[0] == '5' ? PLATFORM_PELMAR5 : PLATFORM_PELMAR6;
    if (strcmp(sysname, "Korvane") == 0) code = PLATFORM_KORVANE;
    return code;
}

int velk_systag() {
    if (platform_code >= 0) return platform_code;
    struct utsname u;
    platform_code = uname(&u) == 0 ? velk_platform_code(u.sysname, u.version) : PLATFORM_UNKNOWN;
    return platform_code;
}

const char* velk_osversion() {
    if (!identity_read) {
        if (uname(&identity) != 0) memset(&identity, 0, sizeof identity);
        identity_read = true;
    }
    return identity.version;
}

// TODO(system information): the memsize / hw cpu / psrinfo readers and the Linux answers.
double velk_memsize() {
    log_error("Unable to determine memsize\n", 1);
    return 0;
}

int velk_cpucount(int* physical, int* logical) {
    *physical = 0;
    *logical = 0;
    return 0;
}
