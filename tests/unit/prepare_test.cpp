// What `certify prepare` shows of a single-pass program's output, fed as the program writes it.
#include "prepare.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "badblock.h"

using namespace certify;

namespace {

// What one run leaves behind: the text written to the stream and the two verdict flags as they
// stand after the finish.
struct Shown {
    std::string text;
    // Not both set by one verdict: "Format complete with errors" gives with_errors alone, although
    // it begins with the text of the good verdict.
    bool complete, with_errors;
};

// Feeds `output` in pieces of `piece` bytes, as a pipe may deliver it, then ends it.
Shown show(const std::string& output, bool live, size_t piece) {
    char* buf = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    PassOutput pass(out, live);
    // `piece` must not be 0 for a non-empty output, or the loop would never advance; substr
    // shortens the last piece.
    for (size_t i = 0; i < output.size(); i += piece) pass.feed(output.substr(i, piece));
    // Ends a last line that came without its line feed: "Format complete" alone is still shown and
    // judged.
    pass.finish();
    // Closing flushes the stream; only then are buf and size sure to describe the whole text. The
    // buffer outlives the stream and is freed below.
    std::fclose(out);
    Shown shown{std::string(buf, size), pass.complete(), pass.with_errors()};
    std::free(buf);
    return shown;
}

}  // namespace

TEST(PassOutput, ProgressDumpsAndTheVerdictLines) {
    std::string block = pattern_block(0, 7);
    // One byte differs from block 7 of file 0, so the diagnosis must name offset 0x045 and the '0'
    // that the pattern has there.
    block[0x45] = 'Z';
    // 40 cells, half of them filled for 50 percent.
    const std::string full_bar = "[" + std::string(20, '#') + std::string(20, '-') + "]";
    struct Case {
        const char* what;
        std::string output;
        bool live;
        // At 5, 9, 12 and 100 percent the 9 is missing here, as it shares its tenth with 5.
        std::string shown;
        bool complete, with_errors;
    } cases[] = {
        {"a plain line at each new tenth",
         "5 percent complete\n9 percent complete\n12 percent complete\n100 percent complete\n"
         "Format complete\n",
         false,
         "  5 percent complete\n 12 percent complete\n100 percent complete\nFormat complete\n",
         true, false},
        {"the bar on a terminal, ended by the next line", "50 percent complete\nFormat complete\n",
         true, "\r 50% " + full_bar + "\nFormat complete\n", true, false},
        {"errors", "Write error on block 3\nFormat complete with errors\n", false,
         "Write error on block 3\nFormat complete with errors\n", false, true},
        {"a dumped block becomes its diagnosis",
         "here is bad block 7:\n" + block + "end of bad block 7\nFormat complete with errors\n",
         false,
         "here is bad block 7:\nbad block 7: the right block (block 7 of file 0) with 1 byte "
         "changed: offset 0x045 holds 'Z' (0x5A) for '0' (0x30)\nFormat complete with errors\n",
         false, true},
        {"not quite a progress line, control bytes, an unfinished last line",
         "5 percent complete!\nbell\a\nFormat complete", false,
         "5 percent complete!\nbell\\x07\nFormat complete\n", true, false},
    };
    for (const auto& c : cases) {
        // Once in a single feed, once in threes, which cuts through lines, the dump's markers and
        // the block itself; the result must not differ.
        for (size_t piece : {c.output.size(), size_t{3}}) {
            auto s = show(c.output, c.live, piece);
            EXPECT_EQ(s.text, c.shown) << c.what << ", pieces of " << piece;
            EXPECT_EQ(s.complete, c.complete) << c.what;
            EXPECT_EQ(s.with_errors, c.with_errors) << c.what;
        }
    }
}
