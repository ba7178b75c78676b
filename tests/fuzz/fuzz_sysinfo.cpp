// The readers of the releases' command output ("memsize", "hw cpu", "psrinfo") and of the kernel's
// memory and processor texts, on any text: a memory size is a finite count of bytes, processor
// counts are never negative, and a CPU list marks only processors below its limit.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The commands' output is text: it ends at its first NUL byte.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    const char* t = text.c_str();
    velk_reset_state();

    double mem = velk_parse_memsize(t);
    if (!isfinite(mem) || mem < 0) abort();
    double meminfo = velk_parse_meminfo(t);
    if (!isfinite(meminfo) || meminfo < 0) abort();

    int physical = 0, logical = 0;
    velk_parse_hwcpu(t, &physical, &logical);
    if (physical < 0 || logical < 0) abort();
    // One "Logical CPU: 2" per line at most, and lines of at most 1023 characters.
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (static_cast<size_t>(logical) > lines + text.size() / 1023) abort();

    int processors = velk_parse_psrinfo(t);
    if (processors < 0 || static_cast<size_t>(processors) > lines + text.size() / 1023) abort();

    unsigned char marks[64 + 8];
    memset(marks, 0x5A, sizeof marks);
    int count = velk_parse_cpulist(t, marks, 64);
    if (count < -1 || count > 64) abort();
    int marked = 0;
    for (int i = 0; i < 64; i++) {
        if (marks[i] > 1) abort();
        marked += marks[i];
    }
    for (int i = 64; i < 72; i++) {
        if (marks[i] != 0x5A) abort();  // nothing written past the limit
    }
    if (count >= 0 && count != marked) abort();
    return 0;
}
