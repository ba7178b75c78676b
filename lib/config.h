// The configuration: one flat text file of "key:value" lines, read once at the start of a run.
//
// A looping program reads "<test directory>/config", a single-pass program "res/velk.config".
// Values start right behind the key's last colon; later lines override earlier ones. The keys,
// their fields and sizes stand once, in config_keys: parse_config reads through it and the harness
// writes and checks its config files through it, so the two never disagree.
#pragma once

#include <stddef.h>

extern int config_runtime;              // seconds; 0 until a valid "config:runtime:" line
extern const char* config_runtime_str;  // the label of that row, "" before
extern int config_errormax;             // 0: no maximum
extern int config_gentle;               // 1 gentle, 0 hard (the default)
extern int config_enabled;              // read, consulted by no program
extern int config_cdpattern;            // non-zero: the disc in the drive is a pattern disc
// Seconds one read or write of a data program may take before it is an error; 0: no limit.
extern int config_latencylimit;  // 30 until a "config:latencylimit:" line
// Bytes one read or write of a data program moves; blocks stay the unit of the pattern, the
// counts and the reports. 0 (or less than a block): one block per call.
extern int config_iosize;
// Non-zero: disk, penstick and penwriter move their data past the system's cache (direct I/O).
extern int config_direct;
extern char config_netmachine[128];
extern char config_ftpuser[128];
extern char config_ftppass[128];
extern char config_binpath[256];
extern char config_cddevice[128];
extern char config_usbdevice[128];

struct RuntimeRow {
    const char* label;
    int seconds;
};
// The 16 run-time labels in their order, "1 min" to "Indefinite".
extern const RuntimeRow runtime_table[16];
// The seconds of a label, matched exactly; -1 for any other text.
int runtime_seconds_of(const char* label);

// One key of the configuration and where its value goes: text into `text` (cut to size - 1
// characters), a number into `number` (Number: read as atoi reads it; Count: a decimal 0 ...
// 2^31-1, anything else refuses the configuration), or the run time through runtime_table.
struct ConfigKey {
    enum Kind { Text, Number, Count, Runtime };
    const char* key;  // with its final colon: "config:netmachine:"
    Kind kind;
    char* text;   // Text: the field
    size_t size;  // Text: the field's size, terminator included
    int* number;  // Number, Count: the value
    // Count: what the key takes, the line after a refusal of a bad value.
    const char* takes = nullptr;
};
// Every key the programs read, in the order a config file lists them.
extern const ConfigKey config_keys[12];
// The entry of `key` ("config:binpath:"), or null.
const ConfigKey* config_key(const char* key);

// The value of a Count key: digits only, blanks (spaces, tabs) around them allowed, at most
// 2147483647. 1 and *value set when `text` is one, else 0 and *value unchanged.
int config_count_of(const char* text, int* value);

// Records the run's identity (name, directory, pid, start time), reads "<dir>/config" (or
// "res/velk.config" when dir is null) and returns 1 when the file holds this test's line, a
// valid run time and no bad count (after writing the first status file and pausing 3 seconds),
// 0 otherwise: the reason is logged as an error, followed by what was missing. A file that is no
// regular file of the running user's or root's, is reached through a link or may be changed by
// other users is refused, and so is a test directory whose files' paths do not fit their
// buffers. Both texts must live as long as the process.
int parse_config(const char* name, const char* dir);
// Why the last parse_config returned 0, as one line naming the file ("Unable to open
// res/velk.config: No such file or directory"); "" after a success.
const char* config_refusal();

// Puts every library value back to its start value, as before parse_config. For the unit tests,
// which run many configurations in one process.
void velk_reset_state();
