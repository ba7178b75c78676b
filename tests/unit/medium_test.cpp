// The medium under a data test: written data pushed down, cached pages dropped, write reasons.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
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

}  // namespace
