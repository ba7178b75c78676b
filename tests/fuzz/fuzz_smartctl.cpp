// The smartctl JSON reader on any bytes and any exit status: it never throws or crashes, a
// report without data always says why, and a health comparison of any two reports words each
// finding with the disk's name.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "evidence/findings.h"
#include "evidence/smart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int status = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // A second document after a NUL byte: the same disk after the run.
    size_t nul = text.find('\0');
    std::string_view first = text.substr(0, nul);
    std::string_view second = nul == std::string_view::npos ? text : text.substr(nul + 1);
    certify::SmartReport before = certify::parse_smartctl_json(first, status);
    certify::SmartReport after = certify::parse_smartctl_json(second, status);
    for (const auto* r : {&before, &after}) {
        if (!r->available && r->reason.empty()) abort();
        if (r->available && !r->reason.empty()) abort();
        if (certify::smart_text(*r).empty()) abort();
    }
    certify::DiskHealth h{"sdz", "/dev/sdz", {"disk"}, before, after};
    for (const auto& f : h.failures())
        if (!f.starts_with("sdz: ")) abort();
    for (const auto& w : h.warnings())
        if (!w.starts_with("sdz: ")) abort();
    return 0;
}
