// The configuration reader on any bytes: the input is written as "config" into a private folder
// and read with parse_config. Beside the no-crash check, the values it takes are compared with a
// plain model of the reader (pieces of at most 1023 bytes, the text of a piece ending at its first
// NUL, one trailing newline removed, every key tried at the start of the piece, text values cut
// to their fields, the error maximum a decimal 0 ... 2^31-1 between blanks or a refusal), so long
// lines, CR LF, NUL bytes, overlong values and bad numbers are all held to the rules, and so is
// the refusal's first words.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "util.h"

namespace {

char folder[] = "/tmp/velk-fuzz-config.XXXXXX";
std::string config_path, log_path, status_path;

unsigned no_sleep(unsigned) {
    return 0;
}

struct Expected {
    int runtime = 0;
    const char* runtime_str = "";
    int errormax = 0, cdpattern = 0, gentle = 0, enabled = 0;
    bool test_line = false;
    bool bad_errormax = false;
    std::string netmachine, ftpuser, ftppass, binpath, cddevice, usbdevice;
};

bool starts(const std::string& line, const char* key, std::string& rest) {
    size_t n = strlen(key);
    if (line.compare(0, n, key) != 0) return false;
    rest = line.substr(n);
    return true;
}

// The error maximum: digits between optional spaces and tabs, at most 2^31-1.
bool count_of(const std::string& v, int& out) {
    size_t i = v.find_first_not_of(" \t");
    if (i == std::string::npos) return false;
    size_t j = v.find_first_not_of("0123456789", i);
    if (j == i) return false;
    if (j != std::string::npos && v.find_first_not_of(" \t", j) != std::string::npos) return false;
    std::string digits = v.substr(i, j == std::string::npos ? std::string::npos : j - i);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (digits.size() > 10 || (digits.size() == 10 && digits > "2147483647")) return false;
    out = std::stoi(digits);
    return true;
}

Expected model(const uint8_t* data, size_t size) {
    Expected e;
    size_t pos = 0;
    while (pos < size) {
        // One read: up to and with a newline, at most 1023 bytes.
        size_t end = pos;
        while (end < size && end - pos < 1023) {
            if (data[end++] == '\n') break;
        }
        std::string piece(reinterpret_cast<const char*>(data + pos), end - pos);
        pos = end;
        std::string line = piece.substr(0, piece.find('\0'));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::string v;
        if (starts(line, "config:runtime:", v)) {
            for (const RuntimeRow& row : runtime_table) {
                if (v == row.label) {
                    e.runtime = row.seconds;
                    e.runtime_str = row.label;
                }
            }
        }
        if (starts(line, "config:netmachine:", v)) e.netmachine = v.substr(0, 127);
        if (starts(line, "config:ftpuser:", v)) e.ftpuser = v.substr(0, 127);
        if (starts(line, "config:ftppass:", v)) e.ftppass = v.substr(0, 127);
        if (starts(line, "config:binpath:", v)) e.binpath = v.substr(0, 255);
        if (starts(line, "config:errormax:", v) && !count_of(v, e.errormax)) e.bad_errormax = true;
        if (starts(line, "config:cddevice:", v)) e.cddevice = v.substr(0, 127);
        if (starts(line, "config:cdpattern:", v)) e.cdpattern = atoi(v.c_str());
        if (starts(line, "config:usbdevice:", v)) e.usbdevice = v.substr(0, 127);
        if (starts(line, "test:disk:", v)) {
            e.test_line = true;
            std::string rest;
            if (starts(v, "Enabled:", rest)) {
                e.enabled = 1;
                v = rest;
            }
            if (starts(v, "Disabled:", rest)) {
                e.enabled = 0;
                v = rest;
            }
            if (v == "Gentle") e.gentle = 1;
            if (v == "Hard") e.gentle = 0;
        }
    }
    return e;
}

template <size_t N>
void check_field(const char (&field)[N], const std::string& expected, const char* what) {
    if (strnlen(field, N) == N) {
        fprintf(stderr, "%s is not terminated inside its field\n", what);
        abort();
    }
    if (expected != field) {
        fprintf(stderr, "%s: read \"%s\", expected \"%s\"\n", what, field, expected.c_str());
        abort();
    }
}

void check_int(int got, int expected, const char* what) {
    if (got != expected) {
        fprintf(stderr, "%s: read %d, expected %d\n", what, got, expected);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (mkdtemp(folder) == nullptr) abort();
    config_path = std::string(folder) + "/config";
    log_path = std::string(folder) + "/disk.log";
    status_path = std::string(folder) + "/disk.status";
    velk_sleep = no_sleep;
    atexit([] {
        unlink(config_path.c_str());
        unlink(log_path.c_str());
        unlink(status_path.c_str());
        rmdir(folder);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen(config_path.c_str(), "wb");
    if (f == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, f) != size) abort();
    fclose(f);

    velk_reset_state();
    int result = parse_config("disk", folder);
    Expected e = model(data, size);

    check_int(result, e.test_line && e.runtime != 0 && !e.bad_errormax ? 1 : 0, "result");
    std::string refusal = config_refusal();
    std::string first = e.bad_errormax ? "Bad value for config:errormax: in " + config_path + ": "
                        : result == 0  ? "Bad data in " + config_path + ": "
                                       : "";
    if (refusal.compare(0, first.size(), first) != 0 || refusal.empty() != first.empty()) {
        fprintf(stderr, "refusal \"%s\", expected it to start \"%s\"\n", refusal.c_str(),
                first.c_str());
        abort();
    }
    check_int(config_runtime, e.runtime, "config_runtime");
    if (strcmp(config_runtime_str, e.runtime_str) != 0) abort();
    check_int(config_errormax, e.errormax, "config_errormax");
    check_int(config_cdpattern, e.cdpattern, "config_cdpattern");
    check_int(config_gentle, e.gentle, "config_gentle");
    check_int(config_enabled, e.enabled, "config_enabled");
    check_field(config_netmachine, e.netmachine, "config_netmachine");
    check_field(config_ftpuser, e.ftpuser, "config_ftpuser");
    check_field(config_ftppass, e.ftppass, "config_ftppass");
    check_field(config_binpath, e.binpath, "config_binpath");
    check_field(config_cddevice, e.cddevice, "config_cddevice");
    check_field(config_usbdevice, e.usbdevice, "config_usbdevice");

    // The log gets one line per refused file; keep the folder small over millions of runs.
    velk_reset_state();
    unlink(log_path.c_str());
    return 0;
}
