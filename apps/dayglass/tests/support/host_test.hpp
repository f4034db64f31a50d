// Test fixture: a temporary data folder per test and a FakeHost over it, with TZ set to a zone that has
// daylight saving time.
#pragma once

#include "support/fake_host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace dayglass::testing {

// A temporary data folder per test, a host over it, and TZ fixed to a zone with daylight saving.
class HostTest : public ::testing::Test {
protected:
    HostTest() {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
        root = std::filesystem::path(::testing::TempDir()) /
               ("dayglass-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "data");
        host = std::make_unique<FakeHost>(root / "data");
    }
    ~HostTest() override {
        std::error_code ec;
        std::filesystem::permissions(root / "data" / "days", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(root, ec);
    }

    std::filesystem::path days() const { return root / "data" / "days"; }

    std::filesystem::path root;
    std::unique_ptr<FakeHost> host;
};

}  // namespace dayglass::testing
