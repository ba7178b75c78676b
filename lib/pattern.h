// The standard test block and the block checksum, shared by every data test: a file, disc, stick
// or image written by one program is verified by another.
//
// A block is 64 records of 16 bytes, "SSSbNNNNNNNoHHH\n": the file number (its three low digits),
// the block number (its seven low digits) and the record's offset in the block in hex (three
// digits, modulo 4096).
#pragma once

constexpr int kPatternRecordSize = 16;

// Writes the records of block `block` of file `seed` for `count` bytes (one 16-byte record for
// each started 16 bytes) and one zero byte behind the last record: out needs count rounded up to
// 16, plus 1, bytes.
void makeblock(char* out, int seed, int block, int count);
void itoa(unsigned value, char* out);  // ten decimal digits and a terminator
void itox(unsigned value, char* out);  // eight upper-case hex digits and a terminator
int sumr(int seed, const unsigned char* data, int len);  // the 16-bit checksum of `sum -r`

// Reads the record that starts at `p` (16 bytes must be readable there): 1 and the three fields
// when the bytes are a well-formed record, 0 otherwise.
int parse_pattern_record(const char* p, unsigned* file, unsigned* block, unsigned* offset);
