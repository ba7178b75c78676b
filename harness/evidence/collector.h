// The evidence of one run: certify's supervisor calls start() before the first program starts,
// program_started() for each, tick() about once a second and finish() when every process has
// ended; then attach() gives each test what belongs to it and result() the rest.
//
// A kernel record belongs to the test whose device (the disks it reads or writes, the test
// directory's disk for the disk test), file system (the test directory's, for the disk test),
// process (the program and every process of its process group) or interface (the route to the
// network test's peer) it names; a record that names none of them belongs to the machine, so an
// unrelated record never fails a test.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "evidence/findings.h"
#include "evidence/kmsg.h"
#include "run.h"

namespace certify {

// Where the evidence is read; tests point them at their own trees and files.
struct EvidenceSources {
    std::string root;  // the folder /sys and /proc hang from ("" for this machine)
    std::string kmsg = "/dev/kmsg";
    std::string smartctl = "auto";  // "auto": find_smartctl(); "": none
    int sample_seconds = 5;         // between two temperature samples
};

// What a test's kernel records may name.
struct TestScope {
    std::string test;
    std::set<std::string> disks;       // whole disks: sdb, loop3, nvme0n1
    std::set<std::string> partitions;  // their partitions, and the test directory's fs device
    std::set<std::string> ports;       // ata3, nvme0, 1-1.2: what lies on the way to them
    std::set<std::string> interfaces;  // eth0
    std::set<int> pids;
    pid_t group = 0;  // the program's process group
    bool owns(const KernelEvent& e) const;
};

// The scopes of a plan's tests. `root` as for EvidenceSources.
std::vector<TestScope> plan_scopes(const Plan& plan, const std::string& root = "");

// The block device name of the file system `path` lives on ("vda1", "loop3"), "" when unknown.
std::string filesystem_device(const std::string& path, const std::string& root = "");

class EvidenceCollector {
  public:
    explicit EvidenceCollector(const Plan& plan, EvidenceSources sources = {});

    void start();
    void program_started(const std::string& test, pid_t pid);
    // Takes the new kernel records, follows the programs' processes and samples the sensors
    // when it is time; returns a line for certify's record for each recognised kernel record,
    // and marks the first record that fails each test as one to show the person at once.
    struct Line {
        std::string text;
        bool notice = false;
    };
    std::vector<Line> tick();
    void finish();
    // The test's records, disks' health, memory counts and throttle count of its window.
    void attach(TestRecord& rec) const;
    const RunEvidence& result() const { return run_; }

  private:
    void take_kernel_records(std::vector<Line>& lines);
    void follow_processes();
    void sample(long elapsed);
    long elapsed_now() const;

    Plan plan_;
    EvidenceSources src_;
    std::vector<TestScope> scopes_;
    std::vector<std::vector<KernelEvent>> test_events_;
    std::vector<bool> told_;  // per test: its first failing record was shown
    KmsgReader kmsg_;
    RunEvidence run_;
    double mono_start_ = 0;
    long last_sample_ = -1;
};

}  // namespace certify
