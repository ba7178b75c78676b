// What the kernel and the hardware said during a run, as plain data the rest of certify reads:
// the kernel's records that name a test's device, file system, process or interface (and those
// that name none, for the machine), the disks' own health before and after, the temperatures and
// throttle counters sampled during the run, and the memory controllers' error counts.
//
// The readers that fill these live beside this file (kmsg.h, smart.h, sensors.h); collector.h
// ties them to a run. This header has no behaviour beyond the small rules the verdicts use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace certify {

enum class KernelKind {
    block_io,        // "I/O error, dev sdb, sector 2048 ..." (and the other block-layer errors)
    buffer_io,       // "Buffer I/O error on dev sdb1, logical block 256 ..."
    storage,         // SCSI and ATA errors, resets and timeouts
    nvme,            // NVMe timeouts, resets, command errors
    filesystem,      // ext2/3/4 and xfs errors
    usb_disconnect,  // "usb 1-1: USB disconnect, device number 5"
    oom_kill,        // "Out of memory: Killed process 1080 (memory) ..."
    machine_check,   // "[Hardware Error]", "Machine check"
    edac,            // "EDAC MC0: 1 CE ..." / "1 UE ..."
    thermal,         // "... temperature above threshold, cpu clock throttled ..."
    link_down,       // "eth0: Link is Down"
};

// "block I/O", "storage", ... for the reports.
const char* kernel_kind_name(KernelKind kind);

// One kernel record certify recognised.
struct KernelEvent {
    KernelKind kind = KernelKind::block_io;
    uint64_t seq = 0;       // the record's sequence number in the kernel's log
    uint64_t usec = 0;      // the kernel's time of the record (microseconds since boot)
    long elapsed = 0;       // seconds since the run started
    std::string device;     // sdb, loop3, sda1, ata1, nvme0, 1-1.2, eth0: what the record names
    long long sector = -1;  // block I/O: the first sector of the failed request
    int pid = 0;            // out-of-memory kill: the process killed, its name and memory
    std::string process;
    unsigned long long resident_kb = 0;
    bool uncorrected = false;  // EDAC: an uncorrected error
    std::string text;          // the record's message as the kernel wrote it

    // Whether the record tells of a fault of the hardware (or of what a test runs on), which
    // fails the test it belongs to. Thermal records and a corrected memory error do not.
    bool hardware_error() const;
};

// What one run of `smartctl --json=c -x DEV` told, or why it told nothing.
struct SmartReport {
    bool available = false;
    std::string reason;    // when not available: "smartctl is not installed", its own message ...
    std::string protocol;  // "ATA", "NVMe", "SCSI"
    std::string model, serial, firmware;
    std::optional<bool> passed;                                 // the overall health verdict
    std::optional<long long> temperature;                       // degrees Celsius
    std::optional<long long> reallocated, pending, crc_errors;  // ATA attributes 5, 197, 199
    std::optional<long long> media_errors, percentage_used;     // NVMe health log
};

// One disk's health before and after the run, and the tests that read or wrote it.
struct DiskHealth {
    std::string name;  // sdb, nvme0n1
    std::string node;  // /dev/sdb
    std::vector<std::string> tests;
    SmartReport before, after;

    // What went wrong during the run: a failing verdict, grown counts of reallocated or pending
    // sectors or of media errors (each a phrase: "sdb: reallocated sectors grew from 0 to 8").
    std::vector<std::string> failures() const;
    // What deserves a look without failing: grown CRC errors (a cable), a high wear figure.
    std::vector<std::string> warnings() const;
};

// A temperature sensor's samples over the run.
struct SensorSeries {
    std::string name;  // "coretemp Package id 0", "thermal_zone0 x86_pkg_temp"
    std::vector<std::pair<long, double>> samples;  // (seconds since the start, degrees Celsius)
    double max() const;
};

// The processors' throttle counters (the sum of every processor's core and package counts).
struct ThrottleSample {
    long elapsed = 0;
    unsigned long long core = 0, package = 0;
};

// The memory controllers' error counts.
struct EdacCounts {
    bool available = false;
    unsigned long long corrected = 0, uncorrected = 0;
};

// What belongs to one test.
struct TestEvidence {
    std::vector<KernelEvent> kernel;           // records that name its device, fs, pid or interface
    std::vector<std::string> health_failures;  // of the disks it read or wrote (DiskHealth)
    std::vector<std::string> health_warnings;
    unsigned long long uncorrected_memory = 0;  // memory: grown EDAC counts over the run
    unsigned long long corrected_memory = 0;
    long long throttle_events = -1;  // during its window; -1 when the counters cannot be read

    // Whether anything here fails the test.
    bool fails() const;
};

// What belongs to the run as a whole.
struct RunEvidence {
    bool kmsg_read = false;
    std::string kmsg_problem;   // why the kernel log could not be read
    uint64_t kmsg_records = 0;  // records read during the run
    uint64_t kmsg_missed = 0;   // records the kernel dropped before certify could read them
    std::vector<KernelEvent> machine_events;  // recognised records that name no test
    std::vector<DiskHealth> disks;
    std::string smartctl;  // the path used, "" when none was found
    std::vector<SensorSeries> sensors;
    std::string sensors_problem;  // "" or why no temperature could be read
    std::vector<ThrottleSample> throttle;
    EdacCounts edac_before, edac_after;
};

}  // namespace certify
