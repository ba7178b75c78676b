// What machine this is: the platform code, the kernel version, the memory size and the processor
// counts. On the releases the answers come from their own commands (memsize, hw cpu, psrinfo),
// read through the text-fed parsers below; on Linux from /proc/meminfo and the CPU topology.
#pragma once

enum PlatformType {
    PLATFORM_UNKNOWN = 0,
    PLATFORM_PELMAR5 = 1,
    PLATFORM_KORVANE = 2,
    PLATFORM_PELMAR6 = 3
};

// The platform code, determined once per process from the kernel identification (uname).
int velk_systag();
// The version field of the kernel identification (what `uname -v` prints); kept by the library.
const char* velk_osversion();
// The memory size in bytes, determined once per process: from "memsize" on the releases, from
// /proc/meminfo on Linux. 0 when unknown, and then "Unable to determine memsize" is logged as an
// error at every call.
double velk_memsize();
// The processor counts, determined afresh at every call: *physical processors and *logical
// additional hardware threads ("hw cpu" on PELMAR5, "psrinfo" on PELMAR6 and Korvane, the CPU
// topology of the kernel on Linux, both 0 elsewhere). Always returns 0.
int velk_cpucount(int* physical, int* logical);

// The platform code for a kernel identification (system name, version field).
int velk_platform_code(const char* sysname, const char* version);

// The readers of the releases' command output, fed with the text the command printed; they read
// it in lines of at most 1023 characters, as from the command itself.
// memsize: the first line, leading spaces skipped, cut at the next space, as a decimal number;
// negative values, other text and no text give 0.
double velk_parse_memsize(const char* output);
// hw cpu: *physical is the highest "Physical CPU:" number, *logical the count of "Logical CPU: 2"
// entries; a line "There is one CPU on this system" gives 1 physical and ends the reading.
void velk_parse_hwcpu(const char* output, int* physical, int* logical);
// psrinfo: one processor per line read.
int velk_parse_psrinfo(const char* output);

// The Linux answers, fed with what the kernel shows.
// /proc/meminfo text: the MemTotal line in bytes ("kB" is 1024 bytes); 0 without one.
double velk_parse_meminfo(const char* text);
// A kernel CPU list ("0-3,8,10-11"): marks[c] is set to 1 for every listed c below max (the
// others to 0); returns the count of marked CPUs, or -1 for text that is not a CPU list.
int velk_parse_cpulist(const char* text, unsigned char* marks, int max);
// From a CPU topology folder laid out as /sys/devices/system/cpu ("online" and
// cpuN/topology/thread_siblings_list): *physical cores, and *logical extra hardware threads, so
// that the two together are the online processors.
void velk_kernel_cpucount(const char* cpu_dir, int* physical, int* logical);
