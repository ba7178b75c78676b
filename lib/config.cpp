// The configuration reader: one flat text file of "key:value" lines, read once at start.
#include "config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "log.h"
#include "state.h"

int config_runtime = 0;
const char* config_runtime_str = "";
int config_errormax = 0;
int config_gentle = 0;
int config_enabled = 0;
int config_cdpattern = 0;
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

const ConfigKey config_keys[9] = {
    {"config:runtime:", ConfigKey::Runtime, nullptr, 0, nullptr},
    {"config:errormax:", ConfigKey::Number, nullptr, 0, &config_errormax},
    {"config:netmachine:", ConfigKey::Text, config_netmachine, sizeof config_netmachine, nullptr},
    {"config:ftpuser:", ConfigKey::Text, config_ftpuser, sizeof config_ftpuser, nullptr},
    {"config:ftppass:", ConfigKey::Text, config_ftppass, sizeof config_ftppass, nullptr},
    {"config:binpath:", ConfigKey::Text, config_binpath, sizeof config_binpath, nullptr},
    {"config:cdpattern:", ConfigKey::Number, nullptr, 0, &config_cdpattern},
    {"config:cddevice:", ConfigKey::Text, config_cddevice, sizeof config_cddevice, nullptr},
    {"config:usbdevice:", ConfigKey::Text, config_usbdevice, sizeof config_usbdevice, nullptr},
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

void store_runtime(const char* value) {
    for (const RuntimeRow& row : runtime_table) {
        if (strcmp(value, row.label) == 0) {
            config_runtime = row.seconds;
            config_runtime_str = row.label;
            return;
        }
    }
}

// One line (newline removed) against every key; at most one matches.
void read_setting(const char* line) {
    for (const ConfigKey& k : config_keys) {
        const char* v = value_of(line, k.key);
        if (v == nullptr) continue;
        switch (k.kind) {
            case ConfigKey::Runtime:
                store_runtime(v);
                break;
            case ConfigKey::Number:
                *k.number = atoi(v);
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

}  // namespace

int parse_config(const char* name, const char* dir) {
    run.name = name;
    run.dir = dir;
    run.state = -1;
    run.pid = getpid();
    run.starttime = time(nullptr);

    char path[1024];
    if (dir != nullptr) {
        snprintf(path, sizeof path, "%s/config", dir);
    } else {
        snprintf(path, sizeof path, "res/velk.config");
    }

    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        log_errorf(1, "Unable to open %s\n", path);
        return 0;
    }

    char prefix[1024];
    snprintf(prefix, sizeof prefix, "test:%s:", name);
    int seen_test_line = 0;

    // A line longer than the buffer arrives in pieces; each piece is examined as a line.
    while (fgets(line_buffer, sizeof line_buffer, f) != nullptr) {
        size_t len = strlen(line_buffer);
        if (len > 0 && line_buffer[len - 1] == '\n') line_buffer[len - 1] = '\0';
        read_setting(line_buffer);
        if (const char* rest = value_of(line_buffer, prefix)) {
            seen_test_line = 1;
            read_test_line(rest);
        }
    }
    fclose(f);

    if (seen_test_line && config_runtime != 0) {
        write_status();
        velk_sleep(3);
        return 1;
    }
    log_errorf(1, "Bad data in %s\n", path);
    return 0;
}

void velk_reset_state() {
    config_runtime = 0;
    config_runtime_str = "";
    config_errormax = 0;
    config_gentle = 0;
    config_enabled = 0;
    config_cdpattern = 0;
    config_netmachine[0] = config_ftpuser[0] = config_ftppass[0] = '\0';
    config_binpath[0] = config_cddevice[0] = config_usbdevice[0] = '\0';
    run = velk_internal::RunState{};
    velk_internal::reset_log_state();
}
