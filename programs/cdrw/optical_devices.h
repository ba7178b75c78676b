// The optical drive's fixed paths and the burner's device option on each release.
#pragma once

#include <stddef.h>

// The device the discs are read back through: "/dev/cdrom/cdrom1" on Korvane, "/dev/cd0" on
// every other platform code.
const char* optical_readback_device(int platform);

// The burner's device option for the configured value: "auto" names the drive by the release
// ("-dev=1,0,0" on PELMAR6, no option elsewhere); any other value, an empty one included, is
// passed as "-dev=" and the value. Returns 1 with the option in `out` (cut to `size`), 0 when
// there is none. The option is handed to the burner as one argument, never through a shell.
int cdrecord_device_option(const char* cddevice, int platform, char* out, size_t size);
