// certify --time: the sixteen labels themselves and their usual short spellings name a run time;
// anything else is refused with the list.
#include <gtest/gtest.h>

#include "cli.h"
#include "logread.h"

using namespace certify;

namespace {

struct Spelling {
    const char* given;
    const char* label;  // "" when refused
};

// clang-format off
const Spelling spellings[] = {
    {"1m", "1 min"},   {"5m", "5 min"},   {"15m", "15 min"}, {"30m", "30 min"},
    {"1h", "1 hr"},    {"2h", "2 hr"},    {"4h", "4 hr"},    {"8h", "8 hr"},
    {"16h", "16 hr"},  {"24h", "24 hr"},  {"36h", "36 hr"},  {"48h", "48 hr"},
    {"72h", "72 hr"},  {"96h", "96 hr"},  {"120h", "120 hr"}, {"indefinite", "Indefinite"},
    {"1 min", "1 min"}, {"120 hr", "120 hr"}, {"Indefinite", "Indefinite"},
    // Not one of the labels, or not spelled exactly.
    {"60", ""},   {"10 min", ""}, {"1 minute", ""}, {"1m30", ""}, {"", ""},    {"2m", ""},
    {"3h", ""},   {"60m", ""},    {"1M", ""},       {"1H", ""},   {"1 Hr", ""}, {"1hr", ""},
    {"1min", ""}, {" 1m", ""},    {"1m ", ""},      {"1 m", ""},  {"INDEFINITE", ""},
    {"indefinite\n", ""}, {"m", ""}, {"h", ""}, {"-1m", ""}, {"01m", ""},
};
// clang-format on

}  // namespace

TEST(CertifyTime, LabelsAndShortSpellings) {
    for (const auto& s : spellings) EXPECT_EQ(runtime_label_for(s.given), s.label) << s.given;
    // Every label has exactly one short spelling, and it names that label.
    for (const auto& [label, seconds] : runtime_labels()) {
        auto spelled = short_runtime_spelling(label);
        EXPECT_FALSE(spelled.empty()) << label;
        EXPECT_EQ(runtime_label_for(spelled), label);
    }
}

TEST(CertifyTime, ThePlanTakesTheLabel) {
    Options opt;
    opt.time_label = "8h";
    Plan plan = plan_from_options(opt);
    EXPECT_EQ(plan.time_label, "8 hr");
    EXPECT_EQ(plan.seconds, 28800);
    EXPECT_NE(config_text(plan).find("config:runtime:8 hr\n"), std::string::npos);
}

TEST(CertifyTimeDeathTest, AnythingElseIsRefusedWithTheList) {
    Options opt;
    opt.time_label = "10 min";
    EXPECT_EXIT(plan_from_options(opt), testing::ExitedWithCode(2),
                "--time \"10 min\" is not a run time; use one of \"1 min\" \\(1m\\), \"5 min\" "
                "\\(5m\\), .*\"120 hr\" \\(120h\\), \"Indefinite\" \\(indefinite\\)");
}
