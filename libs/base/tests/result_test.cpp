/*
 * Tests Result through parse_digit, which returns a digit's value or an Error, then with a
 * move-only value and with Status.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

base::Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return base::Error{"not a digit"};
    return c - '0';
}

TEST(Result, CarriesValueOrErrorText) {
    auto good = parse_digit('7');
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    auto bad = parse_digit('x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not a digit");
    // 'x' failed, so value_or gives the fallback.
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, HoldsMoveOnlyValuesAndVoid) {
    base::Result<std::unique_ptr<int>> r = std::make_unique<int>(3);
    // std::move(r) selects the rvalue value(), which moves the unique_ptr out.
    std::unique_ptr<int> p = std::move(r).value();
    EXPECT_EQ(*p, 3);
    base::Status fine;
    base::Status failed = base::Error{"disk full"};
    EXPECT_TRUE(fine.ok());
    EXPECT_EQ(failed.error(), "disk full");
}

}  // namespace
