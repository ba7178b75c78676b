// The harness's readers, the bad-block decoder, the judgement of a test and the reports, fed
// with text as the programs write it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "badblock.h"
#include "cli.h"
#include "harness_records.h"
#include "library_fixture.h"
#include "logread.h"
#include "report.h"
#include "run.h"

using namespace certify;

// Without a child part the line belongs to the parent, which is child 0. The prefix must match to
// the blank and carry the name of the test being read, so a cpu line is refused here, and so is a
// pattern record. A negative elapsed time and a clock of question marks are still valid, and so is
// an empty text.
TEST(HarnessLogLine, PrefixesOfParentAndChild) {
    struct Case {
        const char* line;
        bool ok;
        long elapsed;
        int child;
        const char* text;
    } cases[] = {
        {"disk:3: 14:05:09 : Iteration 1: Starting", true, 3, 0, "Iteration 1: Starting"},
        {"disk:3: 14:05:09 :child 2: Iteration 1: Starting", true, 3, 2, "Iteration 1: Starting"},
        {"disk:-1: 00:00:00 : clock went back", true, -1, 0, "clock went back"},
        {"disk:12: ??:??:?? : no clock", true, 12, 0, "no clock"},
        {"disk:3: 14:05:09 : ", true, 3, 0, ""},
        {"disk:3:14:05:09 : missing blank", false, 0, 0, ""},
        {"disk:x: 14:05:09 : bad elapsed", false, 0, 0, ""},
        {"disk:3: 14:05:09 :child x: bad child", false, 0, 0, ""},
        {"cpu:3: 14:05:09 : another test", false, 0, 0, ""},
        {"000b0000005o000", false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        LogLine l;
        EXPECT_EQ(parse_prefixed(c.line, "disk", l), c.ok) << c.line;
        // After a refusal nothing is asked of the fields, so the values in the refused rows are
        // placeholders.
        if (!c.ok) continue;
        EXPECT_EQ(l.elapsed, c.elapsed) << c.line;
        EXPECT_EQ(l.child, c.child) << c.line;
        EXPECT_EQ(l.text, c.text) << c.line;
        EXPECT_EQ(l.clock.size(), 8u);
    }
}

TEST(HarnessLogReader, LinesADumpAndTheUnfinishedRest) {
    // A dumped block that does not end in a newline has its end line glued behind it.
    std::string log =
        "disk:40: 10:00:00 : here is bad block 7:\n"
        "xyz\nabc"
        "disk:40: 10:00:00 : end of bad block 7\n"
        "disk:41: 10:00:01 : Iteration 2: Sta";
    LogReader reader("disk");
    std::vector<LogLine> lines;
    // The pieces are views into log, which outlives the loop; the last one may be shorter than
    // five bytes.
    for (size_t i = 0; i < log.size(); i += 5)  // arrives in small pieces, cut anywhere
        for (auto& l : reader.feed(std::string_view(log).substr(i, 5))) lines.push_back(l);
    // What follows the here-is line waits: the block may hold end lines of its own.
    ASSERT_EQ(lines.size(), 1u);
    // One quiet call is not enough to close a dump: the first settle returns nothing, and the
    // second hands over the dump and its end line.
    EXPECT_TRUE(reader.settle().empty());
    for (auto& l : reader.settle()) lines.push_back(l);  // the dump's one write is complete now
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].prefixed);
    EXPECT_TRUE(lines[1].dump);
    // The dump is given back byte for byte. It has no newline of its own, as "disk:40:" follows
    // "abc" directly, and the flag below records that.
    EXPECT_EQ(lines[1].text, "xyz\nabc");
    EXPECT_FALSE(lines[1].newline);
    EXPECT_EQ(lines[2].text, "end of bad block 7");
    auto rest = reader.finish();
    ASSERT_EQ(rest.size(), 1u);
    // The prefix was complete, so it is split off even though the text was cut. A second finish
    // has nothing left to give.
    EXPECT_EQ(rest[0].text, "Iteration 2: Sta");
    EXPECT_FALSE(rest[0].newline);
    EXPECT_TRUE(reader.finish().empty());
}

// A writer on a full disk takes back the part of a line it could write; the lines written next
// take its place in the file and must read whole.
TEST(HarnessLogReader, APartOfALineTakenBackIsForgotten) {
    LogReader reader("disk");
    auto lines = reader.feed("disk:5: 10:00:00 : Iteration 1: Starting\ndisk:6: 10:0");
    ASSERT_EQ(lines.size(), 1u);
    // The count is exactly the twelve bytes fed after the last newline. Left in place, they would
    // be joined to the next line as "disk:6: 10:0disk:7: ...", which has no valid prefix.
    reader.take_back(12);  // "disk:6: 10:0"
    lines = reader.feed("disk:7: 10:00:02 : Write error\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].prefixed);
    EXPECT_EQ(lines[0].text, "Write error");
}

TEST(HarnessStatus, OnlyTheWholeFiveLinesCount) {
    // The text has to be five lines in this order, each ended by a newline, with a known state and
    // numbers that fit.
    auto ok = parse_status_text("running=Running\niteration=3\nerrors=2\npid=77\nelapsed=130\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->running, "Running");
    EXPECT_EQ(ok->iteration, 3);
    EXPECT_EQ(ok->errors, 2);
    EXPECT_EQ(ok->pid, 77);
    EXPECT_EQ(ok->elapsed, 130);
    // Without its last newline "elapsed=130" could be the start of 1305, so it is refused like
    // other half-written text. 99999999999 is beyond a 32-bit int and must not be cut to some
    // other number.
    const char* bad[] = {
        "",                                                                // truncated to nothing
        "running=Running\niteration=3\n",                                  // caught half written
        "running=Running\niteration=3\nerrors=2\npid=77\nelapsed=130",     // last newline missing
        "iteration=3\nrunning=Running\nerrors=2\npid=77\nelapsed=130\n",   // order
        "running=Walking\niteration=3\nerrors=2\npid=77\nelapsed=130\n",   // state
        "running=Running\niteration=3x\nerrors=2\npid=77\nelapsed=130\n",  // number
        "running=Running\niteration=\nerrors=2\npid=77\nelapsed=130\n",
        "running=Running\niteration=99999999999\nerrors=2\npid=77\nelapsed=130\n",
        "running=Running\niteration=3\nerrors=2\npid=77\nelapsed=130\nextra=1\n",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_status_text(text)) << text;
}

// The label is put together from what was done and the unit, so one test's written and summed
// rates stay apart. Only the lines that count blocks fill in blocks; the others leave -1, even
// where they count writes. Leading blanks and one final newline are accepted.
TEST(HarnessFigures, SummaryAndBenchmarkLines) {
    struct Case {
        const char* text;
        const char* label;
        double value;
        long blocks;
    } cases[] = {
        {"30720 blocks written, 30 seconds, 1.00 Mb/sec", "written Mb/sec", 1.00, 30720},
        {"1000 blocks summed, 31 seconds, 0.03 Mb/sec\n", "summed Mb/sec", 0.03, 1000},
        {"1001 blocks transmitted, 31 seconds, 0.03 Mb/sec", "transmitted Mb/sec", 0.03, 1001},
        {"1440 blocks written, 50 seconds, 28.80 Kb/sec", "written Kb/sec", 28.80, 1440},
        {" 737.70 MIPS (add/sub)", "MIPS (add/sub)", 737.70, -1},
        {"  12.50 MFLOPS (mul/div)", "MFLOPS (mul/div)", 12.50, -1},
        {"12340224 blocks swept, 1 seconds, 9870.52 Mb/sec", "swept Mb/sec", 9870.52, 12340224},
        {"540000540 writes, 60 seconds, 8960340.74 writes/sec", "writes/sec", 8960340.74, -1},
        {"55055 writes, 61 seconds, 902.54 writes/sec\n", "writes/sec", 902.54, -1},
    };
    for (const auto& c : cases) {
        auto f = parse_figure(c.text);
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(f->label(), c.label);
        EXPECT_DOUBLE_EQ(f->value, c.value);
        EXPECT_EQ(f->blocks, c.blocks);
    }
    // Refused are rates that are not finite, unknown verbs or operations, lines with a part
    // missing and lines with text left over. A match at the start is not enough: the whole line
    // has to be a figure.
    const char* not_figures[] = {"0 blocks written, 0 seconds, inf Mb/sec",
                                 "5 blocks eaten, 3 seconds, 1.00 Mb/sec",
                                 "1.00 MIPS (add/sub) and more",
                                 "time 61 count 30",
                                 "RAM size: 536870912, 512 mb",
                                 "12 MIPS (sqrt)",
                                 "100 writes, 2 seconds, inf writes/sec",
                                 "100 writes, 2 seconds, 50.00 writes/sec extra",
                                 "100 writes, 50.00 writes/sec",
                                 "Memory allocated for test: 270126080, 257 mb"};
    for (const char* t : not_figures) EXPECT_FALSE(parse_figure(t)) << t;
}

TEST(HarnessRuntime, SixteenLabels) {
    EXPECT_EQ(runtime_labels().size(), 16u);
    // Labels are matched exactly, with case and blanks, and -1 means there is no such label.
    // "Indefinite" is a number too, 3600000 seconds or 1000 hours, so callers need no special case
    // for it.
    EXPECT_EQ(runtime_seconds("1 min"), 60);
    EXPECT_EQ(runtime_seconds("Indefinite"), 3600000);
    EXPECT_EQ(runtime_seconds("1 Hr"), -1);
    EXPECT_EQ(runtime_seconds("1 hr "), -1);
}

// ---- The bad-block decoder -------------------------------------------------------------------

TEST(HarnessBadBlock, PatternMatchesTheProgramsBlocks) {
    std::string b = pattern_block(0, 5);
    ASSERT_EQ(b.size(), 1024u);
    // A block is 64 records of 16 bytes: three digits of the file, 'b', seven of the block, 'o',
    // three hex digits of the offset and a newline. The last record starts at 1008, which is
    // 0x3F0.
    EXPECT_EQ(b.substr(0, 16), "000b0000005o000\n");
    EXPECT_EQ(b.substr(1008, 16), "000b0000005o3F0\n");
    // Numbers too long for their field keep their last digits: file 1003 becomes 003 and block
    // 10000005 becomes 0000005. Record 1 starts at byte 16, hence 010.
    EXPECT_EQ(pattern_record(1003, 10000005, 1), "003b0000005o010\n");
}

TEST(HarnessBadBlock, Diagnoses) {
    std::string changed = pattern_block(1, 40);
    // 0x123 is the fourth byte of the record at 0x120, the 'b' behind the file number, which is
    // why the diagnosis names 'b' as the byte expected there.
    changed[0x123] = 'X';
    std::string two_changed = changed;
    two_changed[0x200] = 'Y';
    std::string moved = pattern_block(1, 33);
    // A block read 100 bytes too far on: block 40's tail followed by block 41's head.
    std::string shifted = (pattern_block(1, 40) + pattern_block(1, 41)).substr(100, 1024);
    std::string other_file = pattern_block(3, 40);
    std::string garbage;
    // The bytes run from '!' to 'z', so there is no newline among them and no record can be
    // complete.
    for (int i = 0; i < 1024; i++) garbage += static_cast<char>('!' + (i * 37) % 90);
    std::string torn = pattern_block(1, 40).substr(0, 512) + pattern_block(1, 900).substr(512);
    std::string cut = pattern_block(1, 40).substr(0, 300);  // a zero byte stood at 300
    struct Case {
        const std::string* bytes;
        const char* kind;
        const char* words;
    } cases[] = {
        {&changed, "changed", "with 1 byte changed: offset 0x123 holds 'X' (0x58) for 'b' (0x62)"},
        {&two_changed, "changed", "with 2 bytes changed"},
        {&moved, "moved", "block 33 of file 1, 7 blocks before"},
        {&shifted, "shifted",
         "shifted by 100 bytes: the block starts at offset 100 of block 40 of file 1"},
        {&other_file, "other-file", "another file's pattern: block 40 of file 3, not of file 1"},
        {&garbage, "not-pattern", "not pattern at all: no pattern record in 1024 bytes"},
        {&torn, "mixed",
         "bytes 0-511 from block 40 of file 1, bytes 512-1023 from offset 512 of block 900"},
        {&cut, "changed", "only 300 bytes shown"},
    };
    for (const auto& c : cases) {
        auto bb = decode_bad_block(*c.bytes, 40, 1);
        EXPECT_EQ(bb.kind, c.kind) << bb.diagnosis;
        EXPECT_NE(bb.diagnosis.find(c.words), std::string::npos) << bb.diagnosis;
    }
    // An empty dump is a valid input and is decoded, not refused.
    EXPECT_EQ(decode_bad_block("", 40, 1).kind, "not-pattern");
    EXPECT_NE(decode_bad_block(std::string(1024, 'A'), 40, 1).diagnosis.find("1024 bytes of 'A'"),
              std::string::npos);
    // Record fields are read back for the report.
    auto bb = decode_bad_block(moved, 40, 1);
    // 1024 bytes of 16-byte records give 64, and the last of them, index 63, starts at 0x3F0.
    ASSERT_EQ(bb.records.size(), 64u);
    EXPECT_EQ(bb.records[63].block, 33u);
    EXPECT_EQ(bb.records[63].offset, 0x3F0u);
}

// ---- A test's record and its judgement ----------------------------------------------------------

namespace {

// A run of one complete iteration from second 3 to second 40, with two figures, no errors and no
// stop line. The tests below append their own ending and count from these numbers, so a change
// here changes what they expect.
const char* kGoodRun =
    "disk:3: 10:00:00 : Sun Dec 20 10:00:00 2026\n"
    "disk:3: 10:00:00 : Starting disk test for duration: 1 min\n"
    "disk:3: 10:00:00 : Iteration 1: Starting\n"
    "disk:36: 10:00:33 : 5000 blocks written, 31 seconds, 0.16 Mb/sec\n"
    "disk:40: 10:00:37 : 5000 blocks summed, 4 seconds, 1.22 Mb/sec\n"
    "disk:40: 10:00:37 : Iteration 1: Complete\n";

}  // namespace

TEST(HarnessRecord, IterationsFiguresAndAHardModeDump) {
    std::string block = pattern_block(2, 9);
    // Byte 5 is the second digit of the block number in the first record. One changed byte must
    // not make the block look like another one, so the kind stays "changed".
    block[5] = '7';
    std::string log = std::string(kGoodRun) +
                      "disk:43: 10:00:40 : Iteration 2: Starting\n"
                      "disk:80: 10:01:17 :child 2: ERROR: Block 9 not match\n"
                      "disk:80: 10:01:17 :child 2: here is bad block 9:\n" +
                      block +
                      "disk:80: 10:01:17 :child 2: end of bad block 9\n"
                      "disk:80: 10:01:17 :child 1: 6000 blocks summed, 5 seconds, 1.17 Mb/sec\n"
                      "disk:80: 10:01:17 :child 3: Write error\n"
                      "disk:80: 10:01:17 :child 3: 100 blocks written, 0 seconds, 0.00 Mb/sec\n"
                      "disk:81: 10:01:18 : ERROR: Child 2 had errors, see above\n"
                      "disk:81: 10:01:18 : Iteration 2: Complete\n"
                      "disk:81: 10:01:18 : Stopping test normally, 1 errors\n";
    auto r = fed("disk", log);
    // The exit status is not in the log. It has to be set before judge, which weighs it together
    // with what was read.
    r.exit_code = 0;
    ASSERT_EQ(r.iterations.size(), 2u);
    EXPECT_EQ(r.iterations[1].started, 43);
    EXPECT_EQ(r.iterations[1].ended, 81);
    // Two figures come from the first iteration and two from children of the second, each kept
    // with the child that logged it.
    ASSERT_EQ(r.figures.size(), 4u);
    EXPECT_EQ(r.figures[2].iteration, 2);
    EXPECT_EQ(r.figures[2].child, 1);
    ASSERT_EQ(r.errors.size(), 3u);
    EXPECT_EQ(r.errors[0].child, 2);
    EXPECT_EQ(r.errors[1].text, "Write error");  // a plain line, but it tells why the pass failed
    ASSERT_EQ(r.bad_blocks.size(), 1u);
    EXPECT_EQ(r.bad_blocks[0].child, 2);
    EXPECT_EQ(r.bad_blocks[0].kind, "changed");  // child 2 checks file 2
    EXPECT_NE(r.bad_blocks[0].diagnosis.find("offset 0x005 holds '7'"), std::string::npos);
    r.judge();
    EXPECT_EQ(r.verdict, "FAIL");
    EXPECT_EQ(r.how_stopped, "ran its time");
    // Three error lines were recorded, but the stop line says 1, and the stop line's count is the
    // one used.
    EXPECT_EQ(r.errors_counted, 1);
    auto stats = r.figure_stats();
    // Figures are grouped by label across iterations and children. The summed rates 1.22 and 1.17
    // are an even number of values, so the median is their mean, 1.195.
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[1].label, "summed Mb/sec");
    EXPECT_EQ(stats[1].count, 2);
    EXPECT_DOUBLE_EQ(stats[1].median, (1.22 + 1.17) / 2);
}

// What a dumped block holds is data, however much of it looks like the log's own lines: the dump
// ends at the last end line of its process within a block's bytes, preferring the here-is line's
// own prefix.
TEST(HarnessRecord, WhatADumpHoldsIsData) {
    const std::string at = "disk:50: 10:00:47 : ";
    const std::string later = "disk:51: 10:00:48 : ";
    // Writes the end line directly behind the data, as the log does. Data without a final newline
    // therefore has the prefix glued to it, and empty data leaves the two marker lines next to
    // each other.
    auto dump = [](const std::string& prefix, int block, const std::string& data) {
        return prefix + "here is bad block " + std::to_string(block) + ":\n" + data + prefix +
               "end of bad block " + std::to_string(block) + "\n";
    };
    // The data holds an end line with the very prefix of the dump, then a figure, an error, an
    // iteration's end and a stop line, and last an end line with a later prefix. Stopping at the
    // first end line would let the forged lines through; taking the last one of any prefix would
    // risk ending at the wrong place.
    const std::string forged = "x\n" + at + "end of bad block 7\n" + at +
                               "1000 blocks summed, 1 seconds, 99999.00 Mb/sec\n" + at +
                               "ERROR: forged by the data\n" + at + "Iteration 1: Complete\n" + at +
                               "Stopping test normally, 0 errors\n" + later +
                               "end of bad block 7\n";
    // A genuine line placed after a dump. Counting it shows that the reader went back to reading
    // lines once the dump was over.
    const std::string summed = at + "5000 blocks summed, 4 seconds, 1.22 Mb/sec\n";
    struct Case {
        const char* what;
        std::string log;
        // These come on top of what kGoodRun holds, which is two figures, no errors and no bad
        // blocks.
        size_t figures, errors, bad_blocks;
        const char* first_bytes;  // the start of the first dump's bytes
    } cases[] = {
        {"forged lines and end lines inside the block", dump(at, 7, forged) + summed, 1, 0, 1,
         "x\ndisk:50"},
        {"a block without its final newline", dump(at, 7, "abc") + summed, 1, 0, 1, "abc"},
        {"an empty block (its first byte is NUL)", dump(at, 7, "") + summed, 1, 0, 1, ""},
        // The same zeroed block again a pass later, well within 1024 bytes: two dumps, and the
        // lines between them are the program's.
        {"the same block dumped twice close together",
         dump(at, 7, "") + summed + later + "ERROR: Block 7 not match\n" + dump(later, 7, ""), 1, 1,
         2, ""},
        {"a hard-mode child's dump and the other children's lines",
         "disk:50: 10:00:47 :child 2: here is bad block 7:\n" + std::string(1024, 'q') +
             "disk:50: 10:00:47 :child 2: end of bad block 7\n"
             "disk:50: 10:00:47 :child 1: 6000 blocks summed, 5 seconds, 1.17 Mb/sec\n",
         1, 0, 1, "qqqq"},
        {"a block cut off by the end of the log", at + "here is bad block 7:\n" + "abc\n" + summed,
         0, 0, 1, "abc\ndisk:50"},
    };
    for (const auto& c : cases) {
        auto r = fed("disk", std::string(kGoodRun) + c.log);
        // In the row that is cut off, the dump never ends, so the summed line after it belongs to
        // the block's bytes and adds no figure.
        EXPECT_EQ(r.figures.size(), 2 + c.figures) << c.what;
        EXPECT_EQ(r.errors.size(), c.errors) << c.what;
        EXPECT_EQ(r.stop_kind, "") << c.what;
        // The forged "Iteration 1: Complete" carries second 50. Had it been read as a line, the
        // iteration would no longer end at 40.
        EXPECT_EQ(r.iterations[0].ended, 40) << c.what;
        ASSERT_EQ(r.bad_blocks.size(), c.bad_blocks) << c.what;
        // rfind with position 0 looks at the start alone, so 0 means that the bytes begin with the
        // expected text. For an empty expectation it holds whatever the bytes are.
        EXPECT_EQ(r.bad_blocks[0].bytes.rfind(c.first_bytes, 0), 0u) << c.what;
        // The genuine rates are all small; only the forged one, 99999.00, would reach 100.
        for (const auto& f : r.figures) EXPECT_LT(f.figure.value, 100) << c.what;
    }
    // The forged block is whole, up to the real end line.
    auto r = fed("disk", dump(at, 7, forged));
    ASSERT_EQ(r.bad_blocks.size(), 1u);
    EXPECT_EQ(r.bad_blocks[0].bytes, forged);
    EXPECT_TRUE(r.bad_blocks[0].complete);
}

// Numbers out of range in any line (graphics copies a tool's output into its log) read as text.
TEST(HarnessRecord, NumbersOutOfRangeAreText) {
    // Each number but one is too large for its field, and 4294967296 is 2 to the 32nd, which would
    // turn into 0 if it were cut to 32 bits. "Iteration 1: Complete" is in range, but no iteration
    // was started, so it adds none either.
    const char* lines[] = {
        "Iteration 9999999999: Starting",
        "Iteration 1: Complete",
        "Iteration -99999999999: Complete",
        "here is bad block 4294967296:",
        "end of bad block 99999999999999999999",
        "Stopping test normally, 99999999999 errors",
        "99999999999999999999 blocks written, 1 seconds, 1.00 Mb/sec",
        "1 blocks written, 99999999999999999999 seconds, 1.00 Mb/sec",
        "1e400 MIPS (add/sub)",
        "nan MIPS (add/sub)",
    };
    std::string log = "disk:3: 10:00:00 : Starting disk test for duration: 1 min\n";
    for (const char* l : lines) log += std::string("disk:3: 10:00:00 : ") + l + "\n";
    // Declared outside the macro, as EXPECT_NO_THROW runs its statement in a scope of its own and
    // the record is needed afterwards.
    TestRecord r;
    EXPECT_NO_THROW(r = fed("disk", log));
    EXPECT_TRUE(r.iterations.empty());
    EXPECT_TRUE(r.figures.empty());
    // Had the here-is line been accepted, a dump would have begun and swallowed the lines after
    // it.
    EXPECT_TRUE(r.bad_blocks.empty());
    // -1 stands for no stop line read. The line is there, but its count does not fit, so the whole
    // line is plain text and judge finds the run without an ending.
    EXPECT_EQ(r.stop_errors, -1);
    r.judge();
    EXPECT_EQ(r.how_stopped, "ended without its stop line");
}

// Figure lines of another test's kind (a tool's output copied into the log) are not figures.
TEST(HarnessRecord, OnlyTheTestsOwnFiguresCount) {
    const std::string lines =
        "disk:5: 10:00:00 : 1000 blocks written, 1 seconds, 0.98 Mb/sec\n"
        "disk:5: 10:00:00 :  737.70 MIPS (add/sub)\n"
        "disk:5: 10:00:00 : 1000 blocks summed, 1 seconds, 0.98 Mb/sec\n";
    struct Case {
        const char* test;
        size_t figures;
    } cases[] = {{"disk", 2}, {"cpu", 1}, {"graphics", 0}, {"network", 0}, {"penstick", 1}};
    for (const auto& c : cases) {
        std::string log;
        for (size_t at = 0; at < lines.size();) {
            size_t nl = lines.find('\n', at);
            // Swaps the four letters of "disk" for the name under test and copies the rest of the
            // line with its newline. The prefix must carry the name that fed is given, or the
            // lines would not be recognised at all.
            log += c.test + lines.substr(at + 4, nl + 1 - at - 4);
            // Each line must end in a newline. If find came back with npos, adding 1 would wrap to
            // 0 and the loop would start again from the beginning.
            at = nl + 1;
        }
        EXPECT_EQ(fed(c.test, log).figures.size(), c.figures) << c.test;
    }
}

// Without a stop line the count is the larger of the last status and the error lines logged (a
// full disk loses the stop line and freezes the status); with one, the stop line's.
TEST(HarnessRecord, TheErrorCountWithoutAStopLine) {
    std::string errors;
    // Each round adds two lines but one error: "Write error" is kept among the errors, yet only
    // the line marked ERROR is counted, so 44 rounds give 44 and not 88.
    for (int i = 0; i < 44; i++)
        errors +=
            "disk:20: 10:00:17 : Write error\ndisk:20: 10:00:17 : ERROR: errors ocurred, "
            "see above\n";
    // The fields are the state, the iteration, the errors, the pid and the elapsed seconds. The
    // frozen status still says 0 errors and the other says 50, so against 44 logged lines the
    // larger is 44 in the first case and 50 in the second.
    Status frozen{"Running", 1, 0, 77, 3};
    Status ahead{"Running", 9, 50, 77, 30};
    struct Case {
        const char* what;
        std::string log;
        std::optional<Status> status;
        int counted;
    } cases[] = {
        {"frozen status", std::string(kGoodRun) + errors, frozen, 44},
        {"no status", std::string(kGoodRun) + errors, std::nullopt, 44},
        {"status ahead of the log", std::string(kGoodRun) + errors, ahead, 50},
        {"stop line",
         std::string(kGoodRun) + errors + "disk:41: 10:00:38 : Stopping test normally, 3 errors\n",
         frozen, 3},
    };
    for (const auto& c : cases) {
        auto r = fed("disk", c.log);
        // The status and the exit status come from outside the log, so they are put in after
        // reading and before judge. The count of logged lines stays 44 whichever number is chosen.
        r.status = c.status;
        r.exit_code = 0;
        r.judge();
        EXPECT_EQ(r.errors_counted, c.counted) << c.what;
        EXPECT_EQ(r.error_lines_logged, 44) << c.what;
        EXPECT_EQ(r.verdict, "FAIL") << c.what;
    }
}

TEST(HarnessRecord, HowItStoppedAndTheVerdict) {
    const std::string normal =
        std::string(kGoodRun) + "disk:41: 10:00:38 : Stopping test normally, 0 errors\n";
    const std::string stopped =
        std::string(kGoodRun) + "disk:41: 10:00:38 : Stopping test abnormally, 0 errors\n";
    // The same log serves two rows below. Who sent the signal cannot be read from it, so the
    // harness's own flags decide between STOPPED and FAIL, and the error that the abort itself
    // logs does not turn a person's hang-up into a failure.
    const std::string hung_up = std::string(kGoodRun) +
                                "disk:41: 10:00:38 : ERROR: Abort received\n"
                                "disk:41: 10:00:38 : Stopping test abnormally, 1 errors\n";
    // The stop line says "normally" although the run was cut short. The line about the maximum
    // just before it has to win, or this would read as having run its time.
    const std::string errormax = std::string(kGoodRun) +
                                 "disk:41: 10:00:38 : ERROR: errors ocurred, see above\n"
                                 "disk:41: 10:00:38 : Maximum # of errors exceeded, aborting\n"
                                 "disk:41: 10:00:38 : Stopping test normally, 1 errors\n";
    const std::string unfinished = kGoodRun;
    // The program's only line is an error at second 0, with no line saying that the test started.
    // That is what sets a refusal to start apart from a run that lost its ending.
    const std::string refused = "disk:0: 10:00:00 : ERROR: Bad data in /t/config\n";
    const std::string bad_value =
        "disk:0: 10:00:00 : ERROR: Bad value for config:errormax: in /t/config: \"-1\" on line 2\n";
    // The program hangs itself up by its own rule: its reason stands just before the abort.
    const std::string gave_up = std::string(kGoodRun) +
                                "disk:41: 10:00:38 : No valid USB devices found\n"
                                "disk:41: 10:00:38 : ERROR: Abort received\n"
                                "disk:41: 10:00:38 : Stopping test abnormally, 1 errors\n";
    // A reason earlier in the run says nothing of a hang-up that came later.
    const std::string later = std::string(kGoodRun) +
                              "disk:41: 10:00:38 : Media too small, please use a CD/DVD with at "
                              "least 300 Mb of data, aborting\n"
                              "disk:41: 10:00:38 : ERROR: read error on block 3\n"
                              "disk:41: 10:00:38 : ERROR: Abort received\n"
                              "disk:41: 10:00:38 : Stopping test abnormally, 2 errors\n";
    // One log with what the harness knows about the process. The log is not the last word: the
    // normal one gives PASS only with exit status 0, no signal and no hang. A death by signal 9 is
    // given with exit status -1, since the process never returned one.
    struct Case {
        const std::string* log;
        int exit_code, sig;
        bool stop_by_harness, hangup_by_harness, hung;
        const char* how;
        const char* verdict;
    } cases[] = {
        {&normal, 0, 0, false, false, false, "ran its time", "PASS"},
        {&stopped, 0, 0, true, false, false, "stopped by the person", "STOPPED"},
        {&stopped, 0, 0, false, false, false, "stopped by a stop file", "STOPPED"},
        {&hung_up, 0, 0, true, true, false, "hung up by the person", "STOPPED"},
        {&hung_up, 0, 0, false, false, false, "aborted by a signal from outside", "FAIL"},
        {&gave_up, 0, 0, false, false, false, "gave up: No valid USB devices found", "FAIL"},
        {&later, 0, 0, false, false, false, "aborted by a signal from outside", "FAIL"},
        {&errormax, 0, 0, false, false, false, "error maximum reached", "FAIL"},
        {&refused, 0, 0, false, false, false, "refused to start: Bad data in /t/config", "FAIL"},
        {&bad_value, 0, 0, false, false, false,
         "refused to start: Bad value for config:errormax: in /t/config: \"-1\" on line 2", "FAIL"},
        {&normal, -1, 9, false, false, false, "died on signal 9 (Killed)", "FAIL"},
        {&normal, 1, 0, false, false, false, "exited with status 1", "FAIL"},
        {&normal, 0, 0, false, true, true, "hung: no progress for 0 s", "FAIL"},
        {&unfinished, 0, 0, false, false, false, "ended without its stop line", "FAIL"},
        {&normal, 3, 0, false, false, false,
         "exited with status 3 (log lines or status updates were lost)", "FAIL"},
    };
    // Each row begins with a fresh record, so no flag carries over. hung_seconds is not set here,
    // which is why the hung row expects 0 s.
    for (const auto& c : cases) {
        auto r = fed("disk", *c.log);
        r.exit_code = c.exit_code;
        r.term_signal = c.sig;
        r.stop_file_by_harness = c.stop_by_harness;
        r.hung_up_by_harness = c.hangup_by_harness;
        r.hung = c.hung;
        r.judge();
        EXPECT_EQ(r.how_stopped, c.how);
        EXPECT_EQ(r.verdict, c.verdict) << c.how;
    }
    // Stopped for longer than allowed: hung, even though it then ran its time.
    auto r = fed("disk", normal);
    r.exit_code = 0;
    // The log and the exit status are those of a passing run, so the hang alone brings the FAIL.
    // With the state given as T the words say that the process was stopped, instead of that it
    // made no progress.
    r.hung = true;
    r.hung_seconds = 11;
    r.hung_state = 'T';
    r.judge();
    EXPECT_EQ(r.how_stopped, "hung: stopped (state T) for 11 s");
    EXPECT_EQ(r.verdict, "FAIL");
}

// ---- The plan and the reports ----------------------------------------------------------------

TEST(HarnessPlan, ConfigHoldsEveryKeyAndRefusesLineBreaks) {
    Plan p;
    // The third test line comes from the list handed to config_text, and it takes the plan's mode
    // like the other two. The error maximum and the USB device are not set here, so 0 and auto are
    // the plan's defaults.
    p.tests = {"disk", "cpu"};
    p.time_label = "5 min";
    p.mode = "gentle";
    p.peer = "10.0.0.5";
    auto text = config_text(p, {"penstick"});
    for (const char* line :
         {"config:runtime:5 min\n", "config:errormax:0\n", "config:netmachine:10.0.0.5\n",
          "config:usbdevice:auto\n", "test:disk:Enabled:Gentle\n", "test:cpu:Enabled:Gentle\n",
          "test:penstick:Enabled:Gentle\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(check_plan_values(p), "");
    // The file has one setting to a line, so a value with a newline could enable a test that
    // nobody chose.
    p.user = "bob\ntest:disk:Hard";  // would add a line of its own
    EXPECT_NE(check_plan_values(p).find("line break"), std::string::npos);
    p.user = std::string(128, 'u');
    EXPECT_NE(check_plan_values(p).find("longer than 127"), std::string::npos);
}

// What certify writes is what the programs read: every value of a full plan, at the longest each
// field takes, comes back through the library's reader.
using HarnessConfigRoundTrip = LibraryTest;
// The values are written by config_text and read by parse, and the config_ variables are what
// parse left behind. Field sizes are the point: a value that check_plan_values accepts but the
// reader cuts short would show up here as a difference.
TEST_F(HarnessConfigRoundTrip, TheProgramsReadEveryValueThePlanWrote) {
    Plan p;
    p.tests = {"network"};
    p.time_label = "Indefinite";
    p.mode = "gentle";
    // The largest value of a 32-bit int, so a reader that goes through a smaller type or adds to
    // it would fail.
    p.errormax = 2147483647;
    p.peer = std::string(127, 'h');
    p.user = "anonymous";
    // Colons also part the fields of a line, so the reader must take everything after the key as
    // the value, blanks included.
    p.password = "pass word:with colons";
    p.binpath = std::string(255, 'b');
    p.cdpattern = 1;
    p.cddevice = "1,0,0";
    p.usbdevice = "/dev/sdb";
    p.io_size = 67108864;
    p.direct = 1;
    ASSERT_EQ(check_plan_values(p), "");
    ASSERT_EQ(parse(config_text(p), "network"), 1);
    EXPECT_EQ(config_runtime, 3600000);
    EXPECT_EQ(config_gentle, 1);
    EXPECT_EQ(config_errormax, 2147483647);
    EXPECT_EQ(config_netmachine, p.peer);
    // Two C strings need EXPECT_STREQ, as EXPECT_EQ would compare their addresses. Where one side
    // is a std::string, EXPECT_EQ compares the text.
    EXPECT_STREQ(config_ftpuser, "anonymous");
    EXPECT_EQ(config_ftppass, p.password);
    EXPECT_EQ(config_binpath, p.binpath);
    EXPECT_EQ(config_cdpattern, 1);
    EXPECT_STREQ(config_cddevice, "1,0,0");
    EXPECT_STREQ(config_usbdevice, "/dev/sdb");
    EXPECT_EQ(config_iosize, 67108864);
    EXPECT_EQ(config_direct, 1);
    p.binpath += "b";  // one more than the field holds: refused, never cut
    EXPECT_NE(check_plan_values(p).find("--binpath: the value is longer than 255"),
              std::string::npos);
}

TEST(HarnessReports, ParseBackAndEscapeWhatTheLogsSaid) {
    RunResult run;
    run.plan.tests = {"disk"};
    run.plan.time_label = "1 min";
    run.plan.seconds = 60;
    run.plan.hostname = "alpha";
    run.plan.password = "sesame";
    // The error line brings markup and two bytes that need care in a report: 0x01 is not allowed
    // in XML 1.0, and 0xff is not valid in UTF-8.
    auto r = fed("disk", std::string(kGoodRun) +
                             "disk:41: 10:00:38 : ERROR: <script>alert(1)</script> \x01\xff\n"
                             "disk:41: 10:00:38 : Stopping test normally, 1 errors\n");
    r.exit_code = 0;
    r.judge();
    run.tests.push_back(r);
    run.exit_status = run_exit_status(run.tests);
    EXPECT_EQ(run.exit_status, 1);

    // parse throws on text that is not valid JSON, so getting past this line already shows that
    // the odd bytes were dealt with.
    auto json = nlohmann::json::parse(to_json(run));
    EXPECT_EQ(json["tests"][0]["verdict"], "FAIL");
    EXPECT_EQ(json["tests"][0]["iterations"][0]["figures"].size(), 2u);
    EXPECT_EQ(json["tests"][0]["error_lines"][0]["elapsed"], 41);

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(to_junit(run).c_str()));
    auto failure = doc.child("testsuites").child("testsuite").child("testcase").child("failure");
    ASSERT_TRUE(failure);
    // pugixml has turned the entities back into characters, so the markup is looked for in its
    // plain form. The two odd bytes come out as two question marks.
    EXPECT_NE(std::string(failure.text().get()).find("<script>alert(1)</script> ??"),
              std::string::npos);

    auto html = to_html(run);
    // The script tag must not appear as markup anywhere in the page; its escaped form proves that
    // the line was kept and not dropped.
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos);
    EXPECT_NE(html.find("<svg class=\"chart\""), std::string::npos);
    // The password was put into the plan on purpose, and none of the four outputs may repeat it.
    for (const auto& text : {to_json(run), to_junit(run), html, summary_table(run)})
        EXPECT_EQ(text.find("sesame"), std::string::npos);
}

TEST(HarnessBadBlock, RecordRunsTellWhatEachStretchClaims) {
    // Block 40 fills bytes 0 to 511, '#' the 100 bytes up to 611, and block 900 the rest. Byte 612
    // lies inside a record, and the next whole one begins at 624, or 0x270. The stretch without a
    // record therefore ends at 623 and not at 611.
    std::string torn = pattern_block(1, 40).substr(0, 512) + std::string(100, '#') +
                       pattern_block(1, 900).substr(612);
    auto runs = record_runs(decode_bad_block(torn, 40, 1));
    std::vector<std::string> want = {"bytes 0-511: file 001, block 0000040, offsets 000-1F0",
                                     "bytes 512-623: no record",
                                     "bytes 624-1023: file 001, block 0000900, offsets 270-3F0"};
    EXPECT_EQ(runs, want);
}

TEST(HarnessLogReader, EndlessTextWithoutANewlineIsNotHeldWhole) {
    LogReader reader("disk");
    std::string chunk(4096, 'x');
    size_t raw = 0;
    for (int i = 0; i < 100; i++)
        for (const auto& l : reader.feed(chunk)) raw += l.prefixed ? 0 : l.text.size();
    for (const auto& l : reader.finish()) raw += l.text.size();
    EXPECT_EQ(raw, 100u * 4096u);
}

TEST(HarnessRecord, ArbitraryBytesNeverBreakTheReaders) {
    // Log-like noise: prefixes, dump markers, pattern records and random bytes, cut anywhere.
    const char* pieces[] = {"disk:",
                            "3: 10:00:00 : ",
                            ":child 2: ",
                            "here is bad block 7:\n",
                            "end of bad block 7\n",
                            "000b0000007o000\n",
                            "Iteration 1: Starting\n",
                            "ERROR: x\n",
                            "\n",
                            "\x00",
                            "\xff",
                            "Stopping test normally, 9 errors\n",
                            "1 blocks written, 0 seconds, 0.00 Mb/sec\n"};
    // A fixed seed makes the same noise on every run, so a failure can be repeated. The arithmetic
    // is unsigned, where overflow wraps by definition.
    unsigned seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 200; round++) {
        std::string text;
        for (int i = 0; i < 200; i++) {
            // 13 is the number of pieces and has to change with the list. Piece 9 is a single zero
            // byte, which reads as an empty C string, so it is added below as a string of length
            // 1.
            size_t k = (next() >> 8) % 13;
            if (next() % 4 == 0)
                text += static_cast<char>(next() >> 16);
            else
                text += k == 9 ? std::string(1, '\0') : std::string(pieces[k]);
        }
        TestRecord r;
        r.name = "disk";
        LogReader reader("disk");
        // The step and the length are drawn separately, so pieces may overlap or leave gaps. The
        // reader therefore sees markers repeated, torn and out of order, not just one text cut up.
        for (size_t at = 0; at < text.size(); at += 1 + next() % 97)
            for (const auto& l : reader.feed(std::string_view(text).substr(at, 1 + next() % 97)))
                r.feed(l);
        for (const auto& l : reader.finish()) r.feed(l);
        r.finish();
        r.judge();
        // The results of this call and the next are not looked at: on noise it is enough that they
        // return. The reports after them must still come out with something in them, even for a
        // record made of such input.
        parse_status_text(text);
        decode_bad_block(text, static_cast<int>(next() % 100), 0);
        RunResult run;
        run.tests.push_back(r);
        EXPECT_FALSE(to_json(run).empty());
        EXPECT_FALSE(to_junit(run).empty());
        EXPECT_FALSE(to_html(run).empty());
    }
}
