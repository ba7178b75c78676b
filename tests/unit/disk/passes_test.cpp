// The disk test's write and verify passes on prepared files.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "disk.h"
#include "driver.h"
#include "library_fixture.h"

namespace {

// The passes work on global variables of the program, so every test starts from the values set
// here and then changes only the one it is about.
class DiskPasses : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:Gentle\n"), 1);
        // test_dir only points into dir_, so dir_ must not change while a test runs.
        test_dir = dir_.c_str();
        child = 0;
        opt_filenum = 0;
        opt_fileblocks = 2000000;
        opt_dump = 1;
        // With blocks of 1024 bytes, 1024 of them make the megabyte used for the rates.
        blockspermeg = 1024;
        snprintf(opt_filepath, sizeof opt_filepath, "%s/disk.file", dir_.c_str());
    }
    // Builds the contents that a correct file must have, block by block, from the program's own
    // makeblock. Tests then damage or cut the string before writing it.
    static std::string pattern(int blocks, int filenum = 0) {
        std::string out;
        char block[1025];
        for (int b = 0; b < blocks; b++) {
            makeblock(block, filenum, b, 1024);
            out.append(block, 1024);
        }
        return out;
    }
    std::string log() { return read_file("disk.log"); }
    // The texts of the log's lines, without their prefix.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);) {
            // The text starts three characters after the first separator, the length of " : ". A
            // line without one is kept whole.
            size_t cut = line.find(" : ");
            out.push_back(cut == std::string::npos ? line : line.substr(cut + 3));
        }
        return out;
    }
};

TEST_F(DiskPasses, GoodFileVerifiesWithoutErrors) {
    write_file("disk.file", pattern(1500));
    const long long before = monotonic_ns();
    EXPECT_EQ(sumfile(), 0);
    const double outside = static_cast<double>(monotonic_ns() - before) / 1e9;
    // The rate comes from the pass's own monotonic time, which lies inside the time measured
    // here: never below the rate over this time, and not 0.00 for a pass under a second.
    const std::string log_text = log();
    const size_t at = log_text.find(" : 1500 blocks summed, ");
    ASSERT_NE(at, std::string::npos) << log_text;
    int seconds = -1;
    double rate = -1;
    ASSERT_EQ(sscanf(log_text.c_str() + at, " : 1500 blocks summed, %d seconds, %lf Mb/sec",
                     &seconds, &rate),
              2);
    EXPECT_LE(seconds, static_cast<int>(outside) + 1);
    EXPECT_GE(rate + 0.01, 1500 / 1024.0 / outside);
    EXPECT_GT(rate, 0);
    EXPECT_NE(log_text.find(" : pass verified 1500 of 1500 blocks: 1500 good, 0 unreadable, 0 not "
                            "matching, 0 not read; ended by end of medium\n"),
              std::string::npos);
    EXPECT_EQ(log().find("ERROR"), std::string::npos);
}

TEST_F(DiskPasses, ChangedByteIsReportedWithTheBlockAsRead) {
    std::string data = pattern(20);
    // Offset 7268 lies inside block 7, which covers bytes 7168 to 8191.
    data[7 * 1024 + 100] = 'Z';
    write_file("disk.file", data);
    EXPECT_EQ(sumfile(), 1);
    std::string expected = " : ERROR: Block 7 not match\n";
    size_t at = log().find(expected);
    ASSERT_NE(at, std::string::npos) << log();
    std::string rest = log().substr(at + expected.size());
    size_t header_end = rest.find("here is bad block 7:\n");
    ASSERT_NE(header_end, std::string::npos);
    // The dump is raw bytes, so it is cut out by its length of 1024 and not by looking for a line
    // end. The closing line must begin at the very next byte.
    rest = rest.substr(header_end + strlen("here is bad block 7:\n"));
    // The block as read, raw, then the closing line with its own prefix.
    EXPECT_EQ(rest.substr(0, 1024), data.substr(7 * 1024, 1024));
    EXPECT_EQ(rest.substr(1024, 5), "disk:");
    EXPECT_NE(rest.find(" : end of bad block 7\n"), std::string::npos);
    EXPECT_NE(rest.find(" : 20 blocks summed"), std::string::npos);
}

TEST_F(DiskPasses, NoDumpWhenTurnedOff) {
    std::string data = pattern(3);
    data[5] = 'x';
    write_file("disk.file", data);
    opt_dump = 0;
    // Only the dump is switched off: the bad block still counts as an error.
    EXPECT_EQ(sumfile(), 1);
    EXPECT_EQ(log().find("here is bad block"), std::string::npos);
}

TEST_F(DiskPasses, ErrorMaximumEndsThePassAtTheBadBlock) {
    std::string data = pattern(10);
    data[3 * 1024] = 'x';
    data[6 * 1024] = 'x';
    write_file("disk.file", data);
    // With a maximum of one error the pass ends at block 3. Blocks 0 to 3 have been read by then,
    // so the summary says 4, and the second bad block is never reached.
    config_errormax = 1;
    EXPECT_EQ(sumfile(), 1);
    EXPECT_NE(log().find("Maximum # of errors exceeded, aborting\n"), std::string::npos);
    EXPECT_NE(log().find(" : 4 blocks summed"), std::string::npos);
    EXPECT_EQ(log().find("Block 6"), std::string::npos);
}

TEST_F(DiskPasses, FileLongerThanTheMaximumIsAnError) {
    // A file of exactly the maximum must still pass; a single byte more makes it too large.
    opt_fileblocks = 5;
    write_file("disk.file", pattern(5));
    EXPECT_EQ(sumfile(), 0);
    write_file("disk.file", pattern(5) + "x");
    EXPECT_EQ(sumfile(), 1);
    EXPECT_NE(log().find(" : ERROR: file too large, EOF not found\n"), std::string::npos);
}

TEST_F(DiskPasses, ShortLastBlockIsComparedWhole) {
    // 2500 bytes are two whole blocks and 452 bytes of the third. Those bytes are correct, but the
    // comparison covers all 1024, so block 2 is reported.
    write_file("disk.file", pattern(3).substr(0, 2500));
    EXPECT_EQ(sumfile(), 1);
    EXPECT_NE(log().find("ERROR: Block 2 not match"), std::string::npos);
}

TEST_F(DiskPasses, MissingFileAndUncreatableFileSayWhy) {
    EXPECT_EQ(sumfile(), 1);
    // The old path is saved because the next line overwrites the buffer, and the expected log
    // needs both names.
    std::string missing = opt_filepath;
    snprintf(opt_filepath, sizeof opt_filepath, "%s/no/such/dir/disk.file", dir_.c_str());
    EXPECT_EQ(makefile(), 1);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Unable to open " + missing,
                                                 "reason: No such file or directory",
                                                 "Unable to create " + std::string(opt_filepath),
                                                 "reason: No such file or directory"}));
}

// The file ends where the write pass stopped: the end of a short file is no error, but a block
// that cannot be read (here: the "file" is a directory) is one, with its block and the system's
// reason, and the pass goes on past it: one error a block, one line for the run.
TEST_F(DiskPasses, EndOfShortFileIsQuietUnreadableBlocksAreErrors) {
    write_file("disk.file", pattern(500));
    EXPECT_EQ(sumfile(), 0);
    EXPECT_NE(log().find(" : 500 blocks summed, "), std::string::npos);
    EXPECT_EQ(log().find("ERROR"), std::string::npos);

    fresh();
    snprintf(opt_filepath, sizeof opt_filepath, "%s", dir_.c_str());
    opt_fileblocks = 50;
    EXPECT_EQ(sumfile(), 50);
    EXPECT_NE(log().find(" : ERROR: read error on block 0: Is a directory\n"), std::string::npos);
    EXPECT_NE(log().find(" : ERROR: read error on blocks 0-49 (50 blocks): Is a directory\n"),
              std::string::npos);
    EXPECT_NE(log().find(" : 50 blocks summed, "), std::string::npos);
    EXPECT_NE(log().find(" : pass verified 0 of 50 blocks: 0 good, 50 unreadable"),
              std::string::npos);
}

// A write pass that cannot write its file whole says why and removes the file: a write that
// fails, and one that falls short (the file size limit of the process cuts both).
TEST_F(DiskPasses, FailedWritePassSaysWhyAndRemovesItsFile) {
    // A limit of 102400 bytes ends exactly after block 100, so the next write fails outright. With
    // 500 bytes more, the system accepts that part of the next block and the write falls short
    // instead.
    struct Case {
        rlim_t limit;
        int blocks;  // written whole before the failure
        const char* reason;
    } cases[] = {
        {100 * 1024, 100, "reason: File too large"},
        {100 * 1024 + 500, 100, "reason: only 500 of 1024 bytes written"},
    };
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ would kill the test program. When it is ignored, the write
    // returns an error that makefile can report.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        fresh();
        write_file("disk.log", "");  // the log is there before the limit
        // Only the soft limit is lowered. Keeping the hard limit lets the process raise the soft
        // one again without privileges.
        struct rlimit limit = {c.limit, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        int result = makefile();
        // The limit holds for every file the process writes, so it is lifted before any check can
        // fail and leave it in place.
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(result, 1);
        EXPECT_FALSE(exists("disk.file"));
        std::string expected = " : Write error\n";
        size_t at = log().find(expected);
        ASSERT_NE(at, std::string::npos) << log();
        std::string rest = log().substr(at + expected.size());
        EXPECT_NE(rest.find(std::string(" : ") + c.reason + "\n"), std::string::npos) << rest;
        EXPECT_NE(rest.find(" : " + std::to_string(c.blocks) + " blocks written, "),
                  std::string::npos)
            << rest;
    }
    signal(SIGXFSZ, old_handler);
}

TEST_F(DiskPasses, DirectoryTooLongForTheFileNameIsRefused) {
    // The length works out at 1017 characters however long dir_ is: dir_, one slash, and 1016 less
    // the size of dir_. The string must outlive do_disk, because test_dir keeps only its pointer.
    std::string long_dir = dir_ + "/" + std::string(1016 - dir_.size(), 'd');
    test_dir = long_dir.c_str();
    EXPECT_EQ(do_disk(), 1);
    EXPECT_NE(log().find(" : Unable to create "), std::string::npos);
    // SetUp had filled this path, so an empty string shows that do_disk cleared it and left no
    // shortened name behind.
    EXPECT_STREQ(opt_filepath, "");
}

}  // namespace
