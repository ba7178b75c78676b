// How much memory the memory test may take. Half of the machine's memory is the plan; but the
// process may be allowed less (a cgroup memory limit, an address-space or data-size limit), and
// the machine may have less free now. An area larger than any of these would be refused, or
// would make this test the one the kernel's out-of-memory killer ends; so the area is held to
// seven eighths of the tightest room, and the allocation that shrinks on failure stays behind
// that as the last guard.
//
// The readers take the kernel's text, so the tests feed them anything; memory_rooms reads the
// real files (/proc/meminfo, /proc/self/status, /proc/self/cgroup, /proc/self/mountinfo and the
// cgroup's own files) and the resource limits.
#pragma once

#include <string>

struct MemoryRooms {
    long long available = -1;      // MemAvailable: what the machine can give now
    long long cgroup = -1;         // what the tightest limit of this process's cgroup leaves
    long long address_space = -1;  // RLIMIT_AS less the address space already in use
    long long data = -1;           // RLIMIT_DATA less the data already in use
};                                 // (-1: no such bound)

MemoryRooms memory_rooms();

// The area for `area` bytes under `rooms`: no more than seven eighths of any room, rounded down
// to whole blocks when a room holds it. *limited_by is set to the text naming the room that held
// it ("the cgroup memory limit", ...), or to null when `area` fits them all.
unsigned long long memory_fit(unsigned long long area, const MemoryRooms& rooms,
                              const char** limited_by);

// MemAvailable of /proc/meminfo text in bytes; -1 without one.
long long memory_meminfo_available(const char* meminfo);
// A "kB" line of /proc/<pid>/status ("VmSize", "VmData") in bytes; -1 without one.
long long memory_status_bytes(const char* status, const char* key);

// The memory cgroup of this process: its folder, the folder of the hierarchy's top (where the
// walk up the parents ends) and the hierarchy's version.
struct MemoryCgroup {
    std::string dir;  // empty: no memory cgroup found
    std::string top;
    bool v1 = false;  // the memory controller of a version 1 hierarchy, else version 2
};
// From the texts of /proc/self/cgroup and /proc/self/mountinfo.
MemoryCgroup memory_cgroup_of(const char* cgroup, const char* mountinfo);
// The room the limits of the cgroup and of each of its parents leave: per level the limit (v2:
// memory.max and memory.high; v1: memory.limit_in_bytes) less what is in use there that cannot
// be reclaimed (usage less the page cache on its lists); the least of them. -1 when no level has
// a limit.
long long memory_cgroup_room(const MemoryCgroup& cgroup);
