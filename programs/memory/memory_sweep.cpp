// The fill of the memory test's area and the sweep that checks it.
//
// The fill is a sequence of 64-bit words: word i (bytes 8i to 8i + 7 of the area) holds
// FILL_START + i * FILL_STEP, in the machine's own byte order. FILL_STEP is odd, so no two words
// of any area hold the same value: a cell that answers for another address, a page that was
// swapped for another, or one that came back empty are all seen, and every bit of the word takes
// both values across the area.
//
// The sweep reads the area in blocks of 128 words. A block is sound when its words XOR their fill
// values give 0, the first byte of its first word aside, which must hold its fill value or the
// 0x41 of the scattered writes. The loop over a block's words is a fixed-length reduction the
// compiler vectorises; the byte-by-byte look happens only for a block that is not sound, and there
// only in the words that differ.
#include <stdint.h>
#include <string.h>

#include <bit>

#include "memory_unit.h"

namespace {

constexpr uint64_t FILL_START = 0x6A09E667F3BCC909ull;
constexpr uint64_t FILL_STEP = 0x9E3779B97F4A7C15ull;
constexpr int WORD = 8;
constexpr int BLOCK_WORDS = MEMORY_BLOCK / WORD;
constexpr unsigned char WRITTEN = 0x41;  // what the scattered writes store

static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);
// The bits of a word that hold its first byte in memory.
constexpr uint64_t FIRST_BYTE =
    std::endian::native == std::endian::little ? 0xFFull : 0xFFull << 56;

// What is compared of each word of a block: everything but the first byte of the first word.
struct BlockMask {
    uint64_t bits[BLOCK_WORDS];
    constexpr BlockMask() : bits() {
        for (int k = 0; k < BLOCK_WORDS; k++) bits[k] = k == 0 ? ~FIRST_BYTE : ~0ull;
    }
};
constexpr BlockMask block_mask;

inline uint64_t fill_word(uint64_t index) {
    return FILL_START + index * FILL_STEP;
}

inline uint64_t load(const char* p) {
    uint64_t w;
    memcpy(&w, p, WORD);
    return w;
}

inline unsigned char first_byte(uint64_t w) {
    unsigned char b[WORD];
    memcpy(b, &w, WORD);
    return b[0];
}

// True when the block at `p`, whose first word is word `index` of the area, holds what it should.
inline bool block_sound(const char* p, uint64_t index) {
    uint64_t fill = fill_word(index);
    uint64_t expected = fill;
    uint64_t diff = 0;
    for (int k = 0; k < BLOCK_WORDS; k++) {
        diff |= (load(p + k * WORD) ^ expected) & block_mask.bits[k];
        expected += FILL_STEP;
    }
    unsigned char first = static_cast<unsigned char>(*p);
    return diff == 0 && (first == WRITTEN || first == first_byte(fill));
}

// Looks at bytes [from, to) of the area one by one and reports the wrong ones.
long long check_bytes(const char* area, size_t from, size_t to, MemoryWrongByte wrong,
                      void* context) {
    long long count = 0;
    for (size_t pos = from; pos < to; pos++) {
        unsigned char held = static_cast<unsigned char>(area[pos]);
        unsigned char expected = memory_fill_byte(pos);
        if (held == expected || (held == WRITTEN && pos % MEMORY_BLOCK == 0)) continue;
        wrong(context, pos, held, expected);
        count++;
    }
    return count;
}

// A block that is not sound: only the words that differ from their fill are looked at bytewise.
long long check_block(const char* area, size_t start, MemoryWrongByte wrong, void* context) {
    long long count = 0;
    for (int k = 0; k < BLOCK_WORDS; k++) {
        size_t pos = start + static_cast<size_t>(k) * WORD;
        if (k != 0 && load(area + pos) == fill_word(pos / WORD)) continue;
        count += check_bytes(area, pos, pos + WORD, wrong, context);
    }
    return count;
}

}  // namespace

unsigned char memory_fill_byte(size_t position) {
    uint64_t w = fill_word(position / WORD);
    unsigned char b[WORD];
    memcpy(b, &w, WORD);
    return b[position % WORD];
}

void memory_fill(char* area, size_t size) {
    size_t words = size / WORD;
    for (size_t i = 0; i < words; i++) {
        uint64_t w = fill_word(i);
        memcpy(area + i * WORD, &w, WORD);
    }
    for (size_t pos = words * WORD; pos < size; pos++) {
        area[pos] = static_cast<char>(memory_fill_byte(pos));
    }
}

long long memory_sweep(const char* area, size_t begin, size_t end, MemoryWrongByte wrong,
                       void* context) {
    long long count = 0;
    size_t pos = begin;
    for (; pos < end && end - pos >= static_cast<size_t>(MEMORY_BLOCK); pos += MEMORY_BLOCK) {
        if (!block_sound(area + pos, pos / WORD)) count += check_block(area, pos, wrong, context);
    }
    // The end of an area that is not a whole number of blocks.
    if (pos < end) count += check_bytes(area, pos, end, wrong, context);
    return count;
}
