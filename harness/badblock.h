// The bad-block decoder. A data test that finds a block different from the pattern copies the
// block as read into its log between "here is bad block N:" and "end of bad block N". Every
// 16-byte record of the pattern names its file number, block number and offset, so the copy tells
// where the data really came from: the right block with some bytes changed, a whole block from
// another place on the medium, data shifted by some bytes, another file's pattern, or no pattern
// at all. This file reads those copies back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logread.h"

namespace certify {

// One well-formed record found in a dump, at any byte position.
struct PatternRecord {
    int position = 0;     // byte offset within the dump
    unsigned file = 0;    // the three digits of the file number
    unsigned block = 0;   // the seven digits of the block number
    unsigned offset = 0;  // the record's own offset within its block (0x000 to 0xFFF)
};

struct ByteChange {
    int position = 0;
    unsigned char expected = 0;
    unsigned char found = 0;
};

struct BadBlock {
    int block = -1;  // the block number the program reported
    int child = 0;   // the process that dumped it (0: the parent)
    long elapsed = 0;
    int iteration = 0;  // the test's iteration when the dump ended
    int expected_file = 0;
    // The block as dumped, up to its first zero byte; or the whole block as read, rebuilt from
    // the expected block and the list of every byte that differs (the line after the dump).
    std::string bytes;
    bool rebuilt = false;
    bool complete = false;  // the "end of bad block" line was seen
    std::vector<PatternRecord> records;
    std::vector<ByteChange> changes;  // for a right block with changed bytes
    int changed_bytes = 0;            // all of them, those beyond a cut dump too
    long long moved_by = 0;           // "moved": the blocks from here to where the data belongs
    std::string kind;       // "changed", "moved", "shifted", "other-file", "mixed", "not-pattern"
    std::string diagnosis;  // one line for a person
};

// The 16-byte record k of block `block` of file `file` (what the test programs write).
std::string pattern_record(unsigned file, unsigned block, unsigned k);
std::string pattern_block(unsigned file, unsigned block, int size = 1024);

// Every well-formed record in `bytes`, searched at every byte position.
std::vector<PatternRecord> find_records(std::string_view bytes);

// The records of a dump as runs of what they claim, in the order of the dump: "bytes 0-1023:
// file 000, block 0000033, offsets 000-3F0", and the stretches that hold no record.
std::vector<std::string> record_runs(const BadBlock& bb);

// Decodes one dumped block: `block` is the number the program reported, `expected_file` the file
// number it was checking (the child number for the disk and network tests, else 0). `diff`, the
// program's list of the bytes that differ in that block, shows what a dump cut at a zero byte
// hides: with every byte listed the block is rebuilt whole, else the listed changes are added.
BadBlock decode_bad_block(std::string_view bytes, int block, int expected_file,
                          const ByteDiff* diff = nullptr);

}  // namespace certify
