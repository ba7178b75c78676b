// The log, the status file, the stop file and the run limits.
#include <string>
#include <vector>

#include "library_fixture.h"

namespace {

// True when `text` has the shape of `shape`, where 9 stands for any digit, A for any letter and
// every other character for itself.
bool shaped(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); i++) {
        char want = shape[i], got = text[i];
        if (want == '9'   ? !isdigit(static_cast<unsigned char>(got))
            : want == 'A' ? !isalpha(static_cast<unsigned char>(got))
                          : got != want) {
            return false;
        }
    }
    return true;
}

class LogTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:Gentle\n"), 1);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::string text = read_file("disk.log");
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            out.push_back(text.substr(start, nl - start));
        }
        if (start < text.size()) out.push_back(text.substr(start));
        return out;
    }
    // The first three lines of the status; the last two are checked for their form.
    std::string status_without_pid() {
        std::string s = read_file("disk.status");
        size_t p = s.find("pid=");
        std::string tail = s.substr(p);
        std::string pid = "pid=" + std::to_string(getpid()) + "\n";
        EXPECT_TRUE(tail == pid + "elapsed=0\n" || tail == pid + "elapsed=1\n") << s;
        return s.substr(0, p);
    }
};

TEST_F(LogTest, PrefixCarriesNameElapsedSecondsAndClock) {
    log_info("Iteration 1: Starting");
    log_child(2);
    log_info("Iteration 1: Starting");
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_TRUE(shaped(l[0], "disk:0: 99:99:99 : Iteration 1: Starting")) << l[0];
    EXPECT_TRUE(shaped(l[1], "disk:0: 99:99:99 :child 2: Iteration 1: Starting")) << l[1];
}

TEST_F(LogTest, NewlineIsAddedOnlyWhenTheLineHoldsNone) {
    log_info("ends\n");
    log_info("mid\ndle");
    log_info("none");
    std::string log = read_file("disk.log");
    EXPECT_NE(log.find(": ends\n"), std::string::npos);
    EXPECT_NE(log.find(": mid\ndle"), std::string::npos);
    EXPECT_EQ(log.find("dle\n"), std::string::npos);  // the next line follows directly
    EXPECT_NE(log.find("dledisk:"), std::string::npos);
    EXPECT_EQ(log.substr(log.size() - 7), ": none\n");
}

TEST_F(LogTest, RawMessagesAndOverlongLines) {
    log_message("raw text");
    log_info(std::string(3000, 'z').c_str());
    std::string log = read_file("disk.log");
    ASSERT_EQ(log.substr(0, 8), "raw text");
    std::string line = log.substr(8);
    EXPECT_EQ(line.size(), 2047u);  // cut to the line buffer, ending in its newline
    EXPECT_EQ(line.back(), '\n');
    log_error(std::string(3000, 'e').c_str(), 1);
    std::string error_line = read_file("disk.log").substr(8 + 2047);
    EXPECT_NE(error_line.find(": ERROR: eee"), std::string::npos);
    EXPECT_LT(error_line.size(), 1100u);  // "ERROR: " and the message are cut to 1023
}

TEST_F(LogTest, StatusIsRewrittenAtEachChangeOfState) {
    EXPECT_EQ(status_without_pid(), "running=Starting\niteration=0\nerrors=0\n");
    log_start();
    EXPECT_EQ(status_without_pid(), "running=Running\niteration=0\nerrors=0\n");
    EXPECT_EQ(log_iteration_start(), 1);
    EXPECT_EQ(status_without_pid(), "running=Running\niteration=1\nerrors=0\n");
    log_error("two\n", 2);
    EXPECT_EQ(status_without_pid(), "running=Running\niteration=1\nerrors=2\n");
    log_info("not a change of state");
    log_iteration_end();
    log_error("nothing counted", 0);
    EXPECT_EQ(status_without_pid(), "running=Running\niteration=1\nerrors=2\n");
    log_stop(0);
    EXPECT_EQ(status_without_pid(), "running=Stopped\niteration=1\nerrors=2\n");

    std::vector<std::string> l = lines();
    std::vector<std::string> expected = {
        "",  // the date line
        "Starting disk test for duration: 1 min",
        "Iteration 1: Starting",
        "ERROR: two",
        "not a change of state",
        "Iteration 1: Complete",
        "ERROR: nothing counted",
        "Stopping test normally, 2 errors",
    };
    ASSERT_EQ(l.size(), expected.size());
    for (size_t i = 1; i < l.size(); i++) {
        EXPECT_EQ(l[i].substr(l[i].find(" : ") + 3), expected[i]);
    }
    // The date line: the prefix and the whole ctime text, "Sun Dec 20 23:46:46 2026".
    std::string date = l[0].size() > 19 ? l[0].substr(19) : "";
    EXPECT_TRUE(shaped(l[0].substr(0, 19), "disk:0: 99:99:99 : ")) << l[0];
    EXPECT_TRUE(shaped(date, "AAA AAA 99 99:99:99 9999") ||
                shaped(date, "AAA AAA  9 99:99:99 9999"))
        << l[0];
    EXPECT_EQ(std::string(log_last_line()).find("Stopping test normally"), l[7].find("Stopping"));
}

TEST_F(LogTest, AbnormalStopWord) {
    log_stop(1);
    EXPECT_NE(read_file("disk.log").find("Stopping test abnormally, 0 errors\n"),
              std::string::npos);
}

TEST_F(LogTest, StopFileIsLatched) {
    EXPECT_EQ(check_stop(), 0);
    write_file("stop", "");
    EXPECT_EQ(check_stop(), 1);
    std::filesystem::remove(dir_ + "/stop");
    EXPECT_EQ(check_stop(), 1);
}

TEST_F(LogTest, AStopDirectoryCountsToo) {
    std::filesystem::create_directory(dir_ + "/stop");
    EXPECT_EQ(check_stop(), 1);
}

TEST_F(LogTest, ErrorMaximumIsReachedAtEqualityAndLoggedOnce) {
    EXPECT_EQ(check_errormax(1000), 0);  // 0: no maximum
    config_errormax = 3;
    log_error("a", 2);
    EXPECT_EQ(check_errormax(0), 0);
    EXPECT_EQ(check_errormax(1), 1);
    EXPECT_EQ(check_errormax(0), 0);
    EXPECT_EQ(check_errormax(1), 1);
    std::string log = read_file("disk.log");
    size_t first = log.find("Maximum # of errors exceeded, aborting\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("Maximum", first + 1), std::string::npos);
    EXPECT_EQ(log.find("ERROR: Maximum"), std::string::npos);  // not counted
    EXPECT_EQ(log_error_count(), 2);
}

TEST_F(LogTest, NegativeMaximumIsReachedAtOnce) {
    config_errormax = -1;
    EXPECT_EQ(check_errormax(0), 1);
}

TEST_F(LogTest, RunTimeIsOverWhenElapsedReachesIt) {
    EXPECT_EQ(check_done(), 0);
    config_runtime = 0;
    EXPECT_EQ(check_done(), 1);
}

TEST_F(LogTest, UnwritableDirectoryLosesLinesSilently) {
    std::filesystem::remove_all(dir_);
    log_info("lost");
    log_error("lost too", 1);
    EXPECT_EQ(write_status(), 0);
    EXPECT_EQ(log_error_count(), 1);
}

TEST(Rate, SummaryRate) {
    EXPECT_FLOAT_EQ(velk_rate(1000, 1024, 31), 1000.0f / 1024 / 31);
    EXPECT_EQ(velk_rate(1000, 1024, 0), 0.0f);
    EXPECT_EQ(velk_rate(0, 1024, 0), 0.0f);
}

}  // namespace
