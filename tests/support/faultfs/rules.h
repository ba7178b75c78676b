// The fault rules of faultfs and the counters it keeps, apart from FUSE so that the file system
// only asks two questions per request: what to do with a read or write of these bytes of this
// file, and what to record once it was served.
//
// A rule names files by a glob (fnmatch with FNM_PATHNAME, relative to the mount's root) and a
// range of blocks; ranges are kept in bytes, converted with the block size in force when the
// rule's line was read. The caller holds no lock: every public member locks the one mutex, so
// the FUSE threads may call them at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace faultfs {

constexpr uint64_t kEnd = UINT64_MAX;  // an open range's end, and "no fault" in a plan

struct Rule {
    enum Kind { FailRead, FailWrite, Corrupt, Capacity } kind = FailRead;
    std::string glob;
    std::string line;                 // the line as given, for the status
    uint64_t first = 0, last = kEnd;  // bytes [first, last)
    uint64_t blocksize = 1024;
    int error = 0;  // FailRead, FailWrite: the errno returned
    // Corrupt: byte `offset` of the block reads as `value` on read number `nth` (0: every read).
    uint64_t offset = 0;
    uint8_t value = 0;
    uint32_t nth = 0;
    // Corrupt: how often each block of each file was read so far.
    std::unordered_map<std::string, std::unordered_map<uint64_t, uint32_t>> reads;
    // Capacity: the size announced, and the real bytes that every offset wraps onto.
    uint64_t announced = 0, real = 0;
};

struct Counters {
    uint64_t read_calls = 0, read_bytes = 0, read_errors = 0, changed_bytes = 0;
    uint64_t write_calls = 0, write_bytes = 0, write_errors = 0;
};

// What to do with one request of `size` bytes at `offset`.
struct Plan {
    int error = 0;      // non-zero: fail the whole request with this errno
    size_t size = 0;    // else serve this many bytes (possibly fewer than asked: a short transfer)
    uint64_t real = 0;  // capacity files: the real bytes offsets wrap onto (0: no wrap)
};

class Rules {
  public:
    // Applies the lines of one control-file write: all of them, or (on the first bad line) none,
    // with the errno to return and a message for the daemon's standard error.
    int apply(const std::string& text, std::string& message);

    // The announced size of `path` when a capacity rule names it, else -1.
    int64_t announced_size(const std::string& path);
    // Whether reads of `path` must bypass the page cache for its read faults to land on their
    // own blocks: a failing range that does not start and end on a page boundary.
    bool wants_direct_io(const std::string& path, uint64_t page);

    // Reads: `exact` says whether the request came straight from the program (direct I/O), in
    // which case bytes before the first failing one are served as a short read; page-cache
    // requests overlapping a failing byte fail as a whole, and the kernel retries page by page.
    Plan plan_read(const std::string& path, uint64_t offset, size_t size, bool exact);
    // Writes: bytes before the first failing one are written (a short write); a write at it fails.
    Plan plan_write(const std::string& path, uint64_t offset, size_t size);
    // After a read served `size` bytes at `offset` into buf: counts the reads of each block,
    // changes the bytes due, and counts the call.
    void served_read(const std::string& path, uint64_t offset, char* buf, size_t size);
    void served_write(const std::string& path, size_t size);
    void failed(const std::string& path, bool write);

    // The rules and every file's counters, as one JSON document.
    std::string status();

  private:
    // The first byte in [offset, offset + size) that a rule of `kind` fails, or kEnd; its errno.
    uint64_t first_fault(const std::string& path, Rule::Kind kind, uint64_t offset, size_t size,
                         int& error) const;
    const Rule* capacity(const std::string& path) const;

    std::mutex mutex_;
    uint64_t blocksize_ = 1024;
    std::vector<Rule> rules_;
    std::map<std::string, Counters> counters_;
};

// One control line parsed. `blocksize` is the unit of its ranges (a "blocksize N" line sets it
// for the lines after it). Returns an empty string, or what is wrong with the line.
struct Line {
    enum What { Nothing, BlockSize, AddRule, Clear, Reset } what = Nothing;
    Rule rule{};
};
std::string parse_line(const std::string& text, uint64_t& blocksize, Line& line);

}  // namespace faultfs
