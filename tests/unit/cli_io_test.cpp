// certify --io-size and --direct: the spellings of an I/O size (whole KiB from 1k to 64M, with
// binary suffixes or in bytes), the refusal of anything else, and the config lines they become.
#include <gtest/gtest.h>

#include "cli.h"

using namespace certify;

namespace {

struct Size {
    const char* given;
    int bytes;  // 0: refused
};

// clang-format off
const Size sizes[] = {
    {"1k", 1024},         {"4K", 4096},      {"64k", 65536},     {"1M", 1048576},
    {"1m", 1048576},      {"64M", 67108864}, {"1048576", 1048576}, {"1024", 1024},
    {"65536k", 67108864}, {"0001k", 1024},
    // Not a whole number of KiB from 1k to 64M, or not spelled as one.
    {"0", 0},     {"0k", 0},      {"512", 0},    {"1500", 0},    {"1023", 0},
    {"65M", 0},   {"65537k", 0},  {"67109888", 0}, {"1G", 0},    {"-1k", 0},
    {"+1k", 0},   {"", 0},        {"k", 0},      {"1 k", 0},     {" 1k", 0},
    {"1k ", 0},   {"1kb", 0},     {"1KiB", 0},   {"1.5M", 0},    {"0x400", 0},
    {"99999999999", 0}, {"4294968320", 0},
};
// clang-format on

std::string config_of(const Options& opt) {
    return config_text(plan_from_options(opt));
}

}  // namespace

TEST(CertifyIoSize, SpellingsAcceptedWithTheirBytesAndRefused) {
    for (const auto& s : sizes) {
        auto bytes = io_size_bytes(s.given);
        EXPECT_EQ(bytes.value_or(0), s.bytes) << '"' << s.given << '"';
    }
}

TEST(CertifyIoSize, TheConfigHoldsTheDefaultOrWhatWasGiven) {
    Options opt;
    std::string text = config_of(opt);
    EXPECT_NE(text.find("\nconfig:iosize:1048576\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nconfig:direct:0\n"), std::string::npos) << text;
    opt.io_size = "64k";
    opt.direct = true;
    text = config_of(opt);
    EXPECT_NE(text.find("\nconfig:iosize:65536\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nconfig:direct:1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("config:iosize:1048576"), std::string::npos) << text;
}

TEST(CertifyIoSizeDeathTest, ABadSizeIsASetUpErrorSayingWhatItTakes) {
    for (const char* bad : {"512", "1kb", "65M"}) {
        Options opt;
        opt.io_size = bad;
        EXPECT_EXIT(plan_from_options(opt), testing::ExitedWithCode(2),
                    std::string("--io-size \"") + bad +
                        "\" is not an I/O size; use a whole number of KiB from 1k to 64M: 1k "
                        "\\(one block per call\\), 64k, 1M, or bytes \\(1048576\\)")
            << bad;
    }
}
