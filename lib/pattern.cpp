// The test block pattern and the block checksum.
//
// A block is 64 records of 16 bytes, "SSSbNNNNNNNoHHH\n": the file number (3 digits), the block
// number (7 digits) and the record's offset in hex (3 digits). Every data test builds it for every
// block it writes or checks, so makeblock works on whole 8-byte words: the first half of a record
// is the same for the whole block and the second half differs only in its offset digits, which
// come from a table built once.
#include <stdint.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <string.h>

#include "pattern.h"

namespace {

thread_local char mytable[256][4];  // "%02X" of 0..255: two digits, a terminator and a spare byte
thread_local bool mytable_ready = false;

void fill_mytable() {
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 256; i++) {
        mytable[i][0] = hex[i >> 4];
        mytable[i][1] = hex[i & 15];
        mytable[i][2] = '\0';
        mytable[i][3] = '\0';
    }
    mytable_ready = true;
}

// The second half of record k (k modulo 256) with its first four bytes left zero: bytes 12 to 15
// hold three hex digits of 16·k modulo 4096 and a newline.
struct OffsetTails {
    uint64_t tail[256];
    alignas(16) unsigned char record[256][16];  // the same, as whole records with bytes 0-11 zero
    OffsetTails() {
        static const char hex[] = "0123456789ABCDEF";
        for (int k = 0; k < 256; k++) {
            unsigned off = (16u * k) & 0xFFFu;
            char half[8] = {0,   0, 0, 0, hex[(off >> 8) & 15], hex[(off >> 4) & 15], hex[off & 15],
                            '\n'};
            memcpy(&tail[k], half, 8);
            memset(record[k], 0, 8);
            memcpy(record[k] + 8, half, 8);
        }
    }
};
const OffsetTails offset_tails;

// The caches below are each thread's own: a write pass may build the next call's blocks on a
// second thread while it builds a single block on its own.
// The seed's three digits, prepared when the seed is first seen (a process passes one seed).
thread_local unsigned cached_seed = 0;
thread_local bool seed_ready = false;
thread_local char seed_digits[3];

// The block number's seven low digits, kept so the next block's are one increment away.
thread_local unsigned cached_block = 0;
thread_local bool block_ready = false;
thread_local char block_digits[7];

void set_block_digits(unsigned block) {
    if (block_ready && block == cached_block + 1 && block % 10000000u != 0) {
        int i = 6;
        while (block_digits[i] == '9') block_digits[i--] = '0';
        block_digits[i]++;
    } else if (!block_ready || block != cached_block) {
        char digits[11];
        itoa(block, digits);
        memcpy(block_digits, digits + 3, 7);
    }
    cached_block = block;
    block_ready = true;
}

}  // namespace

void itoa(unsigned value, char* out) {
    for (int i = 9; i >= 0; i--) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out[10] = '\0';
}

void itox(unsigned value, char* out) {
    if (!mytable_ready) fill_mytable();
    for (int byte = 0; byte < 4; byte++) {
        const char* two = mytable[(value >> (24 - 8 * byte)) & 0xFF];
        out[2 * byte] = two[0];
        out[2 * byte + 1] = two[1];
    }
    out[8] = '\0';
}

void makeblock(char* out, int seed, int block, int count) {
    if (!seed_ready || cached_seed != static_cast<unsigned>(seed)) {
        char digits[11];
        itoa(static_cast<unsigned>(seed), digits);
        memcpy(seed_digits, digits + 7, 3);
        cached_seed = static_cast<unsigned>(seed);
        seed_ready = true;
    }
    if (count <= 0) {
        out[0] = '\0';
        return;
    }
    set_block_digits(static_cast<unsigned>(block));

    // Record bytes 0-7 ("SSSbNNNN") and 8-11 ("NNNo"), the same in every record of the block.
    char head[16] = {};
    memcpy(head, seed_digits, 3);
    head[3] = 'b';
    memcpy(head + 4, block_digits, 7);
    head[11] = 'o';
    uint64_t first, second;
    memcpy(&first, head, 8);
    memcpy(&second, head + 8, 8);

    int records = (count + 15) / 16;
    char* p = out;
    if (records == 64) {
        // The common whole block, in a loop the compiler can unroll and vectorise.
#ifdef __SSE2__
        // One 16-byte store per record: the block's head or-ed with the record's offset digits.
        __m128i whole = _mm_loadu_si128(reinterpret_cast<const __m128i*>(head));
        for (int k = 0; k < 64; k++) {
            __m128i tail = _mm_load_si128(reinterpret_cast<const __m128i*>(offset_tails.record[k]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * k), _mm_or_si128(whole, tail));
        }
#else
        for (int k = 0; k < 64; k++) {
            uint64_t rest = second | offset_tails.tail[k];
            memcpy(p + 16 * k, &first, 8);
            memcpy(p + 16 * k + 8, &rest, 8);
        }
#endif
        p += 1024;
    } else {
        for (int k = 0; k < records; k++, p += 16) {
            uint64_t rest = second | offset_tails.tail[k & 255];
            memcpy(p, &first, 8);
            memcpy(p + 8, &rest, 8);
        }
    }
    *p = '\0';
}

int sumr(int seed, const unsigned char* data, int len) {
    // Kept in 16 bits so the rotation is one instruction and the sum wraps by itself.
    uint16_t c = static_cast<uint16_t>(seed);
    for (int i = 0; i < len; i++) {
        c = static_cast<uint16_t>((c >> 1) | (c << 15));
        c = static_cast<uint16_t>(c + data[i]);
    }
    return c;
}

int parse_pattern_record(const char* p, unsigned* file, unsigned* block, unsigned* offset) {
    if (p[3] != 'b' || p[11] != 'o' || p[15] != '\n') return 0;
    unsigned f = 0, b = 0, o = 0;
    for (int i = 0; i < 3; i++) {
        if (p[i] < '0' || p[i] > '9') return 0;
        f = f * 10 + static_cast<unsigned>(p[i] - '0');
    }
    for (int i = 4; i < 11; i++) {
        if (p[i] < '0' || p[i] > '9') return 0;
        b = b * 10 + static_cast<unsigned>(p[i] - '0');
    }
    for (int i = 12; i < 15; i++) {
        char c = p[i];
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return 0;
        }
        o = o * 16 + d;
    }
    *file = f;
    *block = b;
    *offset = o;
    return 1;
}
