// The rule lines, and what each request of a file gets under them.
#include "rules.h"

#include <ctype.h>
#include <errno.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

namespace faultfs {

namespace {

// Words are cut at whitespace with no quoting, so a glob in a rule line cannot hold a space; a
// blank line gives an empty list.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

// A whole token of digits (or, with `hex`, also 0x followed by hex digits) that fits 64 bits.
bool parse_number(const std::string& token, uint64_t& out, bool hex = false) {
    // strtoull itself would skip leading spaces and take a sign, turning "-1" into a huge value;
    // asking for a digit first refuses both.
    if (token.empty() || token[0] < '0' || token[0] > '9') return false;
    // Overflow shows only in errno, which strtoull leaves alone on success, so an old value has to
    // be cleared first.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(token.c_str(), &end, hex ? 0 : 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

// Bytes, with an optional binary suffix: 64M, 256m, 2G, 4096.
bool parse_size(std::string token, uint64_t& out) {
    static const char suffixes[] = "kmgt";
    uint64_t unit = 1;
    // strchr also finds the terminating NUL of the list, so a token ending in a NUL byte would
    // count as a suffix without the second test below.
    const char* suffix = token.empty() ? nullptr : strchr(suffixes, tolower(token.back()));
    if (suffix != nullptr && *suffix != '\0') {
        // The suffix's place gives the shift: "m" is at index 1, so 64M is 64 * 2^20 = 67108864.
        unit = 1ULL << (10 * (suffix - suffixes + 1));
        token.pop_back();
    }
    uint64_t n = 0;
    // Dividing the limit by the unit detects a product beyond 64 bits before it is formed.
    if (!parse_number(token, n) || n > UINT64_MAX / unit) return false;
    out = n * unit;
    return true;
}

// "N" (one block), "N-M" (N to M, both included) or "N-" (N to the end), as bytes.
bool parse_range(const std::string& token, uint64_t blocksize, uint64_t& first, uint64_t& last) {
    size_t dash = token.find('-');
    uint64_t from = 0, to = 0;
    // Without a dash, substr gets npos as its length and yields the whole token.
    if (!parse_number(token.substr(0, dash), from)) return false;
    if (dash == std::string::npos) {
        to = from;
    } else if (dash + 1 == token.size()) {
        to = kEnd;
    } else if (!parse_number(token.substr(dash + 1), to) || to < from) {
        return false;
    }
    if (from > UINT64_MAX / blocksize) return false;
    first = from * blocksize;
    // The range is half-open in bytes: with 512-byte blocks "2-3" becomes 1024 up to, not
    // including, 2048. An end too near the 64-bit limit becomes kEnd, so the product below cannot
    // wrap.
    if (to == kEnd || to >= UINT64_MAX / blocksize - 1) {
        last = kEnd;
    } else {
        last = (to + 1) * blocksize;
    }
    return true;
}

// An errno by its name (EIO, ENOSPC, ...).
bool parse_errno(const std::string& token, int& out) {
    // Names are compared exactly as the C library spells them, so "eio" is refused.
    for (int e = 1; e < 256; e++) {
        const char* name = strerrorname_np(e);
        if (name != nullptr && token == name) {
            out = e;
            return true;
        }
    }
    return false;
}

// Both ranges exclude their end, so a request for bytes 0 to 4095 does not touch a rule starting
// at 4096.
bool overlaps(const Rule& r, uint64_t offset, uint64_t end) {
    return offset < r.last && end > r.first;
}

// With FNM_PATHNAME a "*" does not cross a slash: "*.bin" matches "a.bin" but not "sub/a.bin".
bool matches(const Rule& r, const std::string& path) {
    return fnmatch(r.glob.c_str(), path.c_str(), FNM_PATHNAME) == 0;
}

// Like the other parsers of one rule, returns an empty string on success and otherwise the message
// that apply() passes on.
std::string parse_fault(const std::vector<std::string>& w, uint64_t blocksize, Rule& rule) {
    if (w.size() != 3 && w.size() != 4) return "expected: " + w[0] + " GLOB BLOCKS [ERRNO]";
    rule.kind = w[0] == "fail-read" ? Rule::FailRead : Rule::FailWrite;
    if (!parse_range(w[2], blocksize, rule.first, rule.last)) return "bad block range " + w[2];
    rule.error = EIO;
    if (w.size() == 4 && !parse_errno(w[3], rule.error)) return "unknown errno name " + w[3];
    return "";
}

std::string parse_corrupt(const std::vector<std::string>& w, uint64_t blocksize, Rule& rule) {
    if (w.size() != 6) return "expected: corrupt GLOB BLOCKS OFFSET VALUE N|every";
    rule.kind = Rule::Corrupt;
    if (!parse_range(w[2], blocksize, rule.first, rule.last)) return "bad block range " + w[2];
    // The offset must stay inside the block, since served_read adds it to the block's start and
    // would otherwise change a byte of a later block.
    if (!parse_number(w[3], rule.offset) || rule.offset >= blocksize) {
        return "bad offset in the block " + w[3];
    }
    uint64_t value = 0;
    if (!parse_number(w[4], value, true) || value > 255) return "bad byte value " + w[4];
    rule.value = static_cast<uint8_t>(value);
    uint64_t nth = 0;
    if (w[5] == "every") {
        // 0 stands for "every", which is why a typed 0 is refused as a read number.
        rule.nth = 0;
    } else if (parse_number(w[5], nth) && nth >= 1 && nth <= UINT32_MAX) {
        rule.nth = static_cast<uint32_t>(nth);
    } else {
        return "bad read number " + w[5] + " (1 for the first read, or every)";
    }
    return "";
}

std::string parse_capacity(const std::vector<std::string>& w, Rule& rule) {
    if (w.size() != 4) return "expected: capacity GLOB ANNOUNCED REAL";
    rule.kind = Rule::Capacity;
    if (!parse_size(w[2], rule.announced)) return "bad size " + w[2];
    // A real size of 0 would mean "no wrap" to the code that moves the data, so a capacity rule
    // must not carry it.
    if (!parse_size(w[3], rule.real) || rule.real == 0 || rule.real > rule.announced) {
        return "bad real size " + w[3] + " (more than 0, at most the announced size)";
    }
    return "";
}

}  // namespace

// `blocksize` goes in and out: a blocksize line changes it for the lines parsed after it. Blank
// lines and comments succeed and leave `line` at its default.
std::string parse_line(const std::string& text, uint64_t& blocksize, Line& line) {
    std::vector<std::string> w = split(text);
    line = Line{};
    if (w.empty() || w[0][0] == '#') return "";
    const std::string& verb = w[0];
    if (verb == "clear" || verb == "reset") {
        if (w.size() != 1) return verb + " takes nothing after it";
        line.what = verb == "clear" ? Line::Clear : Line::Reset;
        return "";
    }
    if (verb == "blocksize") {
        uint64_t n = 0;
        if (w.size() != 2 || !parse_size(w[1], n) || n == 0 || n > (1ULL << 30)) {
            return "expected: blocksize BYTES (1 to 1G)";
        }
        blocksize = n;
        line.what = Line::BlockSize;
        return "";
    }
    if (w.size() < 2) return "expected a file name or glob after " + verb;
    Rule& rule = line.rule;
    size_t start = w[1].find_first_not_of('/');  // names are relative to the root
    if (start == std::string::npos) return "the glob names no file: " + w[1];
    rule.glob = w[1].substr(start);
    // The rule keeps the block size it was parsed with, so a later blocksize line does not move
    // rules already made.
    rule.blocksize = blocksize;
    std::string error;
    if (verb == "fail-read" || verb == "fail-write") {
        error = parse_fault(w, blocksize, rule);
    } else if (verb == "corrupt") {
        error = parse_corrupt(w, blocksize, rule);
    } else if (verb == "capacity") {
        error = parse_capacity(w, rule);
    } else {
        return "unknown rule " + verb;
    }
    if (!error.empty()) return error;
    // The text that status() shows is rebuilt from the words, with single spaces between them.
    for (size_t i = 0; i < w.size(); i++) rule.line += (i ? " " : "") + w[i];
    line.what = Line::AddRule;
    return "";
}

// Works in two passes under one lock: every line is parsed into local copies first, and the
// members change only once all have parsed. A bad line therefore leaves the rules, counters and
// block size untouched.
int Rules::apply(const std::string& text, std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t blocksize = blocksize_;
    std::vector<Line> lines;
    std::istringstream in(text);
    std::string one;
    while (std::getline(in, one)) {
        Line line;
        std::string error = parse_line(one, blocksize, line);
        if (!error.empty()) {
            message = "faultfs: " + error + " in \"" + one + "\"";
            return EINVAL;
        }
        lines.push_back(std::move(line));
    }
    blocksize_ = blocksize;
    // Lines take effect in order, so "clear" followed by new rules in one write swaps the whole
    // set with no request seeing a state in between. "reset" empties the counters only; the read
    // counts of corrupt rules live in the rules and go on.
    for (Line& line : lines) {
        if (line.what == Line::Clear) rules_.clear();
        if (line.what == Line::Reset) counters_.clear();
        if (line.what == Line::AddRule) rules_.push_back(std::move(line.rule));
    }
    return 0;
}

// The caller must hold mutex_ for as long as it uses the result, which points into rules_.
const Rule* Rules::capacity(const std::string& path) const {
    // The last capacity rule naming the file wins, as a later line overrides an earlier one.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (it->kind == Rule::Capacity && matches(*it, path)) return &*it;
    }
    return nullptr;
}

int64_t Rules::announced_size(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Rule* cap = capacity(path);
    return cap ? static_cast<int64_t>(cap->announced) : -1;
}

// A fault edge inside a page needs requests that are not rounded to pages. With 4096-byte pages
// and 512-byte blocks, failing block 3 (1536 to 2048) asks for direct I/O, while blocks 8-15 (4096
// to 8192) do not. The answer is taken when a file is opened, so later rules do not change handles
// already open.
bool Rules::wants_direct_io(const std::string& path, uint64_t page) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Rule& r : rules_) {
        if (r.kind != Rule::FailRead || !matches(r, path)) continue;
        if (r.first % page != 0 || (r.last != kEnd && r.last % page != 0)) return true;
    }
    return false;
}

// Finds the lowest failing byte in the request, or kEnd if there is none, in which case `error` is
// not set. When two rules fail at the same byte the earlier one gives the errno. The caller holds
// mutex_.
uint64_t Rules::first_fault(const std::string& path, Rule::Kind kind, uint64_t offset, size_t size,
                            int& error) const {
    uint64_t first = kEnd;
    uint64_t end = offset + size;
    for (const Rule& r : rules_) {
        if (r.kind != kind || !overlaps(r, offset, end) || !matches(r, path)) continue;
        uint64_t at = std::max(offset, r.first);
        if (at < first) {
            first = at;
            error = r.error;
        }
    }
    return first;
}

Plan Rules::plan_read(const std::string& path, uint64_t offset, size_t size, bool exact) {
    std::lock_guard<std::mutex> lock(mutex_);
    Plan plan;
    plan.size = size;
    if (const Rule* cap = capacity(path)) {
        plan.real = cap->real;
        // At or past the announced size the read gets 0 bytes, which also keeps the subtraction
        // from wrapping.
        plan.size =
            offset >= cap->announced ? 0 : std::min<uint64_t>(size, cap->announced - offset);
    }
    int error = 0;
    uint64_t at = first_fault(path, Rule::FailRead, offset, plan.size, error);
    if (at != kEnd) {
        // A short read through the page cache would make the kernel take the file as ending
        // there; only a request straight from the program may stop short of the failing block.
        if (at == offset || !exact) {
            plan.error = error;
        } else {
            // A direct read of 8192 bytes at 0 with a fault at 4096 returns 4096 bytes; the
            // program's next read starts on the fault and gets the error.
            plan.size = at - offset;
        }
    }
    return plan;
}

Plan Rules::plan_write(const std::string& path, uint64_t offset, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    Plan plan;
    plan.size = size;
    if (const Rule* cap = capacity(path)) {
        plan.real = cap->real;
        // Like a device, a fake stick takes no byte beyond the size it announces.
        if (offset >= cap->announced) {
            plan.error = ENOSPC;
            return plan;
        }
        plan.size = std::min<uint64_t>(size, cap->announced - offset);
    }
    int error = 0;
    uint64_t at = first_fault(path, Rule::FailWrite, offset, plan.size, error);
    // A write that starts on the fault fails; one that reaches it later is cut to the bytes before
    // it.
    if (at == offset) {
        plan.error = error;
    } else if (at != kEnd) {
        plan.size = at - offset;
    }
    return plan;
}

// Runs after the source has been read and changes only the reply's buffer, never the source file.
// Offsets are those of the request, not the wrapped ones of a capacity file.
void Rules::served_read(const std::string& path, uint64_t offset, char* buf, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    Counters& c = counters_[path];
    c.read_calls++;
    c.read_bytes += size;
    // An empty read counts as a call but must stop here, as the block arithmetic below needs at
    // least one byte.
    if (size == 0) return;
    uint64_t end = offset + size;
    for (Rule& r : rules_) {
        if (r.kind != Rule::Corrupt || !overlaps(r, offset, end) || !matches(r, path)) continue;
        auto& reads = r.reads[path];
        uint64_t last_block = (std::min(end, r.last) - 1) / r.blocksize;
        // A block counts as read when the request touches any part of it, even if the byte to
        // change lies outside the request.
        for (uint64_t b = std::max(offset, r.first) / r.blocksize; b <= last_block; b++) {
            // Only an Nth-read rule needs the count (an "every" rule over a disc would hold one
            // entry per block for nothing).
            bool due = r.nth == 0 || ++reads[b] == r.nth;
            // With 4096-byte blocks, block 2 and offset 10 give byte 8202; in a request starting
            // at 4096 that is buf[4106].
            uint64_t at = b * r.blocksize + r.offset;
            if (due && at >= offset && at < end) {
                buf[at - offset] = static_cast<char>(r.value);
                c.changed_bytes++;
            }
        }
    }
}

void Rules::served_write(const std::string& path, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    Counters& c = counters_[path];
    c.write_calls++;
    c.write_bytes += size;
}

// Counts the errors that rules cause; a real error from the source is returned by fs_read and
// fs_write without passing here.
void Rules::failed(const std::string& path, bool write) {
    std::lock_guard<std::mutex> lock(mutex_);
    Counters& c = counters_[path];
    if (write) {
        c.write_calls++;
        c.write_errors++;
    } else {
        c.read_calls++;
        c.read_errors++;
    }
}

std::string Rules::status() {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json doc;
    doc["blocksize"] = blocksize_;
    // Setting the empty array and object first makes both keys appear even with no rules or
    // counters.
    doc["rules"] = nlohmann::json::array();
    for (const Rule& r : rules_) doc["rules"].push_back(r.line);
    doc["files"] = nlohmann::json::object();
    for (const auto& [path, c] : counters_) {
        doc["files"][path] = {
            {"read_calls", c.read_calls},     {"read_bytes", c.read_bytes},
            {"read_errors", c.read_errors},   {"changed_bytes", c.changed_bytes},
            {"write_calls", c.write_calls},   {"write_bytes", c.write_bytes},
            {"write_errors", c.write_errors},
        };
    }
    // File names and rule lines may hold bytes that are not UTF-8, on which dump would throw by
    // default; here they are replaced.
    return doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace faultfs
