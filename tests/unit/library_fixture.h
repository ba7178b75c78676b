// A fresh library state and a temporary test directory for each unit test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "util.h"

class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        velk_reset_state();
        velk_sleep = [](unsigned) -> unsigned { return 0; };
        char tmpl[] = "/tmp/velk-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        velk_reset_state();
        velk_sleep = ::sleep;
        std::filesystem::remove_all(dir_);
    }

    // Starts over with a new directory and state (for tables of cases in one test).
    void fresh() {
        TearDown();
        SetUp();
    }

    void write_file(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }
    std::string read_file(const std::string& name) {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& name) { return std::filesystem::exists(dir_ + "/" + name); }
    int parse(const std::string& config, const char* name = "disk") {
        write_file("config", config);
        return parse_config(name, dir_.c_str());
    }

    std::string dir_;
};
