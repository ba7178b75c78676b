// The configuration reader.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "library_fixture.h"

namespace {

// Feeds configuration text to the reader through the base class and checks what comes back by
// several routes: the returned 0 or 1, the config_ globals, config_refusal(), and the log and
// status files under dir_. Those globals outlive a single parse, so the tests that loop over cases
// call fresh() before each one; without it, a value set by one case could pass for the result of
// the next.
class ConfigTest : public LibraryTest {
  protected:
    // The texts of the log's lines, behind their prefixes.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        std::string log = read_file("disk.log");
        // Only lines ended by a newline are taken; an unfinished last line is left out of the
        // result.
        for (size_t start = 0, nl; (nl = log.find('\n', start)) != std::string::npos;
             start = nl + 1) {
            std::string line = log.substr(start, nl - start);
            // The first " : " ends the prefix, so a later one inside the message stays in the
            // text. A line without the separator is kept whole, which makes an unexpected format
            // show up in a failed comparison.
            size_t text = line.find(" : ");
            out.push_back(text == std::string::npos ? line : line.substr(text + 3));
        }
        return out;
    }
};

// A label must match byte for byte: a different case, a blank on either side, a carriage return or
// a doubled label gives no run time. "Indefinite" is also a finite number of seconds, 3600000.
TEST_F(ConfigTest, RuntimeLabels) {
    struct Case {
        const char* line;
        int seconds;  // 0: no valid run time
    } cases[] = {
        {"config:runtime:1 min", 60},
        {"config:runtime:5 min", 300},
        {"config:runtime:15 min", 900},
        {"config:runtime:30 min", 1800},
        {"config:runtime:1 hr", 3600},
        {"config:runtime:2 hr", 7200},
        {"config:runtime:4 hr", 14400},
        {"config:runtime:8 hr", 28800},
        {"config:runtime:16 hr", 57600},
        {"config:runtime:24 hr", 86400},
        {"config:runtime:36 hr", 129600},
        {"config:runtime:48 hr", 172800},
        {"config:runtime:72 hr", 259200},
        {"config:runtime:96 hr", 345600},
        {"config:runtime:120 hr", 432000},
        {"config:runtime:Indefinite", 3600000},
        {"config:runtime:1 Hr", 0},
        {"config:runtime:1 hr ", 0},
        {"config:runtime: 1 hr", 0},
        {"config:runtime:1 hr\r", 0},
        {"config:runtime:", 0},
        {"Config:runtime:1 hr", 0},
        {" config:runtime:1 hr", 0},
        {"config:runtime:1 min1 min", 0},
    };
    for (const Case& c : cases) {
        fresh();
        // The test line is valid in each case, so the run time alone decides whether the parse
        // succeeds.
        int ok = parse(std::string(c.line) + "\ntest:disk:Gentle\n");
        EXPECT_EQ(config_runtime, c.seconds) << c.line;
        EXPECT_EQ(ok, c.seconds != 0 ? 1 : 0) << c.line;
        if (c.seconds != 0) {
            // 15 is the length of "config:runtime:", so the rest is the label as written. For
            // "config:runtime:1 min" that leaves "1 min".
            EXPECT_STREQ(config_runtime_str, std::string(c.line).substr(15).c_str());
        } else {
            EXPECT_STREQ(config_runtime_str, "");
            // The newline belongs to the expected text: the path ends the error line, and the
            // reasons follow on lines of their own.
            EXPECT_NE(read_file("disk.log").find("ERROR: Bad data in " + dir_ + "/config\n"),
                      std::string::npos);
        }
    }
}

// The run time goes from 3600 to 300, and "5 Min", being no label, leaves it there without failing
// the parse. An invalid run time is thus fatal only when no valid one was given, unlike a bad
// error maximum, which refuses the configuration even after a good one.
TEST_F(ConfigTest, LaterLinesOverrideEarlierOnesAndInvalidOnesChangeNothing) {
    ASSERT_EQ(parse("config:runtime:1 hr\nconfig:runtime:5 min\nconfig:runtime:5 Min\n"
                    "config:errormax:3\nconfig:errormax:7\ntest:disk:Hard\ntest:disk:Gentle\n"),
              1);
    EXPECT_EQ(config_runtime, 300);
    EXPECT_STREQ(config_runtime_str, "5 min");
    EXPECT_EQ(config_errormax, 7);
    EXPECT_EQ(config_gentle, 1);
}

// The words after "test:disk:" are taken in a fixed order: Enabled, then Disabled, then the mode.
// With "Enabled:Disabled:Gentle" the second word switches the first off again and the mode is
// still read. Only a remainder of exactly "Gentle" selects gentle; any other remainder means hard
// and is no error.
TEST_F(ConfigTest, TestLineForms) {
    struct Case {
        const char* line;
        int seen;
        int enabled;
        int gentle;
    } cases[] = {
        {"test:disk:Gentle", 1, 0, 1},
        {"test:disk:Hard", 1, 0, 0},
        {"test:disk:", 1, 0, 0},  // no mode word: hard
        {"test:disk:Enabled:Gentle", 1, 1, 1},
        {"test:disk:Disabled:Hard", 1, 0, 0},
        {"test:disk:Enabled:Disabled:Gentle", 1, 0, 1},
        {"test:disk:Disabled:Enabled:Gentle", 1, 0, 0},  // wrong order: the rest is no mode word
        {"test:disk:Gentle\r", 1, 0, 0},                 // the carriage return stays in the value
        {"test:disk:gentle", 1, 0, 0},
        {"test:disk:Gentle ", 1, 0, 0},
        {"test:diskette:Gentle", 0, 0, 0},  // a longer test name is another test
        {"test:disk", 0, 0, 0},
        {"test:cpu:Gentle", 0, 0, 0},
    };
    for (const Case& c : cases) {
        fresh();
        // With a valid run time in front, the result is 1 exactly when the line was recognised as
        // this test's line.
        int ok = parse(std::string("config:runtime:1 min\n") + c.line + "\n");
        EXPECT_EQ(ok, c.seen) << c.line;
        EXPECT_EQ(config_enabled, c.enabled) << c.line;
        EXPECT_EQ(config_gentle, c.gentle) << c.line;
    }
}

// Blanks before the number and blanks or tabs after it are allowed, and leading zeros stay
// decimal. Signs, hexadecimal, other trailing characters and an empty value are refused.
// 2147483648 is one above the largest int; 4294967297 is 2^32 + 1, which would turn into a
// plausible 1 if it were cut to 32 bits before the range check.
TEST_F(ConfigTest, ErrorMaximumTakesAWholeNumberOnly) {
    struct Case {
        const char* value;
        int expected;  // -1: refused
    } cases[] = {
        {"0", 0},           {"5", 5},           {"007", 7},
        {"  12", 12},       {"12 \t", 12},      {"2147483647", 2147483647},
        {"2147483648", -1}, {"4294967297", -1}, {"99999999999999999999", -1},
        {"-1", -1},         {"+4", -1},         {"7abc", -1},
        {"abc", -1},        {"", -1},           {" ", -1},
        {"1 2", -1},        {"5\r", -1},        {"0x10", -1},
    };
    for (const Case& c : cases) {
        fresh();
        int ok = parse(std::string("config:runtime:1 min\ntest:disk:\nconfig:errormax:") + c.value +
                       "\n");
        EXPECT_EQ(ok, c.expected >= 0 ? 1 : 0) << c.value;
        EXPECT_EQ(config_errormax, c.expected >= 0 ? c.expected : 0) << c.value;
        if (c.expected < 0) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. It stops at the opening quote because the value shown after it differs per
            // case and may be escaped.
            EXPECT_EQ(texts()[0].rfind(
                          "ERROR: Bad value for config:errormax: in " + dir_ + "/config: \"", 0),
                      0u)
                << c.value;
            // A refusal counts as one error, although it also logs a second line saying what the
            // key takes.
            EXPECT_EQ(log_error_count(), 1) << c.value;
        }
    }
}

TEST_F(ConfigTest, BadErrorMaximumNamesItsLineAndTheValueAsWritten) {
    EXPECT_EQ(parse("config:runtime:1 min\nconfig:errormax:3\ntest:disk:\nconfig:errormax:1e3\r\n"
                    "config:errormax:x\n"),
              0);
    EXPECT_EQ(config_errormax, 3);  // the bad lines change nothing
    std::string refusal =
        "Bad value for config:errormax: in " + dir_ + "/config: \"1e3\\r\" on line 4";
    EXPECT_EQ(config_refusal(), refusal);
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "ERROR: " + refusal,
                           "config:errormax: takes a whole number from 0 to 2147483647 (0: no "
                           "maximum)",
                       }));
    // A long value of control bytes shows escaped, cut after 60 of them, its quotes closed.
    fresh();
    EXPECT_EQ(parse("config:runtime:1 min\ntest:disk:\nconfig:errormax:" +
                    std::string(100, '\x01') + "\n"),
              0);
    std::string shown;
    // Each byte takes four characters when escaped, so the 60 bytes shown become 240 characters.
    // The limit counts bytes of the value, not characters of the message.
    for (int i = 0; i < 60; i++) shown += "\\x01";
    EXPECT_EQ(config_refusal(), "Bad value for config:errormax: in " + dir_ + "/config: \"" +
                                    shown + "...\" on line 3");
}

// The I/O keys are counts like the error maximum: absent, they leave one block a call through the
// cache; a bad value refuses the configuration with the key's own line of what it takes.
TEST_F(ConfigTest, IoSizeAndDirectTakeWholeNumbersAndSayWhatTheyTakeWhenNot) {
    const std::string iosize_takes =
        "config:iosize: takes a whole number of bytes from 0 to 2147483647 (0: one block per "
        "call)";
    const std::string direct_takes =
        "config:direct: takes 0 (through the system's cache) or 1 (direct I/O)";
    struct Case {
        const char* lines;  // after the run time and the test line
        int iosize, direct;
        const char* bad;      // the value shown in the refusal, or null
        const char* bad_key;  // its key
        // Points to one of the two strings above, and is null where the configuration is accepted.
        const std::string* takes;
    } cases[] = {
        {"", 0, 0, nullptr, nullptr, nullptr},
        {"config:iosize:1048576\nconfig:direct:1\n", 1048576, 1, nullptr, nullptr, nullptr},
        {"config:iosize:0\nconfig:direct:0\n", 0, 0, nullptr, nullptr, nullptr},
        {"config:iosize:4096\nconfig:iosize:65536\n", 65536, 0, nullptr, nullptr, nullptr},
        {"config:iosize:abc\n", 0, 0, "\"abc\"", "config:iosize:", &iosize_takes},
        {"config:iosize:-4096\n", 0, 0, "\"-4096\"", "config:iosize:", &iosize_takes},
        {"config:iosize:2147483648\n", 0, 0, "\"2147483648\"", "config:iosize:", &iosize_takes},
        {"config:direct:yes\n", 0, 0, "\"yes\"", "config:direct:", &direct_takes},
        {"config:direct:\n", 0, 0, "\"\"", "config:direct:", &direct_takes},
    };
    for (const Case& c : cases) {
        fresh();
        int ok = parse(std::string("config:runtime:1 min\ntest:disk:\n") + c.lines);
        // Checked for refused cases too: a bad value must leave the setting at 0 rather than at a
        // partly read number such as -4096.
        EXPECT_EQ(config_iosize, c.iosize) << c.lines;
        EXPECT_EQ(config_direct, c.direct) << c.lines;
        if (c.bad == nullptr) {
            EXPECT_EQ(ok, 1) << c.lines;
            continue;
        }
        EXPECT_EQ(ok, 0) << c.lines;
        // The run time and test lines come first, so the bad line is the third one.
        std::string refusal = std::string("Bad value for ") + c.bad_key + " in " + dir_ +
                              "/config: " + c.bad + " on line 3";
        EXPECT_EQ(config_refusal(), refusal);
        EXPECT_EQ(texts(), (std::vector<std::string>{"ERROR: " + refusal, *c.takes}));
    }
}

// Unlike the counts, this key cannot refuse a configuration: text without a leading number gives
// 0, trailing text is ignored, and signs are taken. The parse must therefore succeed for each
// value, even the empty one.
TEST_F(ConfigTest, PatternFlagFollowsAtoi) {
    struct Case {
        const char* value;
        int expected;
    } cases[] = {{"5", 5}, {"  12", 12}, {"-3", -3}, {"+4", 4}, {"7abc", 7}, {"abc", 0}, {"", 0}};
    for (const Case& c : cases) {
        fresh();
        ASSERT_EQ(parse(std::string("config:runtime:1 min\ntest:disk:\nconfig:cdpattern:") +
                        c.value + "\n"),
                  1);
        EXPECT_EQ(config_cdpattern, c.expected) << c.value;
    }
}

// Blanks around a value are part of it, and only the colon that ends the key separates, so
// "se:cret" keeps its own colon. An overlong value is cut silently and the parse still succeeds:
// of 400 characters, 255 remain.
TEST_F(ConfigTest, TextValuesAreCopiedUnchangedAndCutToTheirField) {
    std::string long_value(400, 'x');
    ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:\nconfig:netmachine: peer host \n"
                    "config:ftpuser:anonymous\nconfig:ftppass:se:cret\nconfig:cddevice:0,0,0\n"
                    "config:usbdevice:auto\nconfig:binpath:" +
                    long_value + "\n"),
              1);
    EXPECT_STREQ(config_netmachine, " peer host ");
    EXPECT_STREQ(config_ftpuser, "anonymous");
    EXPECT_STREQ(config_ftppass, "se:cret");
    EXPECT_STREQ(config_cddevice, "0,0,0");
    EXPECT_STREQ(config_usbdevice, "auto");
    EXPECT_EQ(std::string(config_binpath), long_value.substr(0, 255));
}

TEST_F(ConfigTest, LongLinesAreReadInPieces) {
    // The second piece of a 1100-character line starts with a key and is taken as a line.
    std::string line = "# " + std::string(1021, 'y') + "config:netmachine:piece";
    // The "# " and 1021 fill characters make 1023, which puts the key exactly at the start of the
    // second piece. With one fill character fewer, the first piece would take the "c" of "config";
    // with one more, the second would begin with "y". Either way the key would go unrecognised.
    ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:\n" + line + "\n"), 1);
    EXPECT_STREQ(config_netmachine, "piece");
}

// The log splits the failure into an error line and a reason line, while config_refusal() joins
// both into one sentence. The status file is written even though the parse failed, with the error
// already counted.
TEST_F(ConfigTest, MissingFileIsAnErrorWithItsPathAndReason) {
    EXPECT_EQ(parse_config("disk", dir_.c_str()), 0);
    EXPECT_EQ(log_error_count(), 1);
    EXPECT_EQ(texts(), (std::vector<std::string>{"ERROR: Unable to open " + dir_ + "/config",
                                                 "reason: No such file or directory"}));
    EXPECT_EQ(config_refusal(), "Unable to open " + dir_ + "/config: No such file or directory");
    std::string status = read_file("disk.status");
    // The comparison stops before the process id, which differs from run to run.
    EXPECT_EQ(status.substr(0, status.find("pid=")), "running=Starting\niteration=0\nerrors=1\n");
}

TEST_F(ConfigTest, BadDataSaysWhatIsMissing) {
    struct Case {
        const char* config;
        std::vector<std::string> reasons;  // the lines behind "Bad data in <path>"
    } cases[] = {
        {"config:runtime:1 min\ntest:cpu:Gentle\n", {"no \"test:disk:\" line"}},
        {"test:disk:Gentle\n", {"no \"config:runtime:\" line"}},
        {"config:runtime:1 hr\r\ntest:disk:\n",
         {"no valid \"config:runtime:\" line: \"1 hr\\r\" on line 1 is not one of its labels"}},
        {"# none\nconfig:runtime:1 Hr\nconfig:runtime:\"2\" hr\n",
         {"no \"test:disk:\" line",
          "no valid \"config:runtime:\" line: \"\\\"2\\\" hr\" on line 3 is not one of its "
          "labels"}},
    };
    for (const Case& c : cases) {
        fresh();
        EXPECT_EQ(parse(c.config), 0) << c.config;
        EXPECT_EQ(log_error_count(), 1) << c.config;
        std::vector<std::string> expected = {"ERROR: Bad data in " + dir_ + "/config"};
        expected.insert(expected.end(), c.reasons.begin(), c.reasons.end());
        EXPECT_EQ(texts(), expected) << c.config;
        EXPECT_EQ(config_refusal(), "Bad data in " + dir_ + "/config: " + c.reasons[0] +
                                        (c.reasons.size() > 1 ? "; " + c.reasons[1] : ""));
    }
}

// The kind of file, its owner and its mode are each checked, and a link is refused even when its
// target would have been accepted. Giving a file to uid 65534 takes the privileges of root;
// without them that assertion ends the whole test.
TEST_F(ConfigTest, UntrustedFilesAreRefusedAtOnceWithTheirReason) {
    struct Case {
        std::string what;
        const char* why;
    } cases[] = {
        {"fifo", "it is not a regular file"},
        {"link to /dev/zero", "it is a symbolic link"},
        {"link to a good file", "it is a symbolic link"},
        {"directory", "it is not a regular file"},
        {"another user's", "it belongs to uid 65534, not to this user or root"},
        {"writable by others", "other users may change it (mode 666)"},
        {"writable by another group", "other users may change it (mode 664)"},
        {"writable by its own group", "other users may change it (mode 664)"},
        {"writable by root's group", "other users may change it (mode 620)"},
    };
    const std::string good = "config:runtime:1 min\ntest:disk:\n";
    for (const Case& c : cases) {
        fresh();
        std::string config = dir_ + "/config";
        if (c.what == "fifo") {
            // Opening a fifo for reading normally blocks until a writer comes, and none does here,
            // so a reader that simply opened it would hang the test instead of failing it.
            ASSERT_EQ(mkfifo(config.c_str(), 0644), 0);
        } else if (c.what == "link to /dev/zero") {
            std::filesystem::create_symlink("/dev/zero", config);
        } else if (c.what == "link to a good file") {
            write_file("good", good);
            std::filesystem::create_symlink(dir_ + "/good", config);
        } else if (c.what == "directory") {
            std::filesystem::create_directory(config);
        } else {
            write_file("config", good);
            if (c.what == "another user's") {
                ASSERT_EQ(chown(config.c_str(), 65534, 65534), 0);
            }
            if (c.what == "writable by others") {
                // The mode is set by chmod after the file exists because the umask could strip the
                // write bits from a mode given at creation.
                ASSERT_EQ(chmod(config.c_str(), 0666), 0);
            }
            if (c.what == "writable by another group") {
                ASSERT_EQ(chown(config.c_str(), geteuid(), 65534), 0);
                ASSERT_EQ(chmod(config.c_str(), 0664), 0);
            }
            if (c.what == "writable by its own group") {
                ASSERT_EQ(chown(config.c_str(), geteuid(), getegid()), 0);
                ASSERT_EQ(chmod(config.c_str(), 0664), 0);
            }
            if (c.what == "writable by root's group") {
                ASSERT_EQ(chown(config.c_str(), geteuid(), 0), 0);
                // Others have no access at all here; write permission for the group alone is
                // enough for a refusal, even when that group is root's.
                ASSERT_EQ(chmod(config.c_str(), 0620), 0);
            }
        }
        EXPECT_EQ(parse_config("disk", dir_.c_str()), 0) << c.what;
        std::string refusal = "Unable to open " + config + ": " + c.why;
        EXPECT_EQ(config_refusal(), refusal) << c.what;
        // The reason stands on the error line itself, so the log holds a single line, unlike the
        // two lines for a missing file.
        EXPECT_EQ(texts(), std::vector<std::string>{"ERROR: " + refusal}) << c.what;
        // The good text would have set 60 seconds, so 0 shows that nothing was taken from it.
        EXPECT_EQ(config_runtime, 0) << c.what;
    }
}

TEST_F(ConfigTest, DirectoryWhoseFilePathsDoNotFitIsRefused) {
    // A directory where the path of one of the files does not fit is refused before anything is
    // read; its log gets the refusal only when the log's own path fits.
    struct Case {
        // A path needs room for its terminating null in 1024 bytes. "/disk.status" has 12
        // characters: a directory of 1011 gives a path of 1023, which fits, and one of 1012 gives
        // 1024, which does not, while the log's path of 1021 still does. At 1015 the log's own
        // path reaches 1024 and is the one named, although the status path is too long as well.
        size_t dir_length;
        const char* refused;  // the file named, or null: taken
        bool logged;
    } cases[] = {
        {1023 - strlen("/disk.status"), nullptr, false},
        {1024 - strlen("/disk.status"), "disk.status", true},
        {1024 - strlen("/disk.log"), "disk.log", false},
        {4028, "config", false},
    };
    for (const Case& c : cases) {
        fresh();
        std::string dir = dir_;
        // Each turn adds a slash and at most 200 characters, because a single name may not exceed
        // 255 bytes on common Linux file systems. With 500 characters to go, the turns add 201,
        // 201 and 98.
        while (dir.size() < c.dir_length) {
            dir += "/" + std::string(std::min<size_t>(200, c.dir_length - dir.size() - 1), 'd');
        }
        // Also catches a dir_ that is already longer than wanted, for which the loop does nothing.
        ASSERT_EQ(dir.size(), c.dir_length);
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/config") << "config:runtime:1 min\ntest:disk:\n";
        int ok = parse_config("disk", dir.c_str());
        EXPECT_EQ(ok, c.refused == nullptr ? 1 : 0) << c.dir_length;
        if (c.refused == nullptr) continue;
        EXPECT_EQ(config_refusal(),
                  "Unable to open " + dir + "/" + c.refused + ": File name too long");
        EXPECT_EQ(std::filesystem::exists(dir + "/disk.log"), c.logged) << c.dir_length;
        EXPECT_FALSE(std::filesystem::exists(dir + "/disk.status")) << c.dir_length;
        // One line counts as lost in each refused case, including the one where the log could be
        // written.
        EXPECT_EQ(log_lines_lost(), 1);
    }
}

// Success leaves a status file but no log, so the existence of a log already means that something
// was reported. The elapsed time and what follows it are left out of the comparison.
TEST_F(ConfigTest, SuccessWritesTheStartingStatus) {
    ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:\n"), 1);
    std::string status = read_file("disk.status");
    EXPECT_EQ(status.substr(0, status.find("elapsed=")),
              "running=Starting\niteration=0\nerrors=0\npid=" + std::to_string(getpid()) + "\n");
    EXPECT_FALSE(exists("disk.log"));
}

// A null directory makes the path relative to the working directory, so the test has to move
// there. The name passed in also selects the line looked for, here "test:penstick:". No status
// file is written in this mode.
TEST_F(ConfigTest, WithoutDirectoryTheFileIsResVelkConfig) {
    std::filesystem::create_directories(dir_ + "/res");
    write_file("res/velk.config", "config:runtime:5 min\ntest:penstick:Gentle\n");
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    int ok = parse_config("penstick", nullptr);
    // The working directory belongs to the whole process, so it is put back before anything is
    // checked; otherwise later tests would run from inside dir_.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(config_runtime, 300);
    EXPECT_FALSE(exists("penstick.status"));
    EXPECT_STREQ(config_refusal(), "");
}

// The run time is valid and the only test line is for another test, so exactly one reason is
// given, with the relative path as it was opened.
TEST_F(ConfigTest, WithoutDirectoryTheRefusalNamesResVelkConfig) {
    std::filesystem::create_directories(dir_ + "/res");
    write_file("res/velk.config", "config:runtime:5 min\ntest:cdrom:Gentle\n");
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    int ok = parse_config("penstick", nullptr);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(ok, 0);
    EXPECT_STREQ(config_refusal(), "Bad data in res/velk.config: no \"test:penstick:\" line");
}

}  // namespace
