// The medium under a data test: written data pushed down, cached pages dropped, write reasons.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "library_fixture.h"

namespace {

class Medium : public LibraryTest {
  protected:
    // How many pages of the file open at fd are in the page cache.
    static size_t resident_pages(int fd, size_t size) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) return static_cast<size_t>(-1);
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> in_core((size + page - 1) / page);
        size_t count = 0;
        if (mincore(map, size, in_core.data()) == 0) {
            for (unsigned char c : in_core) count += c & 1;
        }
        munmap(map, size);
        return count;
    }

    std::vector<std::string> log_texts() {
        std::vector<std::string> out;
        std::istringstream in(read_file("disk.log"));
        for (std::string line; std::getline(in, line);)
            out.push_back(line.substr(line.find(" : ") + 3));
        return out;
    }
};

// Data just written sits in memory, dirty: after the drop none of it is left there, so it was
// pushed down first and the next read must come from the disk.
TEST_F(Medium, WrittenDataIsPushedDownAndNoPageStaysCached) {
    struct statfs fs;
    ASSERT_EQ(statfs(dir_.c_str(), &fs), 0);
    if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "a tmpfs keeps its pages: they are its medium";
    const std::string path = dir_ + "/medium";
    const size_t size = 4 << 20;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    std::string data(size, 'v');
    ASSERT_EQ(write(fd, data.data(), size), static_cast<ssize_t>(size));
    ASSERT_GT(resident_pages(fd, size), 0u);

    CacheDrop drop = drop_cached_pages(fd);
    EXPECT_EQ(drop.outcome, DropOutcome::dropped);
    EXPECT_EQ(drop.error, 0);
    EXPECT_EQ(resident_pages(fd, size), 0u);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(size)) << "the position stays";
    close(fd);
}

// Descriptors that hold nothing to push or drop are no failure: a pipe has no pages of a medium.
TEST_F(Medium, PipeHasNothingToPushOrDrop) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    EXPECT_EQ(flush_medium(ends[0]), 0);
    EXPECT_EQ(drop_cached_pages(ends[0]).outcome, DropOutcome::dropped);
    close(ends[0]);
    close(ends[1]);
}

TEST_F(Medium, WriteReasonSaysWhatHappened) {
    ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:Gentle\n"), 1);
    log_write_reason(-1, 1024, ENOSPC);
    log_write_reason(500, 1024, 0);
    log_write_reason(0, 9216, 0);
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"reason: No space left on device",
                                                     "reason: only 500 of 1024 bytes written",
                                                     "reason: only 0 of 9216 bytes written"}));
}

// The calls of a pass: how many blocks each call moves, from the pass's first block to its end,
// a call that brought fewer whole blocks than it asked for being resolved block by block.
struct Calls {
    const char* name;
    int blocksize;
    int iosize;
    int least;
    int first;
    int end;
    std::map<int, int> short_at;  // a call at this block brings only this many whole blocks
    std::vector<std::pair<int, int>> calls;  // blocks a call, and how many calls in a row
};

// clang-format off
// name, blocksize, iosize, least, first block, end, short calls, calls.
const Calls through_cache[] = {
    {"no I/O size: a block a call", 1024, 0, 0, 0, 10, {}, {{1, 10}}},
    {"1 KiB: a block a call", 1024, 1024, 0, 0, 10, {}, {{1, 10}}},
    {"less than a block: a block a call", 1024, 1000, 0, 0, 10, {}, {{1, 10}}},
    {"five blocks, the last call what is left", 1024, 5120, 0, 0, 12, {}, {{5, 2}, {2, 1}}},
    {"64 KiB over a file of 1000 blocks", 1024, 65536, 0, 0, 1000, {}, {{64, 15}, {40, 1}}},
    {"a call short by three: the rest of it block by block", 1024, 5120, 0, 0, 12, {{0, 2}},
     {{5, 1}, {1, 3}, {5, 1}, {2, 1}}},
    {"a call that brought nothing", 1024, 5120, 0, 0, 10, {{5, 0}}, {{5, 2}, {1, 5}}},
    {"a page at the least: a stick of 16003 blocks", 1024, 0, 4096, 0, 16003, {},
     {{4, 4000}, {3, 1}}},
    {"a page at the least, 5 KiB: whole pages", 1024, 5120, 4096, 0, 12, {}, {{4, 3}}},
    {"a page at the least, from off a page", 1024, 0, 4096, 2, 10, {}, {{1, 2}, {4, 1}, {2, 1}}},
    {"floppy tracks: four a call at the least", 9216, 0, 4096, 0, 160, {}, {{4, 40}}},
    {"floppy tracks at 64 KiB: still four", 9216, 65536, 4096, 0, 160, {}, {{4, 40}}},
    {"floppy tracks at 1 MiB: 112, then the rest", 9216, 1048576, 4096, 0, 160, {},
     {{112, 1}, {48, 1}}},
    {"floppy tracks, a call short in its 101st track", 9216, 1048576, 4096, 0, 160, {{0, 100}},
     {{112, 1}, {1, 12}, {48, 1}}},
};

const Calls direct[] = {
    {"no I/O size: a page a call", 1024, 0, 0, 0, 8, {}, {{4, 2}}},
    {"less than a page: a page a call", 1024, 2048, 0, 0, 8, {}, {{4, 2}}},
    {"five blocks: one page", 1024, 5120, 0, 0, 14, {}, {{4, 3}, {1, 2}}},
    {"1 MiB over a stick of 16003 blocks", 1024, 1048576, 0, 0, 16003, {},
     {{1024, 15}, {640, 1}, {1, 3}}},
    {"from off a page: alone up to the next page", 1024, 8192, 0, 2, 14, {},
     {{1, 2}, {8, 1}, {1, 2}}},
    {"a call short by five: alone to its end, then pages again", 1024, 8192, 0, 0, 24, {{8, 3}},
     {{8, 2}, {1, 5}, {8, 1}}},
    {"half-KiB blocks: eight to a page", 512, 2048, 0, 0, 20, {}, {{8, 2}, {1, 4}}},
    {"a page at the least too", 1024, 0, 4096, 0, 10, {}, {{4, 2}, {1, 2}}},
};
// clang-format on

class CallSizesTest : public LibraryTest {
  protected:
    // Goes over c's blocks as a pass does; the calls in runs, as Calls lists them. Under direct
    // I/O each call of several blocks must move whole pages from a page, with the descriptor set
    // for direct I/O, and each single block go through the cache.
    static std::vector<std::pair<int, int>> pass(int fd, const Calls& c) {
        CallSizes calls(fd, c.blocksize, c.iosize, c.least);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(calls.buffer()) % CallSizes::kPage, 0u);
        std::vector<std::pair<int, int>> runs;
        for (int block = c.first; block < c.end;) {
            const int count = calls.next(block, c.end - block);
            EXPECT_GE(count, 1);
            EXPECT_LE(count, c.end - block) << "at block " << block;
            if (calls.direct()) {
                EXPECT_EQ((fcntl(fd, F_GETFL) & O_DIRECT) != 0, count > 1) << "at block " << block;
                if (count > 1) {
                    EXPECT_EQ(static_cast<long>(block) * c.blocksize % CallSizes::kPage, 0);
                    EXPECT_EQ(static_cast<long>(count) * c.blocksize % CallSizes::kPage, 0);
                }
            }
            if (!runs.empty() && runs.back().first == count) {
                runs.back().second++;
            } else {
                runs.push_back({count, 1});
            }
            auto cut = c.short_at.find(block);
            if (cut != c.short_at.end() && count > 1) {
                calls.resolve(block + count);
                block += cut->second;
            } else {
                block += count;
            }
        }
        EXPECT_EQ(calls.batched(), runs.size() > 1 || runs[0].first > 1);
        calls.single();
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_DIRECT, 0) << "a single block goes through the cache";
        return runs;
    }
};

TEST_F(CallSizesTest, ThroughTheCache) {
    int fd = open((dir_ + "/medium").c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    ASSERT_GE(fd, 0);
    for (const Calls& c : through_cache) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pass(fd, c), c.calls);
        EXPECT_FALSE(CallSizes(fd, c.blocksize, c.iosize, c.least).direct());
    }
    close(fd);
}

TEST_F(CallSizesTest, DirectInWholePages) {
    int fd =
        open((dir_ + "/medium").c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_DIRECT, 0600);
    if (fd < 0 && errno == EINVAL) GTEST_SKIP() << dir_ << " does not take direct I/O";
    ASSERT_GE(fd, 0);
    for (const Calls& c : direct) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_DIRECT), 0);
        EXPECT_TRUE(CallSizes(fd, c.blocksize, c.iosize, c.least).direct());
        EXPECT_EQ(pass(fd, c), c.calls);
    }
    close(fd);
}

}  // namespace
