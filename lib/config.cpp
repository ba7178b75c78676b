// The configuration reader: one flat text file of "key:value" lines, read once at start.
//
// The file is taken only when it can be trusted (a regular file of the running user's or root's,
// reached without a link, writable by nobody else), and a refusal always says which file and why:
// the log gets it as the configuration error, the single-pass programs print config_refusal.
#include "config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "log.h"
#include "signals.h"
#include "state.h"

int config_runtime = 0;
const char* config_runtime_str = "";
int config_errormax = 0;
int config_gentle = 0;
int config_enabled = 0;
int config_cdpattern = 0;
int config_latencylimit = 30;
int config_iosize = 0;
int config_direct = 0;
char config_netmachine[128];
char config_ftpuser[128];
char config_ftppass[128];
char config_binpath[256];
char config_cddevice[128];
char config_usbdevice[128];

const RuntimeRow runtime_table[16] = {
    {"1 min", 60},     {"5 min", 300},    {"15 min", 900},    {"30 min", 1800},
    {"1 hr", 3600},    {"2 hr", 7200},    {"4 hr", 14400},    {"8 hr", 28800},
    {"16 hr", 57600},  {"24 hr", 86400},  {"36 hr", 129600},  {"48 hr", 172800},
    {"72 hr", 259200}, {"96 hr", 345600}, {"120 hr", 432000}, {"Indefinite", 3600000},
};

const ConfigKey config_keys[12] = {
    {"config:runtime:", ConfigKey::Runtime, nullptr, 0, nullptr},
    {"config:errormax:", ConfigKey::Count, nullptr, 0, &config_errormax,
     "config:errormax: takes a whole number from 0 to 2147483647 (0: no maximum)\n"},
    {"config:netmachine:", ConfigKey::Text, config_netmachine, sizeof config_netmachine, nullptr},
    {"config:ftpuser:", ConfigKey::Text, config_ftpuser, sizeof config_ftpuser, nullptr},
    {"config:ftppass:", ConfigKey::Text, config_ftppass, sizeof config_ftppass, nullptr},
    {"config:binpath:", ConfigKey::Text, config_binpath, sizeof config_binpath, nullptr},
    {"config:cdpattern:", ConfigKey::Number, nullptr, 0, &config_cdpattern},
    {"config:cddevice:", ConfigKey::Text, config_cddevice, sizeof config_cddevice, nullptr},
    {"config:usbdevice:", ConfigKey::Text, config_usbdevice, sizeof config_usbdevice, nullptr},
    {"config:latencylimit:", ConfigKey::Count, nullptr, 0, &config_latencylimit,
     "config:latencylimit: takes a whole number of seconds from 0 to 2147483647 (0: no "
     "limit)\n"},
    {"config:iosize:", ConfigKey::Count, nullptr, 0, &config_iosize,
     "config:iosize: takes a whole number of bytes from 0 to 2147483647 (0: one block per "
     "call)\n"},
    {"config:direct:", ConfigKey::Count, nullptr, 0, &config_direct,
     "config:direct: takes 0 (through the system's cache) or 1 (direct I/O)\n"},
};

const ConfigKey* config_key(const char* key) {
    for (const ConfigKey& k : config_keys) {
        if (strcmp(k.key, key) == 0) return &k;
    }
    return nullptr;
}

int runtime_seconds_of(const char* label) {
    for (const RuntimeRow& row : runtime_table) {
        if (strcmp(label, row.label) == 0) return row.seconds;
    }
    return -1;
}

namespace velk_internal {
RunState run;
char line_buffer[1024];
}  // namespace velk_internal

using velk_internal::line_buffer;
using velk_internal::run;

namespace {

char refusal[8192];  // why parse_config last refused the configuration, one line

// Text behind `key` when the line starts with it, else null.
const char* value_of(const char* line, const char* key) {
    size_t n = strlen(key);
    return strncmp(line, key, n) == 0 ? line + n : nullptr;
}

// A value longer than its field is cut to the field.
void store_text(char* field, size_t size, const char* value) {
    size_t len = strnlen(value, size - 1);
    memcpy(field, value, len);
    field[len] = '\0';
}

bool store_runtime(const char* value) {
    for (const RuntimeRow& row : runtime_table) {
        if (strcmp(value, row.label) == 0) {
            config_runtime = row.seconds;
            config_runtime_str = row.label;
            return true;
        }
    }
    return false;
}

// A value as a message shows it: in quotes, control characters and quotes escaped (a carriage
// return from a file edited elsewhere shows as \r), cut after 60 characters. `out` holds 256.
void show_value(const char* value, char* out, size_t size) {
    size_t n = 0;
    auto put = [&](const char* text) {
        size_t len = strlen(text);
        if (n + len + 1 > size) return false;
        memcpy(out + n, text, len + 1);
        n += len;
        return true;
    };
    put("\"");
    int shown = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; p++) {
        if (++shown > 60) {
            put("...");
            break;
        }
        char one[8];
        if (*p == '"' || *p == '\\') {
            snprintf(one, sizeof one, "\\%c", *p);
        } else if (*p == '\r') {
            snprintf(one, sizeof one, "\\r");
        } else if (*p == '\t') {
            snprintf(one, sizeof one, "\\t");
        } else if (*p < 0x20 || *p >= 0x7f) {
            snprintf(one, sizeof one, "\\x%02X", *p);
        } else {
            snprintf(one, sizeof one, "%c", *p);
        }
        if (!put(one)) break;
    }
    put("\"");
}

// What reading the file found wrong besides the keys it took: the first bad error maximum, and
// what became of the run time and the test line.
struct Findings {
    int line = 1;  // number of the line being read
    bool test_line = false;
    // The first count key with a bad value (config:errormax:, config:latencylimit:).
    const char* bad_count_key = nullptr;
    int bad_errormax_line = 0;
    char bad_errormax[256] = "";
    int runtime_lines = 0;
    int bad_runtime_line = 0;  // the last run-time line that named no label
    char bad_runtime[256] = "";
};

// One line (newline removed) against every key; at most one matches.
void read_setting(const char* line, Findings& found) {
    for (const ConfigKey& k : config_keys) {
        const char* v = value_of(line, k.key);
        if (v == nullptr) continue;
        switch (k.kind) {
            case ConfigKey::Runtime:
                found.runtime_lines++;
                if (!store_runtime(v)) {
                    found.bad_runtime_line = found.line;
                    show_value(v, found.bad_runtime, sizeof found.bad_runtime);
                }
                break;
            case ConfigKey::Number:
                *k.number = atoi(v);
                break;
            case ConfigKey::Count:
                if (!config_count_of(v, k.number) && found.bad_errormax_line == 0) {
                    found.bad_count_key = k.key;
                    found.bad_errormax_line = found.line;
                    show_value(v, found.bad_errormax, sizeof found.bad_errormax);
                }
                break;
            case ConfigKey::Text:
                store_text(k.text, k.size, v);
                break;
        }
    }
}

// The rest of this test's line: optional "Enabled:", optional "Disabled:", then the mode word,
// which must be the whole rest.
void read_test_line(const char* rest) {
    const char* v;
    if ((v = value_of(rest, "Enabled:"))) {
        config_enabled = 1;
        rest = v;
    }
    if ((v = value_of(rest, "Disabled:"))) {
        config_enabled = 0;
        rest = v;
    }
    if (strcmp(rest, "Gentle") == 0) config_gentle = 1;
    if (strcmp(rest, "Hard") == 0) config_gentle = 0;
}

// "Unable to open <path>: <why>", a refusal of the program's own: logged as the configuration
// error and kept for config_refusal.
int refuse_open(const char* path, const char* why) {
    log_errorf(1, "Unable to open %s: %s\n", path, why);
    velk_format(refusal, sizeof refusal, "Unable to open %s: %s", path, why);
    return 0;
}

// The configuration file, open for reading when it may be trusted: a regular file (a FIFO would
// block the reader, a link to /dev/zero feed it forever), reached without a link, owned by the
// running user or root and writable by nobody else, its group included (its binpath names what
// the program runs).
// Null otherwise, the refusal logged.
FILE* open_config(const char* path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (const char* why = velk_internal::symlink_refusal(path)) {
            refuse_open(path, why);
            return nullptr;
        }
        log_errorf(1, "Unable to open %s\n", path);
        log_reason(err);
        velk_format(refusal, sizeof refusal, "Unable to open %s: %s", path, strerror(err));
        return nullptr;
    }
    struct stat st;
    char text[96];
    const char* why = nullptr;
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
    } else if ((why = velk_internal::owner_refusal(st, true, text, sizeof text)) != nullptr) {
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        // A group may hold other users, the user's own group and root's too: group write is
        // refused like write for all.
        snprintf(text, sizeof text, "other users may change it (mode %03o)",
                 static_cast<unsigned>(st.st_mode & 0777));
        why = text;
    }
    FILE* f = why == nullptr ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        if (why == nullptr) why = strerror(errno);
        close(fd);
        refuse_open(path, why);
    }
    return f;
}

// A configuration without this test's line or a valid run time: "Bad data in <path>", then what
// is missing, a line each.
int refuse_bad_data(const char* path, const char* name, const Findings& found) {
    log_errorf(1, "Bad data in %s\n", path);
    char missing[2][512];
    int n = 0;
    if (!found.test_line) snprintf(missing[n++], sizeof missing[0], "no \"test:%s:\" line", name);
    if (config_runtime == 0) {
        if (found.runtime_lines == 0) {
            snprintf(missing[n++], sizeof missing[0], "no \"config:runtime:\" line");
        } else {
            snprintf(missing[n++], sizeof missing[0],
                     "no valid \"config:runtime:\" line: %s on line %d is not one of its labels",
                     found.bad_runtime, found.bad_runtime_line);
        }
    }
    for (int i = 0; i < n; i++) log_infof("%s\n", missing[i]);
    if (refusal[0] != '\0') return 0;  // the error maximum's refusal came first
    snprintf(refusal, sizeof refusal, "Bad data in %s: %s%s%s", path, missing[0], n > 1 ? "; " : "",
             n > 1 ? missing[1] : "");
    return 0;
}

}  // namespace

int config_count_of(const char* text, int* value) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') p++;
    long long v = 0;
    const char* digits = p;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        if (v > 2147483647) return 0;
    }
    if (p == digits) return 0;
    while (*p == ' ' || *p == '\t') p++;
    if (*p != '\0') return 0;
    *value = static_cast<int>(v);
    return 1;
}

const char* config_refusal() {
    return refusal;
}

int parse_config(const char* name, const char* dir) {
    run.name = name;
    run.dir = dir;
    run.state = -1;
    run.pid = getpid();
    run.starttime = time(nullptr);
    refusal[0] = '\0';
    // The zone offset of the log's clock, noted here once so the abort handler never needs libc's
    // time conversion (the log notes it again at every ordinary line).
    tzset();
    velk_note_zone_offset(run.starttime);

    char path[1024];
    int n = dir != nullptr ? snprintf(path, sizeof path, "%s/config", dir)
                           : snprintf(path, sizeof path, "res/velk.config");
    // A path that does not fit names another file: refused, whichever of the run's files it is.
    char whole[8192];
    const char* too_long = velk_internal::prepare_files(whole, sizeof whole);
    if (dir != nullptr && static_cast<size_t>(n) >= sizeof path) {
        velk_format(whole, sizeof whole, "%s/config", dir);
        too_long = whole;
    }
    if (too_long != nullptr) return refuse_open(too_long, strerror(ENAMETOOLONG));

    FILE* f = open_config(path);
    if (f == nullptr) return 0;

    char prefix[1024];
    snprintf(prefix, sizeof prefix, "test:%s:", name);
    Findings found;

    // A line longer than the buffer arrives in pieces; each piece is examined as a line.
    while (fgets(line_buffer, sizeof line_buffer, f) != nullptr) {
        size_t len = strlen(line_buffer);
        bool whole_line = len > 0 && line_buffer[len - 1] == '\n';
        if (whole_line) line_buffer[len - 1] = '\0';
        read_setting(line_buffer, found);
        if (const char* rest = value_of(line_buffer, prefix)) {
            found.test_line = true;
            read_test_line(rest);
        }
        if (whole_line) found.line++;
    }
    fclose(f);

    if (found.bad_errormax_line != 0) {
        const char* key = found.bad_count_key;
        log_errorf(1, "Bad value for %s in %s: %s on line %d\n", key, path, found.bad_errormax,
                   found.bad_errormax_line);
        const ConfigKey* k = config_key(key);
        if (k != nullptr && k->takes != nullptr) log_info(k->takes);
        snprintf(refusal, sizeof refusal, "Bad value for %s in %s: %s on line %d", key, path,
                 found.bad_errormax, found.bad_errormax_line);
    }
    if (!found.test_line || config_runtime == 0) return refuse_bad_data(path, name, found);
    if (found.bad_errormax_line != 0) return 0;
    write_status();
    velk_sleep(3);
    return 1;
}

void velk_reset_state() {
    config_runtime = 0;
    config_runtime_str = "";
    config_errormax = 0;
    config_gentle = 0;
    config_enabled = 0;
    config_cdpattern = 0;
    config_latencylimit = 30;
    config_iosize = 0;
    config_direct = 0;
    config_netmachine[0] = config_ftpuser[0] = config_ftppass[0] = '\0';
    config_binpath[0] = config_cddevice[0] = config_usbdevice[0] = '\0';
    run = velk_internal::RunState{};
    velk_internal::reset_log_state();
}
