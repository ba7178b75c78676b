// certify's reading of what the data programs say of a medium as a whole: extents of unreadable,
// unwritable and mismatching blocks, the coverage of each pass, the bytes that differ in a dumped
// block, the latency of a pass; and the judgement built on them (counts, why lines, coverage, a
// run that verified nothing).
#include <gtest/gtest.h>

#include <cstdio>

#include "badblock.h"
#include "harness_records.h"
#include "logread.h"
#include "run.h"

using namespace certify;

TEST(MediumLines, ExtentsAndSingleUnreadableBlocks) {
    struct Case {
        const char* text;
        bool extent;
        ExtentLine::Kind kind;
        long first, last;
        const char* reason;
    } cases[] = {
        {"ERROR: read error on blocks 102400-102463 (64 blocks): Input/output error", true,
         ExtentLine::unreadable, 102400, 102463, "Input/output error"},
        {"ERROR: write error on blocks 5-6 (2 blocks): No space left on device", true,
         ExtentLine::unwritable, 5, 6, "No space left on device"},
        {"ERROR: blocks 7-7 not match (1 blocks)", true, ExtentLine::not_matching, 7, 7, ""},
        {"ERROR: blocks 65536-262143 not match (196608 blocks)", true, ExtentLine::not_matching,
         65536, 262143, ""},
        {"NOTE: blocks 200-299 not read (100 blocks): skipped after a run of unreadable blocks",
         true, ExtentLine::not_read, 200, 299, ""},
        // Numbers that disagree, a range backwards, a missing reason, a tail: no extent.
        {"ERROR: read error on blocks 10-20 (10 blocks): Input/output error", false,
         ExtentLine::unreadable, 0, 0, ""},
        {"ERROR: blocks 9-7 not match (-1 blocks)", false, ExtentLine::unreadable, 0, 0, ""},
        {"ERROR: read error on blocks 1-2 (2 blocks)", false, ExtentLine::unreadable, 0, 0, ""},
        {"ERROR: blocks 1-2 not match (2 blocks) and more", false, ExtentLine::unreadable, 0, 0,
         ""},
        {"ERROR: blocks -1-2 not match (4 blocks)", false, ExtentLine::unreadable, 0, 0, ""},
        {"ERROR: blocks 1-99999999999999999999 not match (1 blocks)", false, ExtentLine::unreadable,
         0, 0, ""},
    };
    for (const auto& c : cases) {
        auto e = parse_extent(c.text);
        ASSERT_EQ(e.has_value(), c.extent) << c.text;
        if (!e) continue;
        EXPECT_EQ(e->kind, c.kind) << c.text;
        EXPECT_EQ(e->blocks, (BlockRange{c.first, c.last})) << c.text;
        EXPECT_EQ(e->reason, c.reason) << c.text;
    }
    EXPECT_EQ(unreadable_block("ERROR: read error on block 102400: Input/output error"), 102400);
    EXPECT_EQ(unreadable_block("Read error on floppy, block 5"), 5);
    EXPECT_EQ(unreadable_block("Read error on CDROM, block 77"), 77);
    EXPECT_FALSE(unreadable_block("Read error on CDROM"));
    EXPECT_FALSE(unreadable_block("ERROR: read error on block 7"));
}

TEST(MediumLines, CoverageLatencyAndSlowRequests) {
    auto c = parse_coverage(
        "pass verified 262144 of 262144 blocks: 65536 good, 0 unreadable, 196608 not matching, 0 "
        "not read; ended by end of medium");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->good, 65536);
    EXPECT_EQ(c->not_matching, 196608);
    EXPECT_EQ(c->ended_by, "end of medium");
    const char* not_coverage[] = {
        // A is not C+E.
        "pass verified 10 of 20 blocks: 5 good, 0 unreadable, 0 not matching, 10 not read; ended "
        "by stop",
        "pass verified 0 of 20 blocks: 0 good, 0 unreadable, 0 not matching, 20 not read; ended "
        "by lunch",
        "pass verified 0 of 20 blocks: 0 good, 0 unreadable, 0 not matching, 20 not read; ended "
        "by stop now",
    };
    for (const char* t : not_coverage) EXPECT_FALSE(parse_coverage(t)) << t;

    auto l = parse_latency(
        "read latency: p50 0.125 ms, p99 3.500 ms, slowest 40012.000 ms at "
        "block 17");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->op, "read");
    EXPECT_DOUBLE_EQ(l->slowest, 40012.0);
    EXPECT_EQ(l->block, 17);
    EXPECT_TRUE(
        parse_latency("write latency: p50 1.000 ms, p99 2.000 ms, slowest 3.000 ms at "
                      "block 0"));
    EXPECT_FALSE(
        parse_latency("read latency: p50 nan ms, p99 2.000 ms, slowest 3.000 ms at "
                      "block 0"));

    auto warn = parse_slow_request("WARNING: block 9 took 1.5 s to read");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->limit, 0);
    auto over = parse_slow_request("ERROR: block 9 took 40.0 s to write, over the limit of 30 s");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->op, "write");
    EXPECT_EQ(over->limit, 30);
    EXPECT_FALSE(parse_slow_request("ERROR: block 9 took 40.0 s to read"));
}

TEST(MediumLines, TheBytesThatDiffer) {
    auto d = parse_byte_diff(
        "bad block 5000: 3 bytes differ at 0x064-0x065: 00 00 for 30 30; "
        "0x3ff: 0a for 0d");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->block, 5000);
    EXPECT_EQ(d->count, 3);
    ASSERT_EQ(d->runs.size(), 2u);
    EXPECT_EQ(d->runs[0].offset, 0x64);
    EXPECT_EQ(d->runs[0].read, std::string(2, '\0'));
    EXPECT_EQ(d->runs[0].expected, "00");
    EXPECT_EQ(d->runs[1].read, "\n");
    EXPECT_TRUE(d->all_shown);
    // A run of more than 8 bytes shows 8; more than 8 runs end in "...": not every byte shown.
    auto long_run = parse_byte_diff(
        "bad block 1: 10 bytes differ at 0x000-0x009: 41 41 41 41 41 "
        "41 41 41 ... for 30 30 30 30 30 30 30 30 ...");
    ASSERT_TRUE(long_run);
    EXPECT_FALSE(long_run->all_shown);
    EXPECT_EQ(long_run->runs[0].length, 10);
    std::string nine = "bad block 1: 9 bytes differ at ";
    for (int i = 0; i < 8; i++) {
        char run[32];
        std::snprintf(run, sizeof run, "0x%03x: 41 for 30; ", i * 2);
        nine += run;
    }
    auto many = parse_byte_diff(nine + "...");
    ASSERT_TRUE(many);
    EXPECT_FALSE(many->all_shown);
    const char* wrong[] = {
        "bad block 1: 2 bytes differ at 0x064: 00 for 30",  // the count disagrees
        "bad block 1: 1 bytes differ at 0x64: 00 for 30",   // offset of two digits
        "bad block 1: 2 bytes differ at 0x065-0x064: 00 00 for 30 30",
        "bad block 1: 2 bytes differ at 0x064-0x065: 00 for 30 30",           // a byte missing
        "bad block 1: 2 bytes differ at 0x010: 00 for 30; 0x008: 00 for 30",  // out of order
    };
    for (const char* t : wrong) EXPECT_FALSE(parse_byte_diff(t)) << t;
}

namespace {

std::string hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%s%02x", out.empty() ? "" : " ", c);
        out += b;
    }
    return out;
}

// The log of a run of `name`: `body` between the start lines and the stop line.
std::string run_log(const std::string& name, const std::string& body, const char* stop) {
    std::string log = name + ":1: 10:00:00 : Starting " + name + " test for duration: 1 min\n" +
                      name + ":1: 10:00:00 : Iteration 1: Starting\n" + body;
    if (stop) log += name + ":60: 10:01:00 : " + std::string(stop) + "0 errors\n";
    return log;
}

std::string stick_run(const std::string& body, const char* stop = "Stopping test normally, ") {
    return run_log("penstick", body, stop);
}

std::string line(const std::string& text, int at = 20) {
    return "penstick:" + std::to_string(at) + ": 10:00:20 : " + text + "\n";
}

std::string dump(int block, const std::string& bytes) {
    return line("ERROR: Block " + std::to_string(block) + " not match") +
           line("here is bad block " + std::to_string(block) + ":") + bytes +
           line("end of bad block " + std::to_string(block));
}

}  // namespace

// A dump stops at the block's first zero byte; the line after it still shows the change.
TEST(MediumLines, TheDecoderUsesTheBytesThatDiffer) {
    std::string expected = pattern_block(0, 5000);
    std::string diff =
        "bad block 5000: 2 bytes differ at 0x064-0x065: 00 00 for " + hex(expected.substr(0x64, 2));
    auto parsed = parse_byte_diff(diff);
    ASSERT_TRUE(parsed);
    auto bb = decode_bad_block(expected.substr(0, 100), 5000, 0, &*parsed);
    EXPECT_EQ(bb.kind, "changed");
    EXPECT_TRUE(bb.rebuilt);
    EXPECT_EQ(bb.changed_bytes, 2);
    EXPECT_NE(bb.diagnosis.find("with 2 bytes changed: offset 0x064 holds 0x00 for"),
              std::string::npos)
        << bb.diagnosis;
    // Without the list, only what the cut dump shows.
    EXPECT_NE(decode_bad_block(expected.substr(0, 100), 5000, 0)
                  .diagnosis.find("every byte shown as expected; only 100 bytes shown"),
              std::string::npos);
    // Through the log: the list follows the end line of its dump.
    auto r = fed("penstick", stick_run(dump(5000, expected.substr(0, 100)) + line(diff)));
    ASSERT_EQ(r.bad_blocks.size(), 1u);
    EXPECT_EQ(r.bad_blocks[0].diagnosis, bb.diagnosis);
    // A list that names more runs than it shows adds what it shows beyond the cut.
    std::string nine = "bad block 5000: 12 bytes differ at 0x064-0x065: 00 00 for " +
                       hex(expected.substr(0x64, 2));
    for (int at = 0x200; at < 0x200 + 7 * 4; at += 4) {
        char run[64];
        std::snprintf(run, sizeof run, "; 0x%03x: 41 for %s", at,
                      hex(expected.substr(at, 1)).c_str());
        nine += run;
    }
    auto partial =
        fed("penstick", stick_run(dump(5000, expected.substr(0, 100)) + line(nine + "; ...")));
    ASSERT_EQ(partial.bad_blocks.size(), 1u);
    EXPECT_NE(partial.bad_blocks[0].diagnosis.find("with 12 bytes changed: offset 0x064 holds"),
              std::string::npos)
        << partial.bad_blocks[0].diagnosis;
}

// Each unreadable block is one error: the extent after the first block's own line adds the rest
// of the run; an extent of mismatching blocks stands for each. The why line names the extents.
TEST(MediumLines, ExtentsCountAndTheWhyLineNamesThem) {
    std::string changed = pattern_block(0, 120000);
    changed[0x45] = 'Z';
    std::string body =
        line("ERROR: read error on block 102400: Input/output error") +
        line("ERROR: read error on blocks 102400-102463 (64 blocks): Input/output error") +
        dump(120000, changed) +
        line(
            "pass verified 131008 of 131072 blocks: 131071 good, 64 unreadable, 1 not "
            "matching, 0 not read; ended by end of medium") +
        "penstick:21: 10:00:21 : ERROR: errors ocurred, see above\n";
    auto r = fed("penstick", stick_run(body, nullptr));  // no stop line: the lines are counted
    r.exit_code = 0;
    r.judge();
    EXPECT_EQ(r.errors_counted, 65);
    Plan plan;
    EXPECT_EQ(why_line(r, plan),
              "penstick: FAIL: 64 unreadable blocks (102400-102463), 1 bad "
              "block (120000), see the decode; ended without its stop line");
    auto extents = r.extent_groups();
    ASSERT_EQ(extents.size(), 1u);  // the first block's line is part of its run
    EXPECT_EQ(extents[0].blocks, (BlockRange{102400, 102463}));
    EXPECT_EQ(extents[0].reason, "Input/output error");

    // After the 32nd dump, extents of mismatching blocks: each block one error, listed as ranges.
    std::string more;
    for (int b = 0; b < 3; b++) more += dump(b, pattern_block(0, b + 9));
    more += line("ERROR: blocks 3-99 not match (97 blocks)") + line(
                                                                   "ERROR: blocks 7-7 not match "
                                                                   "(1 blocks)");
    auto m = fed("penstick", stick_run(more, nullptr));
    m.exit_code = 0;
    m.judge();
    EXPECT_EQ(m.errors_counted, 3 + 97 + 1);
    EXPECT_EQ(why_line(m, plan),
              "penstick: FAIL: 100 bad blocks (0-99), see the decode; ended "
              "without its stop line");

    // Unwritable blocks count into the write errors of the why line.
    std::string writes =
        "floppy:5: 10:00:05 : Write error on floppy, possible bad or missing floppy\n"
        "floppy:5: 10:00:05 : reason: Input/output error\n"
        "floppy:6: 10:00:06 : ERROR: write error on blocks 10-19 (10 blocks): Input/output "
        "error\n"
        "floppy:6: 10:00:06 : 1440 blocks summed, 3 seconds, 0.47 Mb/sec\n";
    auto w = fed("floppy",
                 "floppy:1: 10:00:00 : Starting floppy test for duration: 1 min\n"
                 "floppy:1: 10:00:00 : Iteration 1: Starting\n" +
                     writes);
    w.exit_code = 0;
    w.judge();
    EXPECT_EQ(w.errors_counted, 10);
    EXPECT_EQ(why_line(w, plan),
              "floppy: FAIL: write error on floppy, possible bad or missing floppy: input/output "
              "error at 5 s (10 write errors); ended without its stop line");
}

TEST(MediumLines, NothingVerifiedIsNeverAPass) {
    const char* nothing =
        "pass verified 0 of 131072 blocks: 0 good, 0 unreadable, 0 not matching, 131072 not "
        "read; ended by run time";
    const char* some =
        "pass verified 5 of 131072 blocks: 5 good, 0 unreadable, 0 not matching, 131067 not "
        "read; ended by run time";
    struct Case {
        const char* test;
        std::string body;
        bool stopped_by_person;
        const char* verdict;
        const char* why;
    } cases[] = {
        {"penstick", line(nothing), false, "FAIL",
         "penstick: FAIL: nothing of the medium was verified in 1:00 (0 blocks read, 1 pass "
         "ended)"},
        {"penstick", "", false, "FAIL",
         "penstick: FAIL: nothing of the medium was verified in 1:00 (0 blocks read, no pass "
         "ended)"},
        {"penstick", line("0 blocks summed, 280 seconds, 0.00 Mb/sec"), false, "FAIL",
         "penstick: FAIL: nothing of the medium was verified in 1:00 (0 blocks read, 1 pass "
         "ended)"},
        {"penstick", line(some), false, "PASS", ""},
        {"penstick", line("1 blocks summed, 280 seconds, 0.00 Mb/sec"), false, "PASS", ""},
        {"penstick", "", true, "STOPPED", ""},  // the person's stop: not a pass either
        {"cpu", "", false, "PASS", ""},         // nothing to verify
    };
    for (const auto& c : cases) {
        auto r = fed(c.test, run_log(c.test, c.body,
                                     c.stopped_by_person ? "Stopping test abnormally, "
                                                         : "Stopping test normally, "));
        r.exit_code = 0;
        r.stop_file_by_harness = c.stopped_by_person;
        r.judge();
        EXPECT_EQ(r.verdict, c.verdict) << c.test << " " << c.body;
        EXPECT_EQ(why_line(r, Plan{}), c.why) << c.body;
    }
}

// A stick too slow to finish a pass, hung up when it did not stop: both reasons are told.
TEST(MediumLines, NothingVerifiedBeforeTheHangUp) {
    auto r = fed("penstick", stick_run(line("ERROR: Abort received", 130) +
                                           line("Stopping test abnormally, 1 errors", 130),
                                       nullptr));
    r.exit_code = 0;
    r.hung = true;
    r.hung_reason = "not ended 60 s after certify's stop, 130 s past its run time";
    r.wall_seconds = 190;
    r.io_read_bytes = 3072;
    r.judge();
    EXPECT_EQ(why_line(r, Plan{}),
              "penstick: FAIL: nothing of the medium was verified in 3:10 (3 blocks read, no pass "
              "ended); hung: not ended 60 s after certify's stop, 130 s past its run time");
}

// The fake stick: 256 MiB announced, 64 MiB real. Its passes dump 32 blocks, each holding the
// records of a block 192 MiB further on, then log the rest as one extent.
TEST(MediumLines, AFakeStickSaysWhatWasVerifiedAndWhatWrapped) {
    std::string body;
    for (int b = 0; b < 32; b++) body += dump(b, pattern_block(0, b + 196608));
    body += line("ERROR: blocks 32-196607 not match (196576 blocks)");
    std::string full = body + line(
                                  "pass verified 262144 of 262144 blocks: 65536 good, 0 "
                                  "unreadable, 196608 not matching, 0 not read; ended by end of "
                                  "medium");
    auto r = fed("penstick", stick_run(full));
    r.exit_code = 0;
    r.judge();
    EXPECT_EQ(r.coverage, "verified 64.0 of 256.0 MiB; 192.0 MiB wrapped onto the first 64 MiB");
    EXPECT_EQ(r.how_stopped, "ran its time, " + r.coverage);
    EXPECT_EQ(why_line(r, Plan{}), "penstick: FAIL: 196608 bad blocks (0-196607), see the decode");

    // A stick that ended early says so through the program's own line; a pass cut by the run time
    // tells only what it verified.
    std::string early = line(
                            "pass verified 65536 of 262144 blocks: 65536 good, 0 unreadable, 0 "
                            "not matching, 196608 not read; ended by end of data") +
                        line("ERROR: only 64.0 of 256.0 MB readable");
    auto e = fed("penstick", stick_run(early));
    e.exit_code = 0;
    e.judge();
    EXPECT_EQ(e.coverage,
              "verified 64.0 of 256.0 MiB; 192.0 MiB not read; only 64.0 of 256.0 MB "
              "readable");
    auto t = fed("penstick", stick_run(line("pass verified 102400 of 131072 blocks: 102400 good, 0 "
                                            "unreadable, 0 not matching, 28672 not read; ended "
                                            "by run time") +
                                       line("tested 100.0 of 128.0 MB")));
    t.exit_code = 0;
    t.judge();
    EXPECT_EQ(t.coverage, "verified 100.0 of 128.0 MiB; 28.0 MiB not read");
    // Amounts too small for the unit of the whole are in KiB: what was verified is never shown
    // as all of it, and a few blocks not read are never "0.0".
    struct Small {
        int good, of;
        const char* coverage;
    } small[] = {
        {1000, 1024, "verified 1000 of 1024 KiB; 24 KiB not read"},
        {102350, 102400, "verified 102350 of 102400 KiB; 50 KiB not read"},
        {102000, 102400, "verified 99.6 of 100.0 MiB; 0.4 MiB not read"},
        {600, 800, "verified 600 of 800 KiB; 200 KiB not read"},
        {2 * 1048576 - 8, 2 * 1048576, "verified 2097144 of 2097152 KiB; 8 KiB not read"},
    };
    for (const auto& c : small) {
        char pass[200];
        std::snprintf(pass, sizeof pass,
                      "pass verified %d of %d blocks: %d good, 0 unreadable, 0 not matching, %d "
                      "not read; ended by stop",
                      c.good, c.of, c.good, c.of - c.good);
        auto k = fed("penstick", stick_run(line(pass)));
        k.exit_code = 0;
        k.judge();
        EXPECT_EQ(k.coverage, c.coverage) << pass;
    }
    EXPECT_EQ(t.verdict, "PASS");
    // A whole pass keeps the program's own line.
    auto whole = fed("penstick", stick_run(line("pass verified 131072 of 131072 blocks: 131072 "
                                                "good, 0 unreadable, 0 not matching, 0 not read; "
                                                "ended by end of medium") +
                                           line("tested 128.0 of 128.0 MB")));
    whole.exit_code = 0;
    whole.judge();
    EXPECT_EQ(whole.how_stopped, "ran its time, tested 128.0 of 128.0 MB");
}

// The table of bad blocks holds every block and every iteration that dumped it, however many.
TEST(MediumLines, TheBadBlockTableHoldsEveryBlockAndEveryPass) {
    std::string changed = pattern_block(0, 7);
    changed[3] = 'Z';
    std::string log = stick_run("", nullptr);
    for (int it = 1; it <= 21; it++) {
        if (it > 1) log += line("Iteration " + std::to_string(it) + ": Starting");
        log += dump(7, changed);
    }
    for (int b = 0; b < 1200; b++) log += dump(10000 + b, "");
    auto r = fed("penstick", log);
    auto groups = r.bad_block_groups();
    ASSERT_EQ(groups.size(), 1201u);
    EXPECT_EQ(groups[0].block, 7);
    EXPECT_EQ(number_ranges(groups[0].iterations), "1-21");
    ASSERT_EQ(groups[0].readings.size(), 1u);
    EXPECT_EQ(number_ranges(groups[0].readings[0].iterations), "1-21");
    EXPECT_EQ(groups.back().block, 11199);
    EXPECT_EQ(r.bad_blocks.size(), static_cast<size_t>(TestRecord::kMaxBadBlocks));
    EXPECT_EQ(r.bad_blocks_seen, 1221);
}

// How certify's own stops and hang-ups read: a device that did not answer, a test stopped at its
// run time and one allowance, and one that ended in time when that stop came.
TEST(MediumLines, CertifysOwnStopsAndHangUps) {
    const std::string summed = line("5000 blocks summed, 4 seconds, 1.22 Mb/sec");
    struct Case {
        const char* stop;
        const char* hung_reason;
        int sig;
        long overran;
        bool after_run_time;
        const char* how;
        const char* verdict;
    } cases[] = {
        {"Stopping test abnormally, ", "the device has not answered for 60 s", 0, 0, false,
         "hung: the device has not answered for 60 s", "FAIL"},
        {nullptr, "the device has not answered for 60 s", 9, 0, false,
         "hung: the device has not answered for 60 s, killed by the harness", "FAIL"},
        {"Stopping test abnormally, ", "", 0, 65, true,
         "ran over its run time by 65 s: stopped by certify", "FAIL"},
        {"Stopping test abnormally, ", "", 0, 0, true, "ran its time; stopped by certify", "PASS"},
        {"Stopping test abnormally, ", "", 0, 0, false, "stopped by a stop file", "STOPPED"},
    };
    for (const auto& c : cases) {
        auto r = fed("penstick", stick_run(summed, c.stop));
        r.exit_code = c.sig ? -1 : 0;
        r.term_signal = c.sig;
        r.killed_by_harness = c.sig != 0;
        r.hung = *c.hung_reason != 0;
        r.hung_reason = c.hung_reason;
        r.overran_seconds = c.overran;
        r.stopped_after_run_time = c.after_run_time;
        r.judge();
        EXPECT_EQ(r.how_stopped, c.how);
        EXPECT_EQ(r.verdict, c.verdict) << c.how;
    }
}

// A program that dumps every block of a fake stick: certify keeps a bounded table, and the blocks
// beyond it as ranges, so the why line still counts every one.
TEST(MediumLines, EveryDumpedBlockIsCountedInBoundedMemory) {
    std::string log = stick_run("", nullptr);
    const int blocks = static_cast<int>(TestRecord::kMaxBlockGroups) + 500;
    for (int b = 0; b < blocks; b++) log += dump(b, "");
    auto r = fed("penstick", log);
    EXPECT_EQ(r.bad_block_groups().size(), TestRecord::kMaxBlockGroups);
    r.exit_code = 0;
    r.judge();
    EXPECT_EQ(why_line(r, Plan{}), "penstick: FAIL: " + std::to_string(blocks) + " bad blocks (0-" +
                                       std::to_string(blocks - 1) +
                                       "), see the decode; ended without its stop line");
}
