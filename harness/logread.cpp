/*
 * Cuts a test's log into lines and reads the wording of those lines into typed values. LogReader
 * holds unfinished bytes in pending_ and hands out lines as they complete; a line that announces a
 * bad block switches it, through dump_, to collecting raw bytes until the end line is found or
 * given up on. Bytes go in with feed(), settle() may press an open dump to close, and finish()
 * must come last to release what is still held. The parse functions keep no state and give nothing
 * when the text departs from the expected wording, so a near miss is never half read.
 */
#include "logread.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "config.h"
#include "copied.h"

namespace certify {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads an optionally signed decimal at `pos`; advances pos.
bool read_int(std::string_view s, size_t& pos, long& value) {
    // At most 12 digits are taken, which fit a 64-bit long. A 13th stays unread, so the caller's
    // next check fails on it. `pos` goes back to the start on failure.
    size_t start = pos;
    if (pos < s.size() && s[pos] == '-') pos++;
    size_t digits = pos;
    while (pos < s.size() && is_digit(s[pos]) && pos - digits < 12) pos++;
    if (pos == digits) {
        pos = start;
        return false;
    }
    auto r = std::from_chars(s.data() + start, s.data() + pos, value);
    if (r.ec != std::errc()) {
        pos = start;
        return false;
    }
    return true;
}

// On a mismatch `pos` stays put, so callers can try another wording at the same place. `pos` must
// not lie past the end, where substr would throw.
bool expect(std::string_view s, size_t& pos, std::string_view what) {
    if (s.substr(pos, what.size()) != what) return false;
    pos += what.size();
    return true;
}

bool clock_text(std::string_view s) {
    if (s.size() != 8) return false;
    for (size_t i = 0; i < 8; i++) {
        bool colon = i == 2 || i == 5;
        if (colon ? s[i] != ':' : !(is_digit(s[i]) || s[i] == '?')) return false;
    }
    return true;
}

}  // namespace

// For "disk:12: 10:20:30 :child 3: ok" this gives name disk, elapsed 12, clock 10:20:30, child 3
// and text "ok". With " : ok" after the clock, child is 0. `out` is written only once the whole
// prefix has matched; take_line() relies on that to reuse the same object for a raw line.
bool parse_prefixed(std::string_view line, std::string_view name, LogLine& out) {
    size_t pos = 0;
    // With no name given, any run of lowercase letters serves as the name. A given name must match
    // exactly: a longer one that begins the same fails at the colon.
    if (name.empty()) {
        while (pos < line.size() && line[pos] >= 'a' && line[pos] <= 'z') pos++;
        if (pos == 0) return false;
    } else if (!expect(line, pos, name)) {
        return false;
    }
    std::string_view got_name = line.substr(0, pos);
    long elapsed = 0;
    if (!expect(line, pos, ":") || !read_int(line, pos, elapsed) || !expect(line, pos, ": "))
        return false;
    if (pos + 8 > line.size() || !clock_text(line.substr(pos, 8))) return false;
    std::string_view clock = line.substr(pos, 8);
    pos += 8;
    if (!expect(line, pos, " :")) return false;
    int child_number = 0;
    if (expect(line, pos, "child ")) {
        long n = 0;
        if (!read_int(line, pos, n) || n < 0 || n > 1000000 || !expect(line, pos, ": "))
            return false;
        child_number = static_cast<int>(n);
    } else if (!expect(line, pos, " ")) {
        return false;
    }
    out.prefixed = true;
    out.name = std::string(got_name);
    out.elapsed = elapsed;
    out.clock = std::string(clock);
    out.child = child_number;
    out.text = std::string(line.substr(pos));
    return true;
}

std::optional<int> int_between(std::string_view text, std::string_view before,
                               std::string_view after) {
    // At least one character must remain between the two texts. The test also keeps them from
    // overlapping and the length below from wrapping around.
    if (text.size() < before.size() + after.size() + 1) return std::nullopt;
    if (text.substr(0, before.size()) != before) return std::nullopt;
    if (text.substr(text.size() - after.size()) != after) return std::nullopt;
    std::string_view digits =
        text.substr(before.size(), text.size() - before.size() - after.size());
    int n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Every character between must belong to the number: "here is bad block 17:" gives 17, while
    // "17 x" in the same place gives nothing.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return n;
}

std::optional<int> dump_start(std::string_view text) {
    return int_between(text, "here is bad block ", ":");
}

std::optional<int> dump_end(std::string_view text) {
    return int_between(text, "end of bad block ", "");
}

namespace {

// The longest end line of a dump: "<name>:<elapsed>: hh:mm:ss :child <n>: end of bad block <n>".
constexpr size_t kLongestEndLine = 256;

}  // namespace

void LogReader::take_line(std::string_view line, std::vector<LogLine>& out) {
    LogLine parsed;
    if (!parse_prefixed(line, name_, parsed)) {
        // The failed parse left `parsed` at its defaults, so the line goes on as plain text
        // without a prefix.
        parsed.text = std::string(line);
    } else if (auto block = dump_start(parsed.text); block && !copied_output(parsed.text)) {
        // The opening line is kept whole, because the end line is later compared with its child,
        // elapsed time and clock. It is also handed out as an ordinary line, ahead of the dump's
        // bytes.
        dump_ = OpenDump{parsed, *block, 0};
    }
    out.push_back(std::move(parsed));
}

// Ends the open dump whose block starts at `pos` when its end can be told: once the window of
// bytes that may hold its end line is here, or `forced`. Advances `pos` past the dump.
bool LogReader::end_dump(size_t& pos, bool forced, std::vector<LogLine>& out) {
    // Needs an open dump. `d` refers into dump_, so dump_ may be reset only after its last use.
    const OpenDump& d = *dump_;
    size_t avail = pending_.size() - pos;
    // An end line found early isn't taken at once: a better match may still arrive within the
    // window, so the choice waits until all candidates are here.
    if (!forced && avail < kLongestDump + kLongestEndLine) return false;
    size_t window = std::min(avail, kLongestDump);
    size_t best = std::string::npos, best_end = 0;
    bool best_exact = false;
    LogLine best_line;
    const std::string& name = d.head.name;
    // Looks for the name at any byte, not just after a newline, since the dumped bytes needn't end
    // with one. The window is inclusive: after a dump of exactly kLongestDump bytes the end line
    // starts right at its edge.
    for (size_t at = pending_.find(name, pos); at != std::string::npos && at - pos <= window;
         at = pending_.find(name, at + 1)) {
        // One byte more than the longest end line, to leave room for its newline. A name with no
        // newline that near can't begin an end line.
        size_t span = std::min(pending_.size() - at, kLongestEndLine + 1);
        const char* found = static_cast<const char*>(memchr(pending_.data() + at, '\n', span));
        if (found == nullptr) continue;
        size_t nl = static_cast<size_t>(found - pending_.data());
        LogLine end;
        std::string_view line(pending_.data() + at, nl - at);
        if (!parse_prefixed(line, name, end) || end.child != d.head.child) continue;
        if (dump_end(end.text) != d.block) continue;
        bool exact = end.elapsed == d.head.elapsed && end.clock == d.head.clock;
        // The dumped bytes may themselves contain text that looks like an end line. A candidate
        // with the opening line's elapsed time and clock beats one without; between equals the
        // later wins. With a loose match at 100, an exact one at 300 and a loose one at 500, the
        // one at 300 is taken.
        if (exact || !best_exact) {
            best = at;
            best_end = nl + 1;
            best_exact = exact;
            best_line = std::move(end);
        }
    }
    LogLine data;
    data.dump = true;
    data.newline = false;
    if (best == std::string::npos) {
        // No end line: the dump was cut (its writer died, or the disk was full); it takes no more
        // than a block's bytes.
        data.text = pending_.substr(pos, window);
        pos += window;
        out.push_back(std::move(data));
    } else {
        // The data stops where the end line begins and may be empty. The end line follows as a
        // line of its own.
        data.text = pending_.substr(pos, best - pos);
        pos = best_end;
        out.push_back(std::move(data));
        out.push_back(std::move(best_line));
    }
    dump_.reset();
    return true;
}

// Works through pending_ from the front, switching between whole lines and dumps. `pos` marks what
// has been handed out, and the bytes before it are erased in one go after the loop. `how` decides
// what happens to an unfinished rest.
std::vector<LogLine> LogReader::drain(Drain how) {
    std::vector<LogLine> out;
    size_t pos = 0;
    for (;;) {
        if (dump_) {
            // At the end of the log a dump is closed with whatever is there. Otherwise it takes
            // two settle() calls with the same dump open; the first leaves time for the rest to
            // arrive.
            bool forced = how == Drain::ended || (how == Drain::settled && dump_->settles >= 2);
            if (!end_dump(pos, forced, out)) break;
            continue;
        }
        size_t nl = pending_.find('\n', pos);
        if (nl == std::string::npos) break;
        take_line(std::string_view(pending_).substr(pos, nl - pos), out);
        pos = nl + 1;
    }
    // What stays is an unfinished line or the bytes of an open dump.
    pending_.erase(0, pos);
    // An open dump's bytes must stay together, so they skip the cutting of long lines below.
    if (dump_) return out;
    if (how == Drain::ended) {
        // The last line had no newline; the flag records that for whoever writes the text out
        // again.
        if (!pending_.empty()) {
            take_line(pending_, out);
            out.back().newline = false;
            // An unfinished here-is line opens nothing: nothing follows it.
            dump_.reset();
        }
        pending_.clear();
        return out;
    }
    // A program that writes on without a newline must not make the harness hold it all: each
    // piece this long goes on as raw text.
    while (pending_.size() > kLongestLine) {
        LogLine raw;
        raw.text = pending_.substr(0, kLongestLine);
        raw.newline = false;
        out.push_back(std::move(raw));
        pending_.erase(0, kLongestLine);
    }
    return out;
}

// The bytes may break off anywhere, even inside a prefix; the incomplete part waits for the next
// call.
std::vector<LogLine> LogReader::feed(std::string_view bytes) {
    pending_.append(bytes);
    return drain(Drain::waiting);
}

std::vector<LogLine> LogReader::settle() {
    // Counted before draining, so the second call for the same dump already forces its end. Calls
    // to feed() in between don't reset the count.
    if (dump_) dump_->settles++;
    return drain(Drain::settled);
}

// Afterwards nothing is pending and no dump is open.
std::vector<LogLine> LogReader::finish() {
    return drain(Drain::ended);
}

// Drops bytes from the end of what is still held. Lines already handed out aren't recalled, and a
// count larger than the rest just empties it.
void LogReader::take_back(size_t bytes) {
    pending_.erase(pending_.size() - std::min(bytes, pending_.size()));
}

std::vector<LogLine> read_log_text(std::string_view text, const std::string& test_name) {
    LogReader reader(test_name);
    auto lines = reader.feed(text);
    // finish() adds the last line when it lacks a newline, and closes a dump that never ended.
    for (auto& l : reader.finish()) lines.push_back(std::move(l));
    return lines;
}

// Expects the five keys in this order, each line ended by a newline, and nothing after them. A
// file caught half written therefore gives nothing instead of a partial status.
std::optional<Status> parse_status_text(std::string_view text) {
    static constexpr std::string_view keys[5] = {
        "running=", "iteration=", "errors=", "pid=", "elapsed="};
    Status st;
    size_t pos = 0;
    for (int i = 0; i < 5; i++) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) return std::nullopt;
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.substr(0, keys[i].size()) != keys[i]) return std::nullopt;
        std::string_view value = line.substr(keys[i].size());
        if (i == 0) {
            if (value != "Starting" && value != "Running" && value != "Stopped")
                return std::nullopt;
            st.running = std::string(value);
            continue;
        }
        size_t vp = 0;
        long n = 0;
        // The number must fill the whole value: "errors=12x" is refused.
        if (!read_int(value, vp, n) || vp != value.size()) return std::nullopt;
        if (i == 4) {
            st.elapsed = n;
        } else {
            // read_int() can return up to 12 digits, more than the int fields hold, so the range
            // is checked before the cast. Elapsed time stays a long and needs no check.
            if (n < -2147483648L || n > 2147483647L) return std::nullopt;
            (i == 1 ? st.iteration : i == 2 ? st.errors : st.pid) = static_cast<int>(n);
        }
    }
    if (pos != text.size()) return std::nullopt;
    return st;
}

// Kind "written" with unit "Mb/sec" gives "written Mb/sec". A cpu figure's kind, such as "MIPS
// (add/sub)", already contains its unit, and for scattered writes the unit alone says it all.
std::string Figure::label() const {
    if (unit == "MIPS" || unit == "MFLOPS") return kind;
    if (kind == "writes") return unit;
    return kind + " " + unit;
}

namespace {

// Reads the exact text of a figure line from left to right.
struct Cursor {
    std::string_view s;
    size_t pos = 0;

    // A mismatch leaves `pos` where it was, so alternatives can be tried one after another.
    bool literal(std::string_view w) {
        if (s.substr(pos, w.size()) != w) return false;
        pos += w.size();
        return true;
    }
    void spaces() {
        while (pos < s.size() && s[pos] == ' ') pos++;
    }
    template <typename T>
    bool number(T& value) {
        // from_chars skips no leading blanks, so callers call spaces() first where a number may be
        // padded.
        auto r = std::from_chars(s.data() + pos, s.data() + s.size(), value);
        if (r.ec != std::errc()) return false;
        pos = static_cast<size_t>(r.ptr - s.data());
        return true;
    }
    // One of `words`, then `after`.
    bool one_of(std::initializer_list<std::string_view> words, std::string_view after,
                std::string& got) {
        // The first fitting word wins. A word that begins another has to come after it in the
        // list, unless `after` tells them apart.
        for (auto w : words) {
            if (s.substr(pos, w.size() + after.size()) == std::string(w) + std::string(after)) {
                got = std::string(w);
                pos += w.size() + after.size();
                return true;
            }
        }
        return false;
    }
    bool at_end() const { return pos == s.size(); }
};

// "%d blocks <kind>, %d seconds, %4.2f <unit>": the data tests' summaries.
bool blocks_figure(std::string_view line, Figure& f) {
    // "100 blocks written, 5 seconds, 1.25 Mb/sec" gives blocks 100, kind "written", seconds 5,
    // value 1.25 and unit "Mb/sec".
    Cursor c{line};
    c.spaces();
    if (!c.number(f.blocks) || !c.literal(" blocks ") ||
        !c.one_of({"written", "summed", "transmitted", "received", "swept"}, ", ", f.kind))
        return false;
    c.spaces();
    if (!c.number(f.seconds) || !c.literal(" seconds, ")) return false;
    c.spaces();
    return c.number(f.value) && c.literal(" ") && c.one_of({"Mb/sec", "Kb/sec"}, "", f.unit) &&
           c.at_end();
}

// "%lld writes, %d seconds, %4.2f writes/sec": the memory test's scattered writes.
bool writes_figure(std::string_view line, Figure& f) {
    Cursor c{line};
    long long writes = 0;
    c.spaces();
    // The number of writes has to be there for the line to match, but it isn't kept in the figure.
    if (!c.number(writes) || !c.literal(" writes, ")) return false;
    c.spaces();
    if (!c.number(f.seconds) || !c.literal(" seconds, ")) return false;
    c.spaces();
    if (!c.number(f.value) || !c.literal(" writes/sec") || !c.at_end()) return false;
    f.kind = "writes";
    f.unit = "writes/sec";
    return true;
}

// "%7.2f MIPS (add/sub)" and the three others of the cpu test.
bool cpu_figure(std::string_view line, Figure& f) {
    Cursor c{line};
    std::string op;
    c.spaces();
    if (!c.number(f.value) || !c.literal(" ") || !c.one_of({"MIPS", "MFLOPS"}, " (", f.unit) ||
        !c.one_of({"add/sub", "mul/div"}, ")", op) || !c.at_end())
        return false;
    // The unit is repeated inside the kind, which keeps add/sub and mul/div results apart: "812.50
    // MIPS (add/sub)" has kind "MIPS (add/sub)" and unit "MIPS".
    f.kind = f.unit + " (" + op + ")";
    return true;
}

}  // namespace

std::optional<Figure> parse_figure(std::string_view text) {
    // Only the first 200 characters are looked at, which bounds the work on a long raw line.
    std::string_view line = text.substr(0, 200);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    for (auto parse : {blocks_figure, writes_figure, cpu_figure}) {
        // A fresh figure for each attempt, since a parser that fails midway may already have
        // filled some fields.
        Figure f;
        // from_chars also accepts "inf" and "nan" as numbers; they are no measurement.
        if (parse(line, f) && std::isfinite(f.value)) return f;
    }
    return std::nullopt;
}

namespace {

constexpr long kMostBlocks = 1L << 40;  // far beyond any medium, and no overflow in a count

bool block_number(Cursor& c, long& n) {
    size_t at = c.pos;
    // The first character must be a digit, which shuts out a minus sign. Failure puts the cursor
    // back to where it was.
    if (at >= c.s.size() || !is_digit(c.s[at]) || !c.number(n) || n < 0 || n >= kMostBlocks) {
        c.pos = at;
        return false;
    }
    return true;
}

// "A-B<between> (K blocks)" with K = B-A+1.
bool block_range(Cursor& c, BlockRange& r, std::string_view between = "") {
    long k = 0;
    if (!block_number(c, r.first) || !c.literal("-") || !block_number(c, r.last) ||
        !c.literal(between) || !c.literal(" (") || !block_number(c, k) || !c.literal(" blocks)"))
        return false;
    // The stated count must agree with the range: "100-107 (8 blocks)" passes, "100-107 (7
    // blocks)" is refused.
    return r.first <= r.last && k == r.count();
}

// A reason runs to the end of the line; it is the system's text, never empty.
bool reason_text(Cursor& c, std::string& reason) {
    if (!c.literal(": ") || c.at_end()) return false;
    reason = std::string(c.s.substr(c.pos));
    c.pos = c.s.size();
    return true;
}

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// "0x" and at least three hex digits: an offset within the block.
bool hex_offset(Cursor& c, int& offset) {
    if (!c.literal("0x")) return false;
    size_t digits = 0;
    long value = 0;
    // At most 8 digits are taken, so the value can't overflow a 64-bit long. "0x1ff" gives 511;
    // "0x1f" has too few digits.
    while (c.pos < c.s.size() && hex_digit(c.s[c.pos]) >= 0 && digits < 8) {
        value = value * 16 + hex_digit(c.s[c.pos]);
        c.pos++;
        digits++;
    }
    if (digits < 3 || value >= 1 << 20) return false;
    offset = static_cast<int>(value);
    return true;
}

// Bytes as "HH HH ..." (with " ..." after the 8th of a longer run): `length` bytes, of which
// the first 8 are shown when the run is longer.
bool hex_bytes(Cursor& c, int length, std::string& out) {
    // A run of 3 needs three pairs and nothing more; a run of 20 needs eight pairs and then "
    // ...". The bytes are appended to `out`, which should start empty.
    int shown = std::min(length, 8);
    for (int i = 0; i < shown; i++) {
        if (i > 0 && !c.literal(" ")) return false;
        if (c.pos + 2 > c.s.size()) return false;
        int hi = hex_digit(c.s[c.pos]), lo = hex_digit(c.s[c.pos + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        c.pos += 2;
    }
    return length <= 8 || c.literal(" ...");
}

bool byte_run(Cursor& c, ByteRun& run) {
    // "0x010-0x013: 00 00 00 00 for ff ff ff ff" gives offset 16 and length 19 - 16 + 1 = 4, with
    // the bytes read before the bytes expected. A lone offset is a run of 1.
    int last = 0;
    if (!hex_offset(c, run.offset)) return false;
    last = run.offset;
    if (c.literal("-") && !hex_offset(c, last)) return false;
    if (last < run.offset || last >= 1 << 16) return false;
    run.length = last - run.offset + 1;
    return c.literal(": ") && hex_bytes(c, run.length, run.read) && c.literal(" for ") &&
           hex_bytes(c, run.length, run.expected);
}

bool milliseconds(Cursor& c, double& ms) {
    return c.number(ms) && std::isfinite(ms) && ms >= 0 && c.literal(" ms");
}

}  // namespace

std::optional<ExtentLine> parse_extent(std::string_view text) {
    ExtentLine e;
    Cursor c{text};
    if (c.literal("ERROR: read error on blocks ") || c.literal("ERROR: write error on blocks ")) {
        // "ERROR: " takes 7 characters, so index 7 holds the first letter of "read" or "write".
        e.kind = text[7] == 'r' ? ExtentLine::unreadable : ExtentLine::unwritable;
        if (block_range(c, e.blocks) && reason_text(c, e.reason)) return e;
        // Once an opening has matched, no other wording can fit, so a fault further on ends the
        // search.
        return std::nullopt;
    }
    if (c.literal("ERROR: blocks ")) {
        e.kind = ExtentLine::not_matching;
        if (block_range(c, e.blocks, " not match") && c.at_end()) return e;
        return std::nullopt;
    }
    if (c.literal("NOTE: blocks ")) {
        e.kind = ExtentLine::not_read;
        if (block_range(c, e.blocks, " not read") &&
            c.literal(": skipped after a run of unreadable blocks") && c.at_end())
            return e;
    }
    return std::nullopt;
}

std::optional<long> unreadable_block(std::string_view text) {
    Cursor c{text};
    long n = 0;
    if (c.literal("ERROR: read error on block ")) {
        // This wording must carry a reason. It is checked for being there, then dropped; the
        // floppy and CDROM wordings below must end at the number.
        std::string reason;
        if (block_number(c, n) && reason_text(c, reason)) return n;
        return std::nullopt;
    }
    if (c.literal("Read error on floppy, block ") || c.literal("Read error on CDROM, block "))
        if (block_number(c, n) && c.at_end()) return n;
    return std::nullopt;
}

std::optional<PassCoverage> parse_coverage(std::string_view text) {
    PassCoverage p;
    Cursor c{text};
    if (!c.literal("pass verified ") || !block_number(c, p.verified) || !c.literal(" of ") ||
        !block_number(c, p.of) || !c.literal(" blocks: ") || !block_number(c, p.good) ||
        !c.literal(" good, ") || !block_number(c, p.unreadable) || !c.literal(" unreadable, ") ||
        !block_number(c, p.not_matching) || !c.literal(" not matching, ") ||
        !block_number(c, p.not_read) || !c.literal(" not read; ended by ") ||
        !c.one_of({"end of medium", "end of data", "error maximum", "stop", "run time"}, "",
                  p.ended_by) ||
        !c.at_end())
        return std::nullopt;
    // Blocks that were unreadable or not read don't count as verified: 95 good and 5 not matching
    // must come with 100 verified.
    if (p.verified != p.good + p.not_matching) return std::nullopt;
    return p;
}

std::optional<ByteDiff> parse_byte_diff(std::string_view text) {
    ByteDiff d;
    Cursor c{text};
    long count = 0;
    if (!c.literal("bad block ") || !block_number(c, d.block) || !c.literal(": ") ||
        !block_number(c, count) || count < 1 || count > 1 << 16 || !c.literal(" bytes differ at "))
        return std::nullopt;
    // The cast can't lose anything, as the count was just limited to 65536.
    d.count = static_cast<int>(count);
    bool more = false;
    int shown = 0, total = 0, end = -1;
    // For "3 bytes differ at 0x010-0x011: 00 00 for ff ff; 0x020: 01 for 02" the loop takes runs
    // of 2 and 1, so `total` and `shown` both reach the stated 3.
    for (;;) {
        ByteRun run;
        if (!byte_run(c, run) || run.offset <= end) return std::nullopt;  // in order, apart
        end = run.offset + run.length - 1;
        total += run.length;
        // A long run contributes only the 8 bytes it displays, so `shown` can fall behind `total`.
        shown += static_cast<int>(run.read.size());
        d.runs.push_back(std::move(run));
        if (c.at_end()) break;
        if (!c.literal("; ")) return std::nullopt;
        if (c.literal("...")) {
            more = true;
            break;
        }
        // After an eighth run only the end of the text or "; ..." may follow.
        if (d.runs.size() == 8) return std::nullopt;
    }
    // The runs may cover less than the stated count only when "..." says that some were left out.
    if (!c.at_end() || total > d.count || (!more && total != d.count)) return std::nullopt;
    // Listing every run isn't enough: a single run of 20 bytes shows 8, so this is false.
    d.all_shown = !more && shown == d.count;
    return d;
}

std::optional<Latency> parse_latency(std::string_view text) {
    Latency l;
    Cursor c{text};
    // "read latency: p50 0.5 ms, p99 12 ms, slowest 80.25 ms at block 4096" fits. The three times
    // must be finite and not negative.
    if (!c.one_of({"read", "write"}, " latency: p50 ", l.op) || !milliseconds(c, l.p50) ||
        !c.literal(", p99 ") || !milliseconds(c, l.p99) || !c.literal(", slowest ") ||
        !milliseconds(c, l.slowest) || !c.literal(" at block ") || !block_number(c, l.block) ||
        !c.at_end())
        return std::nullopt;
    return l;
}

std::optional<SlowRequest> parse_slow_request(std::string_view text) {
    SlowRequest r;
    Cursor c{text};
    bool error = c.literal("ERROR: block ");
    if (!error && !c.literal("WARNING: block ")) return std::nullopt;
    if (!block_number(c, r.block) || !c.literal(" took ") || !c.number(r.seconds) ||
        !std::isfinite(r.seconds) || r.seconds < 0 || !c.literal(" s to ") ||
        !c.one_of({"read", "write"}, "", r.op))
        return std::nullopt;
    // A warning ends after the operation and sets no limit; an error must go on to name the limit
    // that was passed.
    if (!error) return c.at_end() ? std::optional(r) : std::nullopt;
    long limit = 0;
    // "ERROR: block 9 took 31.5 s to read, over the limit of 30 s" gives limit 30. The upper bound
    // keeps the cast to int below in range.
    if (!c.literal(", over the limit of ") || !block_number(c, limit) || limit < 1 ||
        limit > 1 << 20 || !c.literal(" s") || !c.at_end())
        return std::nullopt;
    r.limit = static_cast<int>(limit);
    return r;
}

const std::vector<std::pair<std::string, int>>& runtime_labels() {
    // Built from runtime_table on the first call and kept until the program ends, so the returned
    // reference stays valid.
    static const std::vector<std::pair<std::string, int>> table = [] {
        std::vector<std::pair<std::string, int>> rows;
        for (const RuntimeRow& row : runtime_table) rows.emplace_back(row.label, row.seconds);
        return rows;
    }();
    return table;
}

int runtime_seconds(std::string_view label) {
    // A string_view needn't end in a zero byte, so a string copy supplies the C string.
    return runtime_seconds_of(std::string(label).c_str());
}

}  // namespace certify
