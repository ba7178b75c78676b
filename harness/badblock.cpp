/*
 * Diagnoses a dumped 1024-byte block that did not match the generated test pattern.
 * decode_bad_block drives the work: it first tries to restore the full block from a list of
 * differing bytes, then scans the bytes for pattern records and groups these by the address each
 * one says the dump came from. The share held by the largest group picks the verdict, and a
 * describe helper puts it into words. The helpers for changed and misplaced blocks also fill
 * fields of the BadBlock, while the others only return text. pattern_block supplies the expected
 * bytes for both the rebuild and the comparison.
 */
#include "badblock.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "pattern.h"

namespace certify {

namespace {

constexpr int kBlockSize = 1024;
constexpr int kRecord = kPatternRecordSize;

// The bounds test comes first because the parser gets a bare pointer and no length. The position
// is where the record was found, which can differ from the offset the record states; source_of
// works on that difference.
bool record_at(std::string_view s, size_t p, PatternRecord& r) {
    if (p + kRecord > s.size()) return false;
    if (!parse_pattern_record(s.data() + p, &r.file, &r.block, &r.offset)) return false;
    r.position = static_cast<int>(p);
    return true;
}

// A quote character is given in hex only, since the other printable bytes are shown between
// quotes: A gives 'A' (0x41), a quote gives 0x27.
std::string printable(unsigned char c) {
    char out[16];
    if (c >= 0x20 && c < 0x7f && c != '\'')
        std::snprintf(out, sizeof out, "'%c' (0x%02X)", c, c);
    else
        std::snprintf(out, sizeof out, "0x%02X", c);
    return out;
}

// Where a record says the dump's first byte lies: the byte address of the dump's start within
// the file the record names.
long long source_of(const PatternRecord& r) {
    // A record of block 7 and offset 64 found at position 64 gives 7168, the start of block 7.
    // Found at position 60 it gives 7172, so the data is shifted by 4 bytes. The result is
    // negative when a record of block 0 lies further into the dump than its own offset. The
    // widening to long long must come before the multiplication, or large block numbers would
    // overflow.
    return static_cast<long long>(r.block) * kBlockSize + r.offset - r.position;
}

std::string place(unsigned file, long long address) {
    char out[96];
    if (address >= 0 && address % kBlockSize == 0)
        std::snprintf(out, sizeof out, "block %lld of file %u", address / kBlockSize, file);
    else if (address >= 0)
        std::snprintf(out, sizeof out, "offset %lld of block %lld of file %u", address % kBlockSize,
                      address / kBlockSize, file);
    else
        std::snprintf(out, sizeof out, "%lld bytes before block 0 of file %u", -address, file);
    return out;
}

std::string describe_not_pattern(std::string_view bytes) {
    char out[160];
    if (bytes.empty())
        return "not pattern at all: the block starts with a zero byte (zeroed or unwritten data)";
    bool same = std::all_of(bytes.begin(), bytes.end(), [&](char c) { return c == bytes[0]; });
    if (same) {
        std::snprintf(out, sizeof out, "not pattern at all: %zu bytes of %s", bytes.size(),
                      printable(static_cast<unsigned char>(bytes[0])).c_str());
        return out;
    }
    std::string preview;
    // The limit is tested before each byte is added, and an escape takes four characters, so the
    // preview ends at 27 characters at most.
    for (size_t i = 0; i < bytes.size() && preview.size() < 24; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f) {
            preview += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            preview += hex;
        }
    }
    std::snprintf(out, sizeof out,
                  "not pattern at all: no pattern record in %zu bytes, starting \"%s\"",
                  bytes.size(), preview.c_str());
    return out;
}

}  // namespace

// Builds the block up to and including record k and keeps only its tail, so the record is exactly
// what makeblock puts there.
std::string pattern_record(unsigned file, unsigned block, unsigned k) {
    return pattern_block(file, block, static_cast<int>((k + 1) * kRecord)).substr(k * kRecord);
}

std::string pattern_block(unsigned file, unsigned block, int size) {
    if (size <= 0) return "";
    // makeblock writes whole records and a terminator behind them.
    std::string out(static_cast<size_t>(size) + kRecord + 1, '\0');
    makeblock(out.data(), static_cast<int>(file), static_cast<int>(block), size);
    // Cuts off the terminator and whatever part of the last record lies beyond the requested size.
    out.resize(static_cast<size_t>(size));
    return out;
}

std::vector<PatternRecord> find_records(std::string_view bytes) {
    std::vector<PatternRecord> out;
    for (size_t p = 0; p + kRecord <= bytes.size();) {
        PatternRecord r;
        if (record_at(bytes, p, r)) {
            out.push_back(r);
            p += kRecord;
        } else {
            // Moving on by a single byte finds records at any alignment, so shifted data and
            // records behind a damaged stretch are still recognised. After a hit the scan skips
            // the whole record, which keeps the results in rising order without overlap.
            p++;
        }
    }
    return out;
}

std::vector<std::string> record_runs(const BadBlock& bb) {
    std::vector<std::string> out;
    char line[160];
    int at = 0;  // the first byte not yet described
    const int size = static_cast<int>(bb.bytes.size());
    size_t i = 0;
    // One round can add two lines, a gap and a run, so the list may pass 64 by one before the
    // closing line is added.
    while (i < bb.records.size() && out.size() < 64) {
        const auto& first = bb.records[i];
        if (first.position > at) {
            std::snprintf(line, sizeof line, "bytes %d-%d: no record", at, first.position - 1);
            out.push_back(line);
        }
        size_t j = i;
        // A run goes on only while both the position in the dump and the stated offset advance by
        // one record within the same file and block.
        while (j + 1 < bb.records.size() &&
               bb.records[j + 1].position == bb.records[j].position + kRecord &&
               bb.records[j + 1].file == first.file && bb.records[j + 1].block == first.block &&
               bb.records[j + 1].offset == bb.records[j].offset + kRecord)
            j++;
        // The byte range ends at the last byte of the run, but the offset range ends at the start
        // offset of its last record.
        std::snprintf(line, sizeof line, "bytes %d-%d: file %03u, block %07u, offsets %03X-%03X",
                      first.position, bb.records[j].position + kRecord - 1, first.file, first.block,
                      first.offset, bb.records[j].offset);
        out.push_back(line);
        at = bb.records[j].position + kRecord;
        i = j + 1;
    }
    if (i < bb.records.size()) {
        out.push_back("...");
    } else if (at < size) {
        std::snprintf(line, sizeof line, "bytes %d-%d: no record", at, size - 1);
        out.push_back(line);
    }
    return out;
}

namespace {

// Several sources, none holding three quarters: the pieces in the order of the dump.
std::string describe_mixed(const BadBlock& bb) {
    std::string pieces;
    int shown = 0;
    size_t i = 0;
    while (i < bb.records.size() && shown < 4) {
        size_t j = i;
        // Unlike the runs of record_runs, a piece may cross from one block into the next, because
        // the key is the dump's source address and not the block number.
        auto key = std::make_pair(bb.records[i].file, source_of(bb.records[i]));
        while (j + 1 < bb.records.size() &&
               std::make_pair(bb.records[j + 1].file, source_of(bb.records[j + 1])) == key &&
               bb.records[j + 1].position == bb.records[j].position + kRecord)
            j++;
        char piece[160];
        std::snprintf(piece, sizeof piece, "%sbytes %d-%d from %s", shown ? ", " : "",
                      bb.records[i].position, bb.records[j].position + kRecord - 1,
                      place(key.first, key.second + bb.records[i].position).c_str());
        pieces += piece;
        shown++;
        i = j + 1;
    }
    if (i < bb.records.size()) pieces += ", ...";
    return "pieces from several places: " + pieces;
}

// The right block (of `file`, at `addr`): fills bb.changes and tells the first of them. `diff`
// adds the changes a cut dump does not show.
std::string describe_changed(BadBlock& bb, unsigned file, long long addr, const ByteDiff* diff) {
    std::string expected = pattern_block(file, static_cast<unsigned>(addr / kBlockSize));
    const int size = static_cast<int>(bb.bytes.size());
    for (int i = 0; i < size && i < kBlockSize; i++) {
        if (bb.bytes[i] != expected[i])
            bb.changes.push_back({i, static_cast<unsigned char>(expected[i]),
                                  static_cast<unsigned char>(bb.bytes[i])});
    }
    // Positions below the dump's size were compared above already; taking them from the diff too
    // would list them twice.
    if (diff != nullptr) {
        for (const auto& run : diff->runs)
            for (size_t i = 0; i < run.read.size(); i++) {
                int at = run.offset + static_cast<int>(i);
                if (at >= size && at < kBlockSize)
                    bb.changes.push_back({at, static_cast<unsigned char>(run.expected[i]),
                                          static_cast<unsigned char>(run.read[i])});
            }
    }
    bb.changed_bytes = static_cast<int>(bb.changes.size());
    // The diff may count more differing bytes than its runs show, so the larger number is
    // reported.
    if (diff != nullptr) bb.changed_bytes = std::max(bb.changed_bytes, diff->count);
    if (bb.changes.empty()) return "the right block, every byte shown as expected";
    char line[320];
    std::snprintf(line, sizeof line, "the right block (%s) with %d byte%s changed",
                  place(file, addr).c_str(), bb.changed_bytes, bb.changed_bytes == 1 ? "" : "s");
    std::string what = line;
    for (size_t i = 0; i < bb.changes.size() && i < 3; i++) {
        const auto& c = bb.changes[i];
        std::snprintf(line, sizeof line, "%s offset 0x%03X holds %s for %s", i == 0 ? ":" : ",",
                      c.position, printable(c.found).c_str(), printable(c.expected).c_str());
        what += line;
    }
    if (bb.changes.size() > 3) what += ", ...";
    return what;
}

// Whole pattern records from the wrong place: another file, another block, or shifted.
std::string describe_misplaced(BadBlock& bb, unsigned file, long long addr, unsigned want_file,
                               long long want_addr) {
    char line[320];
    long long delta = addr - want_addr;
    if (file != want_file) {
        bb.kind = "other-file";
        std::snprintf(line, sizeof line, "another file's pattern: %s, not of file %u",
                      place(file, addr).c_str(), want_file);
    } else if (delta % kBlockSize == 0) {
        // With block 7 wanted (7168) and records pointing to 10240, the difference is 3072, so
        // moved_by is 3 and the text says 3 blocks after. A difference of zero in the wanted file
        // does not get here, as the caller treats it as a changed block.
        bb.kind = "moved";
        long long n = delta / kBlockSize;
        bb.moved_by = n;
        std::snprintf(line, sizeof line, "a whole block from another place: %s, %lld block%s %s",
                      place(file, addr).c_str(), n < 0 ? -n : n, (n == 1 || n == -1) ? "" : "s",
                      n < 0 ? "before" : "after");
    } else {
        bb.kind = "shifted";
        std::snprintf(line, sizeof line, "the data shifted by %lld bytes: the block starts at %s",
                      delta, place(file, addr).c_str());
    }
    return line;
}

}  // namespace

namespace {

// The block as read, when `diff` lists every byte that differs and agrees with what was dumped.
bool rebuild(BadBlock& bb, unsigned want_file, long long want_addr, const ByteDiff& diff) {
    // Starts from the expected block and puts the read bytes over it. A run that leaves the block
    // or disagrees with the pattern ends the attempt, and bb stays untouched until every check has
    // passed.
    if (!diff.all_shown || diff.block != bb.block) return false;
    std::string read = pattern_block(want_file, static_cast<unsigned>(want_addr / kBlockSize));
    for (const auto& run : diff.runs) {
        if (run.offset + run.length > kBlockSize) return false;
        for (int i = 0; i < run.length; i++) {
            if (read[run.offset + i] != run.expected[i]) return false;
            read[run.offset + i] = run.read[i];
        }
    }
    // The dump is the block up to its first zero byte.
    size_t shown = read.find('\0');
    if (read.substr(0, shown) != bb.bytes) return false;
    bb.bytes = read;
    bb.rebuilt = true;
    return true;
}

}  // namespace

BadBlock decode_bad_block(std::string_view bytes, int block, int expected_file,
                          const ByteDiff* diff) {
    BadBlock bb;
    bb.block = block;
    bb.expected_file = expected_file;
    bb.bytes = std::string(bytes.substr(0, std::min<size_t>(bytes.size(), 64 * 1024)));
    // File and block numbers are reduced to the three and seven digits by which they are compared
    // with the records: block 10000005 is looked for as block 5. Negative numbers count as 0 here,
    // while bb keeps the values as given.
    const unsigned want_file = static_cast<unsigned>(expected_file < 0 ? 0 : expected_file) % 1000;
    const long long want_addr =
        static_cast<long long>(static_cast<unsigned>(block < 0 ? 0 : block) % 10000000) *
        kBlockSize;
    // This must run before the records are searched, so that records behind the first zero byte
    // are found in a rebuilt block.
    if (diff != nullptr && (diff->block != block || rebuild(bb, want_file, want_addr, *diff)))
        diff = nullptr;  // another block's, or all it tells is in the bytes now
    bb.records = find_records(bb.bytes);
    const int size = static_cast<int>(bb.bytes.size());
    std::string cut;
    if (size < kBlockSize) {
        char line[64];
        std::snprintf(line, sizeof line, "; only %d bytes shown (a zero byte follows)", size);
        cut = line;
    }

    // Group the records by the place they say the dump came from.
    std::map<std::pair<unsigned, long long>, int> groups;
    for (const auto& r : bb.records) groups[{r.file, source_of(r)}]++;
    int covered = static_cast<int>(bb.records.size()) * kRecord;
    // Records must cover at least a quarter of the dump, with its size counted as 1024 at most: a
    // full block needs 256 bytes of them.
    if (bb.records.empty() || covered * 4 < std::min(size, kBlockSize)) {
        bb.kind = "not-pattern";
        bb.diagnosis = describe_not_pattern(bb.bytes) + cut;
        return bb;
    }
    // A tie does not affect the verdict, since two equally large groups each hold half of the
    // records at most and end up as mixed.
    auto main_group = std::max_element(groups.begin(), groups.end(),
                                       [](auto& a, auto& b) { return a.second < b.second; });
    auto [file, addr] = main_group->first;
    int main_bytes = main_group->second * kRecord;

    // The largest group needs three quarters of the records: of 8 records, 6 are enough, while 5
    // give a mixed block, even if those 5 belong to the wanted place.
    if (main_bytes * 4 < covered * 3) {
        bb.kind = "mixed";
        bb.diagnosis = describe_mixed(bb) + cut;
    } else if (file == want_file && addr == want_addr) {
        bb.kind = "changed";
        bb.diagnosis = describe_changed(bb, want_file, want_addr, diff) + cut;
    } else {
        bb.diagnosis = describe_misplaced(bb, file, addr, want_file, want_addr);
        if (groups.size() > 1) bb.diagnosis += " (some records from elsewhere)";
        bb.diagnosis += cut;
    }
    return bb;
}

}  // namespace certify
