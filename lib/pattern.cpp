// The test block pattern and the block checksum.
//
// A block is 64 records of 16 bytes, "SSSbNNNNNNNoHHH\n": the file number (3 digits), the block
// number (7 digits) and the record's offset in hex (3 digits). Every data test builds it for every
// block it writes or checks, so makeblock works on whole 8-byte words: the first half of a record
// is the same for the whole block and the second half differs only in its offset digits, which
// come from a table built once.
#include <stdint.h>
#include <string.h>

#include "util.h"

namespace {

char mytable[256][4];  // "%02X" of 0..255: two digits, a terminator and a spare byte
bool mytable_ready = false;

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

// Bytes 12 to 15 of record k (k modulo 256): three hex digits of 16·k modulo 4096 and a newline.
struct OffsetTails {
    char tail[256][4];
    OffsetTails() {
        static const char hex[] = "0123456789ABCDEF";
        for (int k = 0; k < 256; k++) {
            unsigned off = (16u * k) & 0xFFFu;
            tail[k][0] = hex[(off >> 8) & 15];
            tail[k][1] = hex[(off >> 4) & 15];
            tail[k][2] = hex[off & 15];
            tail[k][3] = '\n';
        }
    }
};
const OffsetTails offset_tails;

// The seed's three digits, prepared when the seed is first seen (a process passes one seed).
unsigned cached_seed = 0;
bool seed_ready = false;
char seed_digits[3];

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
    char digits[11];
    itoa(static_cast<unsigned>(block), digits);

    // Record bytes 0-7 ("SSSbNNNN") and 8-11 ("NNNo"), the same in every record of the block.
    char head[12];
    memcpy(head, seed_digits, 3);
    head[3] = 'b';
    memcpy(head + 4, digits + 3, 7);
    head[11] = 'o';
    uint64_t first;
    uint32_t middle;
    memcpy(&first, head, 8);
    memcpy(&middle, head + 8, 4);

    int records = (count + 15) / 16;
    char* p = out;
    for (int k = 0; k < records; k++, p += 16) {
        memcpy(p, &first, 8);
        memcpy(p + 8, &middle, 4);
        memcpy(p + 12, offset_tails.tail[k & 255], 4);
    }
    *p = '\0';
}

int sumr(int seed, const unsigned char* data, int len) {
    unsigned c = static_cast<unsigned>(seed) & 0xFFFFu;
    for (int i = 0; i < len; i++) {
        c = (c >> 1) | ((c & 1u) << 15);
        c = (c + data[i]) & 0xFFFFu;
    }
    return static_cast<int>(c);
}
