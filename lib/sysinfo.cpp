// What machine this is: the platform code, the kernel version, the memory size and the
// processor counts.
//
// On the three releases the memory size and the processor counts come from the release's own
// commands ("memsize", "hw cpu", "psrinfo"), whose printed output is read here. Linux has none
// of those commands: there the answers come from the kernel itself (/proc/meminfo and the CPU
// topology under /sys/devices/system/cpu). Every reader of printed text is a function fed with
// that text, so the tests give it the documented outputs.
#include "sysinfo.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "log.h"
#include "state.h"

using velk_internal::line_buffer;

namespace {

int platform_code = -1;
struct utsname identity;
bool identity_read = false;
double memsize_value = 0;
bool memsize_known = false;

// A number by the rules of atoi (leading white space, optional sign, digits up to the first
// other character, no digits give 0), held to the range of an int instead of overflowing.
int int_of(const char* text) {
    errno = 0;
    long v = strtol(text, nullptr, 10);
    if (v > 2147483647L) return 2147483647;
    if (v < -2147483647L - 1) return -2147483647 - 1;
    return static_cast<int>(v);
}

// A decimal number by the rules of atof; no digits give 0. Only the characters of a decimal
// number are looked at, so "0x10" is 0 and "inf" or "nan" give 0, and a value too large for a
// double is 0 too: the memory size is a count of bytes, never an infinity.
double decimal_of(const char* text) {
    char number[64];
    size_t n = 0;
    while (text[0] == ' ' || text[0] == '\t') text++;
    while (n + 1 < sizeof number && text[n] != '\0' &&
           strchr("0123456789.eE+-", text[n]) != nullptr) {
        number[n] = text[n];
        n++;
    }
    number[n] = '\0';
    double v = strtod(number, nullptr);
    return isfinite(v) ? v : 0;
}

void cut_at_newline(char* line) {
    if (char* nl = strchr(line, '\n')) *nl = '\0';
}

// The first line of memsize's output: leading spaces skipped, cut at the next space, read as a
// decimal number; a negative value is 0.
double memsize_from(FILE* out) {
    line_buffer[0] = '\0';
    if (out != nullptr && fgets(line_buffer, sizeof line_buffer, out) == nullptr)
        line_buffer[0] = '\0';
    cut_at_newline(line_buffer);
    char* p = line_buffer;
    while (*p == ' ') p++;
    if (char* space = strchr(p, ' ')) *space = '\0';
    double v = decimal_of(p);
    return v > 0 ? v : 0;
}

// One line of "hw cpu": true when the line ends the reading ("There is one CPU on this system").
bool hwcpu_line(char* line, int* physical, int* logical) {
    cut_at_newline(line);
    if (strstr(line, "There is one CPU on this system") != nullptr) {
        *physical = 1;
        return true;
    }
    if (const char* p = strstr(line, "Physical CPU:")) {
        p += 13;
        while (*p == ' ') p++;
        int n = int_of(p);
        if (n > *physical) *physical = n;
    }
    if (const char* p = strstr(line, "Logical CPU:")) {
        p += 12;
        while (*p == ' ') p++;
        if (int_of(p) == 2) ++*logical;
    }
    return false;
}

void hwcpu_from(FILE* out, int* physical, int* logical) {
    while (fgets(line_buffer, sizeof line_buffer, out) != nullptr) {
        if (hwcpu_line(line_buffer, physical, logical)) break;
    }
}

// psrinfo prints one line per processor; every read counts one.
int psrinfo_from(FILE* out) {
    int count = 0;
    while (fgets(line_buffer, sizeof line_buffer, out) != nullptr) count++;
    return count;
}

// The text as a stream, so that the parsers read it exactly as they read a command's output.
// Null for empty text (there is nothing to read).
FILE* text_stream(const char* text) {
    if (text == nullptr || text[0] == '\0') return nullptr;
    return fmemopen(const_cast<char*>(text), strlen(text), "r");
}

// The commands of the releases, run through the shell; none of them takes outside input.
[[maybe_unused]] double command_memsize() {
    FILE* out = popen("memsize", "r");
    double v = memsize_from(out);
    if (out != nullptr) pclose(out);
    return v;
}

void command_hwcpu(int* physical, int* logical) {
    FILE* out = popen("hw cpu", "r");
    if (out == nullptr) return;
    hwcpu_from(out, physical, logical);
    pclose(out);
}

int command_psrinfo() {
    FILE* out = popen("psrinfo", "r");
    if (out == nullptr) return 0;
    int count = psrinfo_from(out);
    pclose(out);
    return count;
}

// A small kernel file read whole into buf (cut to its size); false when it cannot be read.
bool read_small_file(const char* path, char* buf, size_t size) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) return false;
    size_t n = fread(buf, 1, size - 1, f);
    buf[n] = '\0';
    fclose(f);
    return true;
}

constexpr int MAX_CPUS = 8192;  // the largest CPU number the kernel can be built for

}  // namespace

int velk_platform_code(const char* sysname, const char* version) {
    int code = PLATFORM_UNKNOWN;
    if (strcmp(sysname, "DRELM_SV") == 0)
        code = version[0] == '5' ? PLATFORM_PELMAR5 : PLATFORM_PELMAR6;
    if (strcmp(sysname, "Korvane") == 0) code = PLATFORM_KORVANE;
    return code;
}

double velk_parse_memsize(const char* output) {
    FILE* in = text_stream(output);
    double v = memsize_from(in);
    if (in != nullptr) fclose(in);
    return v;
}

void velk_parse_hwcpu(const char* output, int* physical, int* logical) {
    *physical = 0;
    *logical = 0;
    FILE* in = text_stream(output);
    if (in == nullptr) return;
    hwcpu_from(in, physical, logical);
    fclose(in);
}

int velk_parse_psrinfo(const char* output) {
    FILE* in = text_stream(output);
    if (in == nullptr) return 0;
    int count = psrinfo_from(in);
    fclose(in);
    return count;
}

double velk_parse_meminfo(const char* text) {
    for (const char* line = text; line != nullptr && *line != '\0';) {
        if (strncmp(line, "MemTotal:", 9) == 0) {
            const char* p = line + 9;
            while (*p == ' ' || *p == '\t') p++;
            if (*p < '0' || *p > '9') return 0;
            char* end = nullptr;
            errno = 0;
            unsigned long long v = strtoull(p, &end, 10);
            if (errno == ERANGE) return 0;
            while (*end == ' ' || *end == '\t') end++;
            double bytes = static_cast<double>(v);
            return strncmp(end, "kB", 2) == 0 ? bytes * 1024 : bytes;
        }
        line = strchr(line, '\n');
        if (line != nullptr) line++;
    }
    return 0;
}

int velk_parse_cpulist(const char* text, unsigned char* marks, int max) {
    for (int i = 0; i < max; i++) marks[i] = 0;
    int count = 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t') p++;
    while (*p != '\0' && *p != '\n') {
        if (*p < '0' || *p > '9') return -1;
        char* end = nullptr;
        long first = strtol(p, &end, 10);
        long last = first;
        p = end;
        if (*p == '-') {
            p++;
            if (*p < '0' || *p > '9') return -1;
            last = strtol(p, &end, 10);
            p = end;
        }
        if (last < first) return -1;
        for (long c = first; c <= last && c < max; c++) {
            if (!marks[c]) count++;
            marks[c] = 1;
        }
        if (*p == ',') {
            p++;
        } else if (*p != '\0' && *p != '\n') {
            return -1;
        }
    }
    return count;
}

void velk_kernel_cpucount(const char* cpu_dir, int* physical, int* logical) {
    *physical = 0;
    *logical = 0;
    static unsigned char online[MAX_CPUS];
    static unsigned char siblings[MAX_CPUS];
    char path[1024];
    char text[4096];
    snprintf(path, sizeof path, "%s/online", cpu_dir);
    if (!read_small_file(path, text, sizeof text) ||
        velk_parse_cpulist(text, online, MAX_CPUS) <= 0) {
        // No topology to read: every processor the kernel reports counts as a core.
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        *physical = n > 0 ? static_cast<int>(n < 2147483647L ? n : 2147483647L) : 0;
        return;
    }
    // A processor is a core of its own when it is the lowest online processor among its
    // hardware-thread siblings; every other online processor is an extra hardware thread.
    for (int c = 0; c < MAX_CPUS; c++) {
        if (!online[c]) continue;
        int first_sibling = c;
        snprintf(path, sizeof path, "%s/cpu%d/topology/thread_siblings_list", cpu_dir, c);
        if (read_small_file(path, text, sizeof text) &&
            velk_parse_cpulist(text, siblings, MAX_CPUS) > 0) {
            for (int s = 0; s < MAX_CPUS; s++) {
                if (siblings[s] && online[s]) {
                    first_sibling = s;
                    break;
                }
            }
        }
        if (first_sibling == c) {
            ++*physical;
        } else {
            ++*logical;
        }
    }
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

double velk_memsize() {
    if (!memsize_known) {
#ifdef __linux__
        char text[8192];
        memsize_value =
            read_small_file("/proc/meminfo", text, sizeof text) ? velk_parse_meminfo(text) : 0;
#else
        memsize_value = command_memsize();
#endif
        memsize_known = true;
    }
    if (memsize_value <= 0) log_error("Unable to determine memsize\n", 1);
    return memsize_value;
}

int velk_cpucount(int* physical, int* logical) {
    *physical = 0;
    *logical = 0;
    switch (velk_systag()) {
        case PLATFORM_PELMAR5:
            command_hwcpu(physical, logical);
            break;
        case PLATFORM_KORVANE:
        case PLATFORM_PELMAR6:
            *physical = command_psrinfo();
            break;
        default:
#ifdef __linux__
            velk_kernel_cpucount("/sys/devices/system/cpu", physical, logical);
#endif
            break;
    }
    return 0;
}
