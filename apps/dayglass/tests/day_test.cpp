#include "dayglass/day.hpp"

#include <gtest/gtest.h>

namespace dayglass {
namespace {

TEST(MergeApps, LaterNameWinsAndSecondsAdd) {
    AppMap acc{{"ed.exe", {"A", 10}}};
    Day day;
    day.apps = {{"ed.exe", {"B", 5}}, {"new.exe", {"New", 3}}};
    merge_apps(acc, day);
    EXPECT_EQ(acc.at("ed.exe"), (AppTime{"B", 15}));
    EXPECT_EQ(acc.at("new.exe"), (AppTime{"New", 3}));
}

TEST(AppRows, TimeOrderThenNameOrderIgnoringCase) {
    const AppMap apps{
        {"a.exe", {"Gamma", 10}}, {"b.exe", {"beta", 10}}, {"c.exe", {"Top", 50}},
        {"d.exe", {"BETA", 10}},  {"e.exe", {"bet", 10}},
    };
    const auto rows = app_rows(apps);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].exe, "c.exe");
    EXPECT_EQ(rows[1].name, "bet");  // a prefix sorts first
    // "beta" and "BETA" lower-case alike and keep their key order (stable).
    EXPECT_EQ(rows[2].exe, "b.exe");
    EXPECT_EQ(rows[3].exe, "d.exe");
    EXPECT_EQ(rows[4].name, "Gamma");
}

TEST(AppRows, NameOrderAlone) {
    std::vector<AppRow> rows{{"x", "Zed", 100}, {"y", "émile", 1}, {"z", "alpha", 5}};
    sort_rows_by_name(rows);
    EXPECT_EQ(rows[0].name, "alpha");
    EXPECT_EQ(rows[1].name, "Zed");
    EXPECT_EQ(rows[2].name, "émile");  // byte order after lower-casing: é is above z
}

TEST(DayTotal, SaturatesInsteadOfWrapping) {
    Day day;
    day.hours[0] = UINT64_MAX - 1;
    day.hours[1] = 5;
    EXPECT_EQ(day.total(), UINT64_MAX);
}

}  // namespace
}  // namespace dayglass
