// The test block pattern and the block checksum.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "util.h"

namespace {

// Returns the rounded-up records plus the byte behind them, so a count of 20 gives 32 + 1 = 33
// characters. The fill with 'x' makes a byte that makeblock leaves alone show up in a comparison.
// The buffer limits count to 4192.
std::string block_of(int seed, int block, int count = 1024) {
    char out[4200];
    memset(out, 'x', sizeof out);
    makeblock(out, seed, block, count);
    return std::string(out, out + ((count + 15) / 16) * 16 + 1);
}

TEST(Makeblock, WorkedExamplesGiveTheirFirstRecord) {
    struct Case {
        int seed, block;
        const char* first;
    } cases[] = {
        {0, 5, "000b0000005o000\n"},
        {3, 1234, "003b0001234o000\n"},
        {0, 12345678, "000b2345678o000\n"},
        {1003, 5, "003b0000005o000\n"},      // only three digits of the seed remain
        {0, 10000005, "000b0000005o000\n"},  // and seven of the block number
        {-1, -1, "295b4967295o000\n"},       // both are taken as unsigned
    };
    // For -1 the unsigned value is 4294967295: its last three digits give 295, its last seven
    // 4967295.
    for (const Case& c : cases) {
        EXPECT_EQ(block_of(c.seed, c.block).substr(0, 16), c.first) << c.seed << " " << c.block;
    }
}

TEST(Makeblock, FullBlockHas64RecordsThatDifferOnlyInTheirOffset) {
    std::string b = block_of(0, 5);
    ASSERT_EQ(b.size(), 1025u);
    EXPECT_EQ(b[1024], '\0');
    EXPECT_EQ(b.substr(16, 16), "000b0000005o010\n");
    EXPECT_EQ(b.substr(1008, 16), "000b0000005o3F0\n");
    // Record k starts at byte 16 * k and carries that offset as three hex digits, up to 3F0 for k
    // = 63.
    for (int k = 0; k < 64; k++) {
        char offset[4];
        snprintf(offset, sizeof offset, "%03X", 16 * k);
        EXPECT_EQ(b.substr(16 * k, 12), "000b0000005o");
        EXPECT_EQ(b.substr(16 * k + 12, 4), std::string(offset) + "\n");
    }
}

// A count of 20 is rounded up to two records, so the zero byte lands at 32, beyond the count; a
// caller's buffer needs room for that. A count of 0 still writes the zero byte.
TEST(Makeblock, ShortCountsWriteWholeRecordsAndTheZeroByte) {
    char out[64];
    memset(out, 'x', sizeof out);
    makeblock(out, 0, 5, 20);
    EXPECT_EQ(std::string(out, 32), "000b0000005o000\n000b0000005o010\n");
    EXPECT_EQ(out[32], '\0');
    EXPECT_EQ(out[33], 'x');
    memset(out, 'x', sizeof out);
    makeblock(out, 0, 5, 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x');
}

// 4112 bytes are 257 records; the last starts at 4096, hex 1000, of which three digits leave 000.
TEST(Makeblock, OffsetsWrapAt4096) {
    std::string b = block_of(7, 1, 4112);
    EXPECT_EQ(b.substr(4096, 16), "007b0000001o000\n");
}

TEST(NumberTexts, DecimalAndHex) {
    char out[16];
    itoa(4294967295u, out);
    EXPECT_STREQ(out, "4294967295");
    itoa(7, out);
    EXPECT_STREQ(out, "0000000007");
    itox(255, out);
    EXPECT_STREQ(out, "000000FF");
    itox(0xDEADBEEFu, out);
    EXPECT_STREQ(out, "DEADBEEF");
}

TEST(Sumr, KnownValuesAndChaining) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    // Each step rotates the 16-bit sum right by one, then adds the byte: 97; 32816 + 98 = 32914;
    // 16457 + 99 = 16556.
    EXPECT_EQ(sumr(0, abc, 3), 16556);
    char block[1025];
    makeblock(block, 0, 0, 1024);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(block);
    EXPECT_EQ(sumr(0, data, 1024), 32810);
    EXPECT_EQ(sumr(sumr(0, data, 300), data + 300, 724), 32810);
    EXPECT_EQ(sumr(12345, data, 0), 12345);
    // With a negative count no byte is added, but the starting sum is still cut to 16 bits.
    EXPECT_EQ(sumr(0x12345, data, -1), 0x2345);
}

// coreutils' `sum -r` over a slabgen image gives the checksum that sumr chains over its blocks.
TEST(Sumr, AgreesWithSumMinusROverASlabgenImage) {
    char tmpl[] = "/tmp/velk-sumr-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string img = std::string(tmpl) + "/img";
    std::string make = std::string(VELK_BIN_DIR) + "/slabgen " + img + " 3 >/dev/null";
    ASSERT_EQ(system(make.c_str()), 0);
    std::ifstream in(img, std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(data.size(), 3072000u);
    int c = 0;
    // Whole steps of 1024 stay inside the data because the size checked above is 3000 * 1024.
    for (size_t off = 0; off < data.size(); off += 1024) c = sumr(c, data.data() + off, 1024);

    FILE* p = popen(("sum -r " + img).c_str(), "r");
    ASSERT_NE(p, nullptr);
    int theirs = -1, blocks = -1;
    ASSERT_EQ(fscanf(p, "%d %d", &theirs, &blocks), 2);
    pclose(p);
    EXPECT_EQ(c, theirs);
    EXPECT_EQ(blocks, 3000);
    // The image has to go first, since rmdir removes only an empty directory.
    unlink(img.c_str());
    rmdir(tmpl);
}

}  // namespace
