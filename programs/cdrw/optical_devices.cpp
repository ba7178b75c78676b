// The optical drive's fixed paths and the burner's device option on each release.
#include "optical_devices.h"

#include <stdio.h>
#include <string.h>

#include "util.h"

const char* optical_readback_device(int platform) {
    return platform == PLATFORM_KORVANE ? "/dev/cdrom/cdrom1" : "/dev/cd0";
}

int cdrecord_device_option(const char* cddevice, int platform, char* out, size_t size) {
    if (size > 0) out[0] = '\0';
    if (strcmp(cddevice, "auto") == 0) {
        if (platform != PLATFORM_PELMAR6) return 0;
        snprintf(out, size, "-dev=1,0,0");
        return 1;
    }
    snprintf(out, size, "-dev=%s", cddevice);
    return 1;
}
