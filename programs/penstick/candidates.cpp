// The USB search's candidate paths, apart from the search itself: certify maps a stick over the
// first of them without linking a program's globals.
#include <string.h>

#include "finddevice.h"
#include "sysinfo.h"

namespace {

const char* const pelmar5_candidates[] = {"/dev/fd1", "/dev/fd0", nullptr};
const char* const default_candidates[] = {"/dev/dsk/c2b0t0d0p0", "/dev/dsk/c3b0t0d0p0",
                                          "/dev/dsk/c4b0t0d0p0", nullptr};
const char* configured_candidate[] = {nullptr, nullptr};

}  // namespace

const char* const* usb_candidates(const char* configured, int platform) {
    if (strcmp(configured, "auto") != 0) {
        configured_candidate[0] = configured;
        return configured_candidate;
    }
    return platform == PLATFORM_PELMAR5 ? pelmar5_candidates : default_candidates;
}
