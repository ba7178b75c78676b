// The verify pass of the data programs: each set of rules over the same prepared media.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "library_fixture.h"

namespace {

constexpr int kBlock = 16;  // one pattern record a block: a dump is one line

// A file written short ends quietly; after every 1000th block the stop file is consulted.
constexpr VerifyRules file_rules = {
    .report = VerifyReport::log,
    .short_read = ShortRead::end_of_file,
    .checkpoint = {.every = 1000, .at = 999},
    .unit = VerifyUnit::mb,
};
// A medium that must hold every block; stop file and run time after blocks 0, 9, 18, ... A
// failed read keeps the read error's own text, its reason on the next line.
constexpr VerifyRules medium_rules = {
    .report = VerifyReport::log,
    .short_read = ShortRead::read_error,
    .read_error = "Read error, block %d\n",
    .read_failure = ReadFailure::read_error_and_reason,
    .checkpoint = {.every = 9, .at = 0, .runtime = true},
    .unit = VerifyUnit::kb,
};
// Only whole blocks count as read.
constexpr VerifyRules whole_rules = {
    .report = VerifyReport::log,
    .short_read = ShortRead::read_error_on_part,
    .read_error = "Read error on CDROM\n",
    .read_failure = ReadFailure::read_error_and_reason,
    .checkpoint = {.every = 1024, .at = 0, .runtime = true},
    .unit = VerifyUnit::mb,
};
// A single pass on standard output.
constexpr VerifyRules single_rules = {
    .report = VerifyReport::output,
    .short_read = ShortRead::read_error,
    .read_error = "ERROR: read error on block %d\n",
    .unit = VerifyUnit::mb,
};

using Lines = std::vector<std::string>;

std::string block_text(int block) {
    char text[kBlock + 1];
    makeblock(text, 0, block, kBlock);
    return std::string(text, kBlock);
}

std::string pattern(int blocks) {
    std::string out;
    for (int b = 0; b < blocks; b++) out += block_text(b);
    return out;
}

// The lines of a bad block whose dump shows `as_read` (the block without its newline), and the
// line naming the bytes that differ.
Lines bad(int block, const std::string& as_read, const std::string& runs) {
    std::string n = std::to_string(block);
    return {"ERROR: Block " + n + " not match", "here is bad block " + n + ":", as_read,
            "end of bad block " + n, "bad block " + n + ": " + runs};
}

// What a pass covered: its blocks by kind, and why it ended.
struct Cover {
    int good;
    int bad = 0;
    int unreadable = 0;
    int of = -1;  // the blocks the pass had to cover; -1: the blocks it dealt with
    const char* ended = "end of medium";
};

// The closing lines of a pass: the summary (its figures as S and R) and the coverage.
Lines closing(int summed, Cover c, const char* unit = "Mb") {
    int of = c.of >= 0 ? c.of : c.good + c.bad + c.unreadable;
    return {std::to_string(summed) + " blocks summed, S seconds, R " + unit + "/sec",
            "pass verified " + std::to_string(c.good + c.bad) + " of " + std::to_string(of) +
                " blocks: " + std::to_string(c.good) + " good, " + std::to_string(c.unreadable) +
                " unreadable, " + std::to_string(c.bad) + " not matching, " +
                std::to_string(of - c.good - c.bad - c.unreadable) + " not read; ended by " +
                c.ended};
}

Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Expect {
    int errors;
    Lines lines;  // what the pass reports, without the log prefix and the progress lines
};

// What the pass reads: a file holding the data, a directory (whose reads fail at once), or a
// pipe that holds the data and then fails the next read (EAGAIN, it never blocks).
enum class Medium { file, directory, failing_pipe };

struct Scenario {
    const char* name;
    std::string data;
    int blocks;  // blocks the pass asks for
    Medium reads = Medium::file;
    int errormax = 0;
    bool stop = false;          // a stop file is there from the start
    bool runtime_over = false;  // the run time is over from the start
    Expect file, medium, whole, single;
};

std::string changed(int blocks, std::initializer_list<int> bad_blocks) {
    std::string data = pattern(blocks);
    for (int b : bad_blocks) data[b * kBlock + 5] = 'Z';
    return data;
}

// Built when the test runs: the pattern is not to be made during static initialisation.
std::vector<Scenario> scenarios() {
    const std::string two_bad = changed(20, {3, 7});
    const std::string bad3_read = two_bad.substr(3 * kBlock, kBlock - 1);
    const std::string bad7_read = two_bad.substr(7 * kBlock, kBlock - 1);
    // Block 12 cut after 5 bytes: the rest of the buffer still holds block 11.
    const std::string part12 = block_text(11).substr(0, kBlock - 1);
    const std::string maximum = "Maximum # of errors exceeded, aborting";
    const std::string dir_error = strerror(EISDIR);
    const std::string again = strerror(EAGAIN);

    const std::string z = "1 bytes differ at 0x005: 5a for 30";
    const std::string stale = "1 bytes differ at 0x00a: 31 for 32";  // block 11's number
    const Lines bad3 = bad(3, bad3_read, z), bad7 = bad(7, bad7_read, z);
    const Lines part = bad(12, part12, stale);
    const Cover data_end = {.good = 12, .of = 20, .ended = "end of data"};
    return {
        {.name = "every block as written",
         .data = pattern(20),
         .blocks = 20,
         .file = {0, closing(20, {20})},
         .medium = {0, closing(20, {20}, "Kb")},
         .whole = {0, closing(20, {20})},
         .single = {0, closing(20, {20})}},
        {.name = "more data than asked for",
         .data = pattern(20) + "x",
         .blocks = 20,
         .file = {1, Lines{"ERROR: file too large, EOF not found"} + closing(20, {20})},
         .medium = {0, closing(20, {20}, "Kb")},
         .whole = {0, closing(20, {20})},
         .single = {0, closing(20, {20})}},
        {.name = "the data ends early",
         .data = pattern(12),
         .blocks = 20,
         .file = {0, closing(12, {12})},
         .medium = {1, Lines{"Read error, block 12"} + closing(12, data_end, "Kb")},
         .whole = {1, Lines{"Read error on CDROM"} + closing(12, data_end)},
         .single = {1, Lines{"ERROR: read error on block 12"} + closing(12, data_end)}},
        {.name = "the last block only in part",
         .data = pattern(12) + block_text(12).substr(0, 5),
         .blocks = 20,
         .file = {1, part + closing(13, {12, 1})},
         .medium = {2, part + Lines{"Read error, block 13"} +
                           closing(13, {12, 1, 0, 20, "end of data"}, "Kb")},
         .whole = {1, Lines{"Read error on CDROM"} + closing(12, data_end)},
         .single = {1, part + closing(12, {12, 1, 0, 20, "error maximum"})}},
        {.name = "two bad blocks",
         .data = two_bad,
         .blocks = 20,
         .file = {2, bad3 + bad7 + closing(20, {18, 2})},
         .medium = {2, bad3 + bad7 + closing(20, {18, 2}, "Kb")},
         .whole = {2, bad3 + bad7 + closing(20, {18, 2})},
         .single = {1, bad3 + closing(3, {3, 1, 0, 20, "error maximum"})}},
        {.name = "error maximum 1",
         .data = two_bad,
         .blocks = 20,
         .errormax = 1,
         .file = {1, bad3 + Lines{maximum} + closing(4, {3, 1, 0, 20, "error maximum"})},
         .medium = {1, bad3 + Lines{maximum} + closing(4, {3, 1, 0, 20, "error maximum"}, "Kb")},
         .whole = {1, bad3 + Lines{maximum} + closing(4, {3, 1, 0, 20, "error maximum"})},
         .single = {1, bad3 + closing(3, {3, 1, 0, 20, "error maximum"})}},
        {.name = "stop file",
         .data = pattern(2500),
         .blocks = 2500,
         .stop = true,
         .file = {0, closing(1000, {1000, 0, 0, 2500, "stop"})},
         .medium = {0, closing(1, {1, 0, 0, 2500, "stop"}, "Kb")},
         .whole = {0, closing(1, {1, 0, 0, 2500, "stop"})},
         .single = {0, closing(2500, {2500})}},
        {.name = "run time over",
         .data = pattern(2500),
         .blocks = 2500,
         .runtime_over = true,
         .file = {0, closing(2500, {2500})},
         .medium = {0, closing(1, {1, 0, 0, 2500, "run time"}, "Kb")},
         .whole = {0, closing(1, {1, 0, 0, 2500, "run time"})},
         .single = {0, closing(2500, {2500})}},
        // Every read fails: each block is one error, the run of them one extent.
        {.name = "reads fail",
         .data = "",
         .blocks = 20,
         .reads = Medium::directory,
         .file = {20, Lines{"ERROR: read error on block 0: " + dir_error,
                            "ERROR: read error on blocks 0-19 (20 blocks): " + dir_error} +
                          closing(20, {0, 0, 20})},
         .medium = {20, Lines{"Read error, block 0", "reason: " + dir_error,
                              "ERROR: read error on blocks 0-19 (20 blocks): " + dir_error} +
                            closing(20, {0, 0, 20}, "Kb")},
         .whole = {20, Lines{"Read error on CDROM", "reason: " + dir_error,
                             "ERROR: read error on blocks 0-19 (20 blocks): " + dir_error} +
                           closing(20, {0, 0, 20})},
         .single = {20, Lines{"ERROR: read error on block 0: " + dir_error,
                              "ERROR: read error on blocks 0-19 (20 blocks): " + dir_error} +
                            closing(20, {0, 0, 20})}},
        // A failed read is never the end of the data, whatever the rules take an end for; the
        // pass goes on past it (a pipe, which cannot skip, fails every read from there on).
        {.name = "a read fails after 12 blocks",
         .data = pattern(12),
         .blocks = 20,
         .reads = Medium::failing_pipe,
         .file = {8, Lines{"ERROR: read error on block 12: " + again,
                           "ERROR: read error on blocks 12-19 (8 blocks): " + again} +
                         closing(20, {12, 0, 8})},
         .medium = {8, Lines{"Read error, block 12", "reason: " + again,
                             "ERROR: read error on blocks 12-19 (8 blocks): " + again} +
                           closing(20, {12, 0, 8}, "Kb")},
         .whole = {8, Lines{"Read error on CDROM", "reason: " + again,
                            "ERROR: read error on blocks 12-19 (8 blocks): " + again} +
                          closing(20, {12, 0, 8})},
         .single = {8, Lines{"ERROR: read error on block 12: " + again,
                             "ERROR: read error on blocks 12-19 (8 blocks): " + again} +
                           closing(20, {12, 0, 8})}},
        {.name = "the read after the last block fails",
         .data = pattern(20),
         .blocks = 20,
         .reads = Medium::failing_pipe,
         .file = {1, Lines{"ERROR: read error on block 20: " + again} + closing(20, {20})},
         .medium = {0, closing(20, {20}, "Kb")},
         .whole = {0, closing(20, {20})},
         .single = {0, closing(20, {20})}},
    };
}

class VerifyPassTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:Gentle\n"), 1);
    }

    // Opens the prepared medium (see Medium).
    int open_medium(const std::string& data, Medium medium = Medium::file) {
        if (medium == Medium::directory) return open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        if (medium == Medium::failing_pipe) {
            // The write end stays open (writer_): a read of the emptied pipe then fails rather
            // than meeting the end.
            int ends[2];
            if (pipe2(ends, O_NONBLOCK) != 0) return -1;
            writer_ = ends[1];
            fcntl(writer_, F_SETPIPE_SZ, static_cast<int>(data.size()) + 4096);
            if (write(writer_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
                close(ends[0]);
                return -1;
            }
            return ends[0];
        }
        write_file("medium", data);
        return open((dir_ + "/medium").c_str(), O_RDONLY);
    }

    // Whether this process holds a descriptor of `path`.
    static bool open_here(const std::string& path) {
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(fd.path(), error) == path) return true;
        }
        return false;
    }

    // Runs the pass; its report as lines (the log prefix cut off, the figures of the summary
    // made S and R, progress lines apart, the latency line checked for its form and left out).
    int run(const VerifyPass& pass, const VerifyRules& rules, Lines* lines, Lines* progress) {
        int errors;
        std::string text;
        if (rules.report == VerifyReport::output) {
            fflush(stdout);
            int saved = dup(1);
            std::string path = dir_ + "/stdout";
            int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            close(out);
            errors = verify_pass(pass, rules);
            fflush(stdout);
            dup2(saved, 1);
            close(saved);
            text = read_file("stdout");
        } else {
            errors = verify_pass(pass, rules);
            text = read_file("disk.log");
        }
        std::istringstream in(text);
        static const std::regex latency(
            R"(read latency: p50 \d+\.\d{3} ms, p99 \d+\.\d{3} ms, slowest \d+\.\d{3} ms at block \d+)");
        int latency_lines = 0;
        for (std::string line; std::getline(in, line);) {
            size_t cut = line.find(" : ");
            if (line.rfind("disk:", 0) == 0 && cut != std::string::npos) line.erase(0, cut + 3);
            size_t figures = line.find(" blocks summed, ");
            if (figures != std::string::npos) {
                line = line.substr(0, figures) + " blocks summed, S seconds, R " +
                       line.substr(line.size() - 6);
            }
            if (line.rfind("read latency: ", 0) == 0) {
                EXPECT_TRUE(std::regex_match(line, latency)) << line;
                latency_lines++;
                continue;
            }
            (line.find(" percent complete") != std::string::npos ? progress : lines)
                ->push_back(line);
        }
        EXPECT_EQ(latency_lines, 1) << "one latency line after the pass";
        return errors;
    }

    void TearDown() override {
        close_writer();
        LibraryTest::TearDown();
    }
    void close_writer() {
        if (writer_ >= 0) close(writer_);
        writer_ = -1;
    }

    char expected_[kBlock + 1];
    char data_[kBlock + 1];
    int writer_ = -1;  // the write end of a failing pipe
};

TEST_F(VerifyPassTest, EveryRulesOverEveryMedium) {
    struct Named {
        const char* name;
        const VerifyRules* rules;
        const Expect Scenario::*expect;
    };
    const Named rule_sets[] = {{"file", &file_rules, &Scenario::file},
                               {"medium", &medium_rules, &Scenario::medium},
                               {"whole", &whole_rules, &Scenario::whole},
                               {"single", &single_rules, &Scenario::single}};
    for (const Scenario& s : scenarios()) {
        for (const Named& r : rule_sets) {
            SCOPED_TRACE(std::string(s.name) + ", " + r.name + " rules");
            fresh();
            config_errormax = s.errormax;
            if (s.runtime_over) config_runtime = 0;
            if (s.stop) write_file("stop", "");
            int fd = open_medium(s.data, s.reads);
            ASSERT_GE(fd, 0);
            Lines lines, progress;
            int errors = run({.fd = fd,
                              .blocks = s.blocks,
                              .blocksize = kBlock,
                              .filenum = 0,
                              .expected = expected_,
                              .data = data_,
                              .dump = 1},
                             *r.rules, &lines, &progress);
            const Expect& want = s.*r.expect;
            EXPECT_EQ(errors, want.errors);
            EXPECT_EQ(lines, want.lines);
            // The pass reports its count; it adds nothing to the test's errors itself.
            EXPECT_EQ(log_error_count(), 0);
            EXPECT_FALSE(open_here(s.reads == Medium::directory ? dir_ : dir_ + "/medium"))
                << "the pass closes the medium";
            close_writer();
        }
    }
}

TEST_F(VerifyPassTest, NoDumpWhenTurnedOff) {
    Lines lines, progress;
    int fd = open_medium(changed(20, {3, 7}));
    EXPECT_EQ(run({fd, 20, kBlock, 0, expected_, data_, 0}, whole_rules, &lines, &progress), 2);
    Lines want =
        Lines{"ERROR: Block 3 not match", "ERROR: Block 7 not match"} + closing(20, {18, 2});
    EXPECT_EQ(lines, want);
}

// Whole 1 KiB blocks, each changed in one byte only: the last (the newline that ends the block's
// last record) and one in the middle of another block. Every byte of a block is compared.
TEST_F(VerifyPassTest, LastByteAndMiddleByteOfDifferentBlocks) {
    constexpr int kWhole = 1024;
    std::string data;
    for (int b = 0; b < 8; b++) {
        char text[kWhole + 1];
        makeblock(text, 0, b, kWhole);
        data.append(text, kWhole);
    }
    ASSERT_EQ(data[2 * kWhole + 1023], '\n');
    data[2 * kWhole + 1023] = 'Z';
    data[5 * kWhole + 512] ^= 0x01;
    char expected[kWhole + 1];
    char read_back[kWhole + 1];
    for (const VerifyRules* rules : {&file_rules, &medium_rules, &whole_rules}) {
        fresh();
        Lines lines, progress;
        int fd = open_medium(data);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(run({fd, 8, kWhole, 0, expected, read_back, 0}, *rules, &lines, &progress), 2);
        ASSERT_EQ(lines.size(), 4u);  // the two blocks, the summary and the coverage line
        EXPECT_EQ(lines[0], "ERROR: Block 2 not match");
        EXPECT_EQ(lines[1], "ERROR: Block 5 not match");
    }
}

TEST_F(VerifyPassTest, SinglePassShowsEveryWholePercentOnce) {
    Lines lines, progress;
    EXPECT_EQ(run({open_medium(pattern(250)), 250, kBlock, 0, expected_, data_, 1}, single_rules,
                  &lines, &progress),
              0);
    Lines all;
    for (int p = 0; p <= 100; p++) {
        char line[32];
        snprintf(line, sizeof line, "%3d percent complete", p);
        all.push_back(line);
    }
    EXPECT_EQ(progress, all);

    // A bad block: the blocks before it were the first half.
    fresh();
    progress.clear();
    std::string data = changed(250, {125});
    run({open_medium(data), 250, kBlock, 0, expected_, data_, 1}, single_rules, &lines, &progress);
    EXPECT_EQ(progress, Lines(all.begin(), all.begin() + 51));
}

// The log stays bounded: 32 bad blocks are reported one by one, the rest as extents of
// consecutive bad blocks, each line when its extent ends; every bad block is still an error.
TEST_F(VerifyPassTest, AfterThirtyTwoDumpsBadBlocksAreExtents) {
    std::vector<int> bad_blocks;
    for (int b = 10; b < 60; b++) bad_blocks.push_back(b);
    for (int b : {70, 72, 73, 99}) bad_blocks.push_back(b);
    std::string data = pattern(100);
    for (int b : bad_blocks) data[b * kBlock + 5] = 'Z';
    Lines lines, progress;
    EXPECT_EQ(run({open_medium(data), 100, kBlock, 0, expected_, data_, 1}, file_rules, &lines,
                  &progress),
              54);
    Lines want;
    for (int b = 10; b < 42; b++) {
        want = want + bad(b, data.substr(b * kBlock, kBlock - 1),
                          "1 bytes differ at 0x005: 5a for 30");
    }
    want = want +
           Lines{"ERROR: blocks 42-59 not match (18 blocks)", "ERROR: blocks 70-70 not match (1 blocks)",
                 "ERROR: blocks 72-73 not match (2 blocks)", "ERROR: blocks 99-99 not match (1 blocks)"} +
           closing(100, {46, 54});
    EXPECT_EQ(lines, want);
}

// A judge of its own replaces the pattern comparison; the pass still dumps, counts and
// summarises.
TEST_F(VerifyPassTest, OwnJudgeReportsItsOwnLine) {
    static std::vector<int> judged;
    judged.clear();
    auto judge = [](int block, const char*, int len, bool) {
        judged.push_back(block);
        if (block != 2) return false;
        log_infof("judged block %d of %d bytes bad\n", block, len);
        return true;
    };
    std::string data = pattern(5);
    Lines lines, progress;
    VerifyPass pass = {.fd = open_medium(data),
                       .blocks = 5,
                       .blocksize = kBlock,
                       .filenum = 0,
                       .data = data_,
                       .dump = 1,
                       .judge = judge};
    EXPECT_EQ(run(pass, whole_rules, &lines, &progress), 1);
    EXPECT_EQ(judged, (std::vector<int>{0, 1, 2, 3, 4}));
    // No pattern block to compare with: no line naming the bytes that differ.
    Lines want =
        Lines{"judged block 2 of 16 bytes bad",
              "here is bad block 2:", block_text(2).substr(0, kBlock - 1), "end of bad block 2"} +
        closing(5, {4, 1});
    EXPECT_EQ(lines, want);
}

}  // namespace

namespace {

// The line after a dump names every run of bytes that differ, however the dump was cut.
TEST(ByteRuns, NameEveryChangedRun) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, char>> changes;  // offset, byte read there
        const char* line;
    };
    const Case cases[] = {
        {"one byte", {{0x3ff, '\x0d'}}, "bad block 5: 1 bytes differ at 0x3ff: 0d for 0a"},
        {"two zero bytes, as a dump cut at a NUL byte hides them",
         {{100, '\0'}, {101, '\0'}},
         "bad block 5: 2 bytes differ at 0x064-0x065: 00 00 for 30 30"},
        {"two runs",
         {{100, '\0'}, {101, '\0'}, {0x3ff, '\r'}},
         "bad block 5: 3 bytes differ at 0x064-0x065: 00 00 for 30 30; 0x3ff: 0d for 0a"},
        {"a long run shows its first 8 bytes",
         {{0, 'x'}, {1, 'x'}, {2, 'x'}, {3, 'x'}, {4, 'x'}, {5, 'x'}, {6, 'x'}, {7, 'x'}, {8, 'x'}},
         "bad block 5: 9 bytes differ at 0x000-0x008: 78 78 78 78 78 78 78 78 ... for 30 30 30 62 "
         "30 30 30 30 ..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char expected[1025], data[1025];
        makeblock(expected, 0, 5, 1024);
        memcpy(data, expected, 1024);
        for (auto [at, byte] : c.changes) data[at] = byte;
        char line[1024];
        ASSERT_TRUE(format_byte_runs(5, data, expected, 1024, line, sizeof line));
        EXPECT_EQ(line, std::string(c.line) + "\n");
    }
}

TEST(ByteRuns, AtMostEightRunsAndNothingForEqualBlocks) {
    char expected[1025], data[1025];
    makeblock(expected, 0, 9, 1024);
    memcpy(data, expected, 1024);
    char line[1024];
    EXPECT_FALSE(format_byte_runs(9, data, expected, 1024, line, sizeof line));
    for (int r = 0; r < 10; r++) data[r * 100] = '#';
    ASSERT_TRUE(format_byte_runs(9, data, expected, 1024, line, sizeof line));
    std::string text = line;
    EXPECT_EQ(text.rfind("bad block 9: 10 bytes differ at 0x000: 23 for 30; 0x064: ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 8) << text;
    EXPECT_EQ(text.substr(text.size() - 6), "; ...\n");
    // A buffer too small is refused, never filled with a cut line.
    EXPECT_FALSE(format_byte_runs(9, data, expected, 1024, line, 40));
}

}  // namespace
