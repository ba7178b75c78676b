// The kernel's log as certify reads it during a run: /dev/kmsg, from the moment the run starts
// (the reader seeks to the end on opening, so nothing from before the run is taken), one record
// per read, without ever waiting. A record keeps its sequence number and the kernel's time.
//
// Only records the kernel itself wrote are recognised (facility 0): a program that writes into
// /dev/kmsg gets the user facility, so it cannot make certify fail a test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/findings.h"

namespace certify {

struct KmsgRecord {
    int priority = 0;  // the syslog level, 0 (emergency) to 7 (debug)
    int facility = 0;  // 0: the kernel's own record
    uint64_t seq = 0;
    uint64_t usec = 0;
    std::string text;  // the message, without the dictionary lines that follow it
};

// One record as /dev/kmsg hands it out: "PRI,SEQ,USEC,FLAGS[,...];MESSAGE\n" followed by
// " KEY=VALUE" lines. Nothing when the text is not of that shape.
std::optional<KmsgRecord> parse_kmsg_record(std::string_view raw);

// What a kernel record tells of, when it is one of the kinds certify recognises.
std::optional<KernelEvent> classify_kernel_record(const KmsgRecord& record);

// The reader of /dev/kmsg (or another path, for tests). open() seeks to the end; read_new()
// takes every record that came since, without waiting.
class KmsgReader {
  public:
    KmsgReader() = default;
    KmsgReader(const KmsgReader&) = delete;
    KmsgReader& operator=(const KmsgReader&) = delete;
    ~KmsgReader();

    // False with problem() set when the log cannot be read.
    bool open(const std::string& path = "/dev/kmsg");
    bool is_open() const { return fd_ >= 0; }
    const std::string& problem() const { return problem_; }
    // The records since the last call (at most `limit`); the count of records the kernel
    // overwrote before they were read goes to missed().
    std::vector<KmsgRecord> read_new(size_t limit = 100000);
    uint64_t missed() const { return missed_; }
    void close();

  private:
    int fd_ = -1;
    std::string problem_;
    uint64_t missed_ = 0;
};

}  // namespace certify
