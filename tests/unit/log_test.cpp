// The log, the status file, the stop file and the run limits.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "library_fixture.h"

namespace {

// True when `text` has the shape of `shape`, where 9 stands for any digit, A for any letter and
// every other character for itself.
bool shaped(const std::string& text, const std::string& shape) {
    // Equal lengths come first because the loop indexes `shape` by positions in `text`; a longer
    // or shorter text can then never match on its beginning alone.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); i++) {
        char want = shape[i], got = text[i];
        // The casts matter because isdigit and isalpha are undefined for negative char values. A 9
        // or A in `shape` cannot ask for that exact character.
        if (want == '9'   ? !isdigit(static_cast<unsigned char>(got))
            : want == 'A' ? !isalpha(static_cast<unsigned char>(got))
                          : got != want) {
            return false;
        }
    }
    return true;
}

// SetUp leaves a parsed configuration named "disk" in a new directory, so the tests can log at
// once to disk.log and disk.status.
class LogTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:Gentle\n"), 1);
    }
    // Splits at each newline and keeps empty lines, while a final newline adds no entry: "a\n\nb"
    // gives "a", "", "b", and "a\n" gives only "a". A log that does not exist gives an empty
    // vector.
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
        // Without a pid line `p` is npos and the substr below throws, so the test fails there.
        size_t p = s.find("pid=");
        std::string tail = s.substr(p);
        std::string pid = "pid=" + std::to_string(getpid()) + "\n";
        // Either second is accepted because the clock may tick between SetUp and the write of the
        // status.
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
    // Neither message holds a 9 or an A, so only the clock is matched by kind; the 0 for elapsed
    // seconds must be exact.
    EXPECT_TRUE(shaped(l[0], "disk:0: 99:99:99 : Iteration 1: Starting")) << l[0];
    EXPECT_TRUE(shaped(l[1], "disk:0: 99:99:99 :child 2: Iteration 1: Starting")) << l[1];
}

TEST_F(LogTest, NewlineIsAddedOnlyWhenTheLineHoldsNone) {
    log_info("ends\n");
    // A newline in the middle counts as well, so nothing is added after "dle" and the next prefix
    // starts on the same line.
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
    // log_message adds neither prefix nor newline, so this line begins right after the 8
    // characters of "raw text".
    log_info(std::string(3000, 'z').c_str());
    std::string log = read_file("disk.log");
    ASSERT_EQ(log.substr(0, 8), "raw text");
    std::string line = log.substr(8);
    EXPECT_EQ(line.size(), 2047u);  // cut to the line buffer, ending in its newline
    EXPECT_EQ(line.back(), '\n');
    log_error(std::string(3000, 'e').c_str(), 1);
    // Skips the raw text and the cut line. What is left is the 19-character prefix, at most 1023
    // characters of error text and perhaps a newline, well below 1100.
    std::string error_line = read_file("disk.log").substr(8 + 2047);
    EXPECT_NE(error_line.find(": ERROR: eee"), std::string::npos);
    EXPECT_LT(error_line.size(), 1100u);  // "ERROR: " and the message are cut to 1023
}

TEST_F(LogTest, StatusIsRewrittenAtEachChangeOfState) {
    // The status file is already there before log_start, written while SetUp read the
    // configuration.
    EXPECT_EQ(status_without_pid(), "running=Starting\niteration=0\nerrors=0\n");
    log_start();
    EXPECT_EQ(status_without_pid(), "running=Running\niteration=0\nerrors=0\n");
    EXPECT_EQ(log_iteration_start(), 1);
    EXPECT_EQ(status_without_pid(), "running=Running\niteration=1\nerrors=0\n");
    // The second argument is added to the error count, so one call can report several errors; the
    // call with 0 below logs its line and leaves the count at 2.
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
    // Starts at 1 because the date line differs from run to run and is checked by shape below.
    for (size_t i = 1; i < l.size(); i++) {
        // The first " : " is the one after the clock, so adding 3 lands on the message itself.
        EXPECT_EQ(l[i].substr(l[i].find(" : ") + 3), expected[i]);
    }
    // The date line: the prefix and the whole ctime text, "Sun Dec 20 23:46:46 2026".
    std::string date = l[0].size() > 19 ? l[0].substr(19) : "";
    EXPECT_TRUE(shaped(l[0].substr(0, 19), "disk:0: 99:99:99 : ")) << l[0];
    // ctime pads a one-digit day with a space, hence two shapes of the same length.
    EXPECT_TRUE(shaped(date, "AAA AAA 99 99:99:99 9999") ||
                shaped(date, "AAA AAA  9 99:99:99 9999"))
        << l[0];
    // Compares positions, so log_last_line must hold the prefix too: the message starts at 19 in
    // both.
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
    // The answer stays 1 though the file is gone, so a stop request cannot be withdrawn by
    // deleting the file.
    EXPECT_EQ(check_stop(), 1);
}

TEST_F(LogTest, OnlyARegularFileOfThisUserOrRootIsAStopRequest) {
    struct Case {
        const char* what;
        const char* why;  // null: a stop request
    } cases[] = {
        {"own file", nullptr},
        {"another user's file", "it belongs to uid 65534, not to this user or root"},
        {"link to /etc/passwd", "it is a symbolic link"},
        {"link to an own file", "it is a symbolic link"},
        {"directory", "it is not a regular file"},
        {"fifo", "it is not a regular file"},
    };
    for (const Case& c : cases) {
        // fresh() calls the virtual SetUp, so each case gets a new state, including the latch that
        // a real stop file sets.
        fresh();
        ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:Gentle\n"), 1);
        std::string stop = dir_ + "/stop", what = c.what;
        if (what == "own file" || what == "another user's file") write_file("stop", "");
        if (what == "another user's file") {
            // Giving a file to another user needs root privileges on Linux; without them the test
            // ends here.
            ASSERT_EQ(chown(stop.c_str(), 65534, 65534), 0);
        }
        // The targets of both links would pass as stop files, one owned by root and one by this
        // user, so only a check of the link itself can refuse them.
        if (what == "link to /etc/passwd") std::filesystem::create_symlink("/etc/passwd", stop);
        if (what == "link to an own file") {
            write_file("mine", "");
            std::filesystem::create_symlink(dir_ + "/mine", stop);
        }
        if (what == "directory") std::filesystem::create_directory(stop);
        if (what == "fifo") {
            ASSERT_EQ(mkfifo(stop.c_str(), 0644), 0);
        }
        EXPECT_EQ(check_stop(), c.why == nullptr ? 1 : 0) << what;
        EXPECT_EQ(check_stop(), c.why == nullptr ? 1 : 0) << what;
        std::vector<std::string> l = lines();
        if (c.why == nullptr) {
            EXPECT_TRUE(l.empty()) << what;
            continue;
        }
        // Said once, however often it is looked at; a real stop file then counts.
        ASSERT_EQ(l.size(), 1u) << what;
        EXPECT_EQ(l[0].substr(l[0].find(" : ") + 3),
                  "Ignoring the stop file " + stop + ": " + c.why);
        // Removes the link and not its target, so /etc/passwd is untouched; the directory is empty
        // and goes the same way.
        std::filesystem::remove(stop);
        write_file("stop", "");
        EXPECT_EQ(check_stop(), 1) << what;
    }
}

// Standard error, caught in a file for the life of the object.
class CapturedStderr {
  public:
    // Redirects the descriptor rather than the stdio stream, so direct writes to descriptor 2 and
    // those of forked children are caught too. `file_` must be declared before `saved_`, as
    // members are initialised in that order.
    CapturedStderr() : file_(tmpfile()), saved_(dup(2)) { dup2(fileno(file_), 2); }
    ~CapturedStderr() {
        dup2(saved_, 2);
        close(saved_);
        fclose(file_);
    }
    std::string text() {
        std::string out;
        char buf[4096];
        ssize_t n;
        // Descriptor 2 shares its file position with `file_`, so a plain read would move the place
        // where later messages land. pread leaves it alone: 5000 bytes come as 4096, then 904,
        // then 0 ends the loop.
        for (off_t at = 0; (n = pread(fileno(file_), buf, sizeof buf, at)) > 0; at += n) {
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

  private:
    FILE* file_;
    int saved_;
};

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(LogTest, LogThatIsNoOwnFileIsNeverWritten) {
    struct Case {
        const char* what;
        const char* why;
    } cases[] = {
        {"link", "it is a symbolic link"},
        {"dangling link", "it is a symbolic link"},
        {"hard link", "it has 2 hard links"},
        {"another user's file", "it belongs to uid 65534, not to this user"},
        {"fifo with a reader", "it is not a regular file"},
        {"fifo", "No such device or address"},
    };
    const std::string victim_text = "root:x:0:0:root:/root:/bin/bash\n";
    for (const Case& c : cases) {
        fresh();
        ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:Gentle\n"), 1);
        std::string log = dir_ + "/disk.log", victim = dir_ + "/victim", what = c.what;
        write_file("victim", victim_text);
        int reader = -1;
        if (what == "link") std::filesystem::create_symlink(victim, log);
        // Opening this link with creation allowed would make the file "new", which is checked for
        // below.
        if (what == "dangling link") std::filesystem::create_symlink(dir_ + "/new", log);
        if (what == "hard link") std::filesystem::create_hard_link(victim, log);
        if (what == "another user's file") {
            write_file("disk.log", victim_text);
            ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
            // Here the log itself is the file that must stay unchanged.
            victim = log;
        }
        if (what.rfind("fifo", 0) == 0) {
            ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
        }
        // The reader must exist before the first log call. With one, a non-blocking open for
        // writing succeeds and the file type is what gets refused; without one, the open itself
        // fails with "No such device or address". O_NONBLOCK here keeps this open from waiting for
        // a writer.
        if (what == "fifo with a reader") reader = open(log.c_str(), O_RDONLY | O_NONBLOCK);
        CapturedStderr err;
        log_info("one");
        log_error("two", 1);
        // Two lines were lost, yet the result is 1: it is a flag and not a count.
        EXPECT_EQ(log_lines_lost(), 1) << what;
        EXPECT_EQ(err.text(), "disk: cannot write " + log + ": " + c.why + "\n") << what;
        if (what.rfind("fifo", 0) != 0) {
            EXPECT_EQ(file_text(victim), victim_text) << what;
        }
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/new")) << what;
        if (reader >= 0) {
            char byte;
            // 0 means end of file: no byte is waiting and no writer still holds the fifo open. A
            // written byte would give 1.
            EXPECT_EQ(read(reader, &byte, 1), 0) << what;  // nothing was written into it
            close(reader);
        }
    }
}

TEST_F(LogTest, StaleStatusFileOfItsOwnNameIsReplacedNotFollowed) {
    std::string tmp = dir_ + "/disk.status." + std::to_string(getpid()) + ".tmp";
    write_file("victim", "keep\n");
    // The link sits at the temporary name write_status uses for this process; writing through it
    // would overwrite the victim.
    std::filesystem::create_symlink(dir_ + "/victim", tmp);
    EXPECT_EQ(write_status(), 0);
    EXPECT_EQ(read_file("victim"), "keep\n");
    EXPECT_EQ(read_file("disk.status").substr(0, 17), "running=Starting\n");
    // exists() follows links and would miss a dangling one, so is_symlink looks at the name
    // itself.
    EXPECT_FALSE(std::filesystem::exists(tmp) || std::filesystem::is_symlink(tmp));
    EXPECT_EQ(log_lines_lost(), 0);
}

TEST_F(LogTest, ErrorMaximumIsReachedAtEqualityAndLoggedOnce) {
    EXPECT_EQ(check_errormax(1000), 0);  // 0: no maximum
    config_errormax = 3;
    log_error("a", 2);
    EXPECT_EQ(check_errormax(0), 0);
    // The caller's uncounted errors are added to the logged ones: 2 + 0 is below 3, 2 + 1 reaches
    // it. The answer is worked out anew at each call, so the next one with 0 is 0 again; only the
    // message is given once.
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

TEST_F(LogTest, ErrorCountStopsAtTheLargestIntInsteadOfWrapping) {
    log_error("a", INT_MAX - 1);
    log_error("b", 5);
    EXPECT_EQ(log_error_count(), INT_MAX);
    config_errormax = INT_MAX;
    // In plain int arithmetic the sum would wrap to a negative number and look far below the
    // maximum.
    EXPECT_EQ(check_errormax(INT_MAX), 1);  // the sum of both does not wrap below the maximum
}

// The smallest maximum the reader takes: no error leaves the run going, the first one ends it,
// whether it is logged already or still in the caller's count.
TEST_F(LogTest, MaximumOfOneIsReachedByTheFirstError) {
    ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:Gentle\nconfig:errormax:1\n"), 1);
    ASSERT_EQ(config_errormax, 1);
    EXPECT_EQ(check_errormax(0), 0);
    EXPECT_EQ(check_errormax(1), 1);
    fresh();
    ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:Gentle\nconfig:errormax:1\n"), 1);
    log_error("one\n", 1);
    EXPECT_EQ(check_errormax(0), 1);
}

TEST_F(LogTest, RunTimeIsOverWhenElapsedReachesIt) {
    EXPECT_EQ(check_done(), 0);
    // Elapsed time is at least 0, so a run time of 0 is reached at once.
    config_runtime = 0;
    EXPECT_EQ(check_done(), 1);
}

TEST_F(LogTest, UnwritableDirectoryLosesLinesAndSaysSoOncePerFile) {
    std::filesystem::remove_all(dir_);
    CapturedStderr err;
    log_info("lost");
    log_error("lost too", 1);
    // Returns 0 even though the file cannot be written; the failure shows only in the message and
    // the flag.
    EXPECT_EQ(write_status(), 0);
    // The error counts although its line was lost.
    EXPECT_EQ(log_error_count(), 1);
    EXPECT_EQ(log_lines_lost(), 1);
    EXPECT_EQ(err.text(), "disk: cannot write " + dir_ +
                              "/disk.log: No such file or directory\n"
                              "disk: cannot write " +
                              dir_ + "/disk.status: No such file or directory\n");
}

TEST_F(LogTest, ChildrenShareTheNewsOfLostLines) {
    CapturedStderr err;
    // An ordinary variable would change only in the child's copy, so the flag has to live where
    // both processes see it. The capture is set up before the fork so that the child's message
    // goes there too.
    pid_t pid = fork();
    if (pid == 0) {
        std::filesystem::remove_all(dir_);
        log_info("lost in the child");
        // Leaves without running destructors or the rest of the test program in the child.
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(log_lines_lost(), 1);
}

// velk_format and snprintf on the same arguments: the same text and the same result.
template <typename... Args>
void expect_like_snprintf(const char* fmt, Args... args) {
    char want[64], got[64];
    int n1 = snprintf(want, sizeof want, fmt, args...);
    int n2 = velk_format(got, sizeof got, fmt, args...);
    EXPECT_STREQ(got, want) << fmt;
    EXPECT_EQ(n2, n1) << fmt;
}

TEST(Format, TheHandlersFormatterMatchesSnprintf) {
    expect_like_snprintf("%s:%d:%s: %s", "disk", 0, " 10:00:00 ", "Abort received\n");
    // The smallest int, written as a difference because its digits alone do not fit an int; simply
    // negating it to print the digits would overflow.
    expect_like_snprintf("%d errors", -2147483647 - 1);
    expect_like_snprintf("%d %u", 2147483647, 4294967295u);
    expect_like_snprintf("100%% %s", "done");
    expect_like_snprintf("%s", "");
    expect_like_snprintf("no conversion");
    // Cut to the buffer and terminated; the result is the whole length, as snprintf's.
    char small[8];
    // "abcdef-1234" has 11 characters; 8 bytes hold the first 7 and the terminator.
    EXPECT_EQ(velk_format(small, sizeof small, "%s-%d", "abcdef", 1234), 11);
    EXPECT_STREQ(small, "abcdef-");
}

// Puts TZ back as it was.
class ZoneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        had_ = tz != nullptr;
        // Copied because the setenv calls in the tests may invalidate the pointer from getenv.
        if (had_) old_ = tz;
    }
    void TearDown() override {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    void zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    static std::string libc_clock(time_t t) {
        struct tm tm;
        char text[16];
        localtime_r(&t, &tm);
        strftime(text, sizeof text, " %H:%M:%S ", &tm);
        return text;
    }
    static std::string own_clock(time_t t) {
        // Ten characters, as in " 10:00:00 ", and the terminator.
        char slice[11];
        velk_time_slice(t, slice);
        return slice;
    }
    bool had_ = false;
    std::string old_;
};

TEST_F(ZoneTest, TimeOfDayMatchesLocaltimeInEveryZone) {
    // POSIX zone rules, so no zone database is needed: whole, half and three-quarter hour
    // offsets, east and west, with and without summer time.
    const char* zones[] = {"UTC0",         "CET-1CEST,M3.5.0,M10.5.0/3",
                           "IST-5:30",     "NST3:30NDT,M3.2.0,M11.1.0",
                           "<+0545>-5:45", "<+0845>-8:45",
                           "<-10>10",      "<+14>-14"};
    for (const char* tz : zones) {
        // POSIX offsets are positive to the west, so IST-5:30 is 5:30 ahead of UTC and <-10>10 is
        // ten hours behind.
        zone(tz);
        int mismatches = 0;
        // Every 7919 s (a prime, so every time of day comes round) from 1970 to 2038.
        for (time_t t = 0; t < 2147483647 - 7919; t += 7919) {
            // Noted anew at each step, since summer time changes the offset within a zone.
            velk_note_zone_offset(t);
            // The counter rises on each mismatch, but only the first three per zone are printed.
            if (own_clock(t) != libc_clock(t) && mismatches++ < 3) {
                ADD_FAILURE() << tz << " at " << t << ": " << own_clock(t) << " for "
                              << libc_clock(t);
            }
        }
        EXPECT_EQ(mismatches, 0) << tz;
    }
}

TEST_F(ZoneTest, OneNotedOffsetServesTheWholeDay) {
    zone("IST-5:30");
    const time_t noon = 1766318400;  // a winter day
    velk_note_zone_offset(noon);
    // Covers 86400 seconds from midnight to midnight UTC, which is 05:30 to 05:29:59 local time,
    // so the clock also passes local midnight on the one noted offset.
    for (time_t t = noon - 43200; t < noon + 43200; t += 1) {
        ASSERT_EQ(own_clock(t), libc_clock(t)) << t;
    }
}

TEST_F(LogTest, TheAbortHandlersLinesKeepTheOffsetNotedBefore) {
    const char* tz = getenv("TZ");
    std::string old = tz != nullptr ? tz : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    log_info("noted in UTC");
    setenv("TZ", "<+0545>-5:45", 1);
    tzset();
    // While this is set, logging must not take up the new zone; the line after it is cleared does.
    velk_in_abort_handler = 1;
    log_info("in the handler");
    velk_in_abort_handler = 0;
    log_info("after");
    // The zone is restored before any assertion, so a failed one cannot leave it changed for later
    // tests.
    if (tz != nullptr) {
        setenv("TZ", old.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 3u);
    auto minutes = [](const std::string& line) {
        size_t at = line.find(": ") + 2;  // "disk:0: hh:mm:ss : ..."
        return std::stoi(line.substr(at, 2)) * 60 + std::stoi(line.substr(at + 3, 2));
    };
    // Adding 1440 before the remainder handles midnight: 23:59 to 00:00 is 0 - 1439 + 1440 = 1.
    // One minute is allowed for a tick between the lines.
    EXPECT_LE((minutes(l[1]) - minutes(l[0]) + 1440) % 1440, 1);            // still UTC
    // 5:45 is 345 minutes; dividing by 5 gives 69 for 345 to 349, which leaves room for a tick.
    EXPECT_EQ((minutes(l[2]) - minutes(l[0]) + 1440) % 1440 / 5, 345 / 5);  // +5:45 at once
}

TEST(Rate, SummaryRate) {
    EXPECT_FLOAT_EQ(velk_rate(1000, 1024, 31), 1000.0f / 1024 / 31);
    // No elapsed seconds give a rate of 0 instead of a division by zero, whatever the amount.
    EXPECT_EQ(velk_rate(1000, 1024, 0), 0.0f);
    EXPECT_EQ(velk_rate(0, 1024, 0), 0.0f);
}

}  // namespace
