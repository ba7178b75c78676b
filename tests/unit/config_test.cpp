// The configuration reader.
#include <string>

#include "library_fixture.h"

namespace {

using ConfigTest = LibraryTest;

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
        int ok = parse(std::string(c.line) + "\ntest:disk:Gentle\n");
        EXPECT_EQ(config_runtime, c.seconds) << c.line;
        EXPECT_EQ(ok, c.seconds != 0 ? 1 : 0) << c.line;
        if (c.seconds != 0) {
            EXPECT_STREQ(config_runtime_str, std::string(c.line).substr(15).c_str());
        } else {
            EXPECT_STREQ(config_runtime_str, "");
            EXPECT_NE(read_file("disk.log").find("ERROR: Bad data in " + dir_ + "/config\n"),
                      std::string::npos);
        }
    }
}

TEST_F(ConfigTest, LaterLinesOverrideEarlierOnesAndInvalidOnesChangeNothing) {
    ASSERT_EQ(parse("config:runtime:1 hr\nconfig:runtime:5 min\nconfig:runtime:5 Min\n"
                    "config:errormax:3\nconfig:errormax:7\ntest:disk:Hard\ntest:disk:Gentle\n"),
              1);
    EXPECT_EQ(config_runtime, 300);
    EXPECT_STREQ(config_runtime_str, "5 min");
    EXPECT_EQ(config_errormax, 7);
    EXPECT_EQ(config_gentle, 1);
}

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
        int ok = parse(std::string("config:runtime:1 min\n") + c.line + "\n");
        EXPECT_EQ(ok, c.seen) << c.line;
        EXPECT_EQ(config_enabled, c.enabled) << c.line;
        EXPECT_EQ(config_gentle, c.gentle) << c.line;
    }
}

TEST_F(ConfigTest, ErrorMaximumAndPatternFlagFollowAtoi) {
    struct Case {
        const char* value;
        int expected;
    } cases[] = {{"5", 5}, {"  12", 12}, {"-3", -3}, {"+4", 4}, {"7abc", 7}, {"abc", 0}, {"", 0}};
    for (const Case& c : cases) {
        fresh();
        ASSERT_EQ(parse(std::string("config:runtime:1 min\ntest:disk:\nconfig:errormax:") +
                        c.value + "\nconfig:cdpattern:" + c.value + "\n"),
                  1);
        EXPECT_EQ(config_errormax, c.expected) << c.value;
        EXPECT_EQ(config_cdpattern, c.expected) << c.value;
    }
}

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
    ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:\n" + line + "\n"), 1);
    EXPECT_STREQ(config_netmachine, "piece");
}

TEST_F(ConfigTest, MissingFileIsAnErrorWithItsPath) {
    EXPECT_EQ(parse_config("disk", dir_.c_str()), 0);
    EXPECT_EQ(log_error_count(), 1);
    std::string log = read_file("disk.log");
    EXPECT_NE(log.find(": ERROR: Unable to open " + dir_ + "/config\n"), std::string::npos);
    std::string status = read_file("disk.status");
    EXPECT_EQ(status.substr(0, status.find("pid=")), "running=Starting\niteration=0\nerrors=1\n");
}

TEST_F(ConfigTest, MissingTestLineIsBadData) {
    EXPECT_EQ(parse("config:runtime:1 min\ntest:cpu:Gentle\n"), 0);
    EXPECT_EQ(log_error_count(), 1);
    EXPECT_NE(read_file("disk.log").find("ERROR: Bad data in " + dir_ + "/config\n"),
              std::string::npos);
}

TEST_F(ConfigTest, SuccessWritesTheStartingStatus) {
    ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:\n"), 1);
    std::string status = read_file("disk.status");
    EXPECT_EQ(status.substr(0, status.find("elapsed=")),
              "running=Starting\niteration=0\nerrors=0\npid=" + std::to_string(getpid()) + "\n");
    EXPECT_FALSE(exists("disk.log"));
}

TEST_F(ConfigTest, WithoutDirectoryTheFileIsResVelkConfig) {
    std::filesystem::create_directories(dir_ + "/res");
    write_file("res/velk.config", "config:runtime:5 min\ntest:penstick:Gentle\n");
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    int ok = parse_config("penstick", nullptr);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(config_runtime, 300);
    EXPECT_FALSE(exists("penstick.status"));
}

}  // namespace
