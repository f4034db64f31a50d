// A build without a sharing API key (its own test program: the key is published once per process).
#include "kelvra/sharing.hpp"
#include "kelvra/sharing_control.hpp"
#include "shell_start_fixture.hpp"

#include <gtest/gtest.h>

namespace {

class SharingWithoutKey : public kelvra::testing::ShellStart {};

TEST_F(SharingWithoutKey, StartLogsOneLineAndLeavesSharingOff) {
    start({"/opt/dayglass/dayglass"});
    kelvra::Sharing& record = shell().sharing_record;
    kelvra::start_sharing(handle(), record);
    const auto lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sdk: no API key built in, sharing disabled"), 1);
    EXPECT_EQ(record.generation.load(), 0u);
    EXPECT_FALSE(record.listener_registered.load());
    const auto snapshot = kelvra::sharing_snapshot(record);
    EXPECT_EQ(snapshot.status.state, "off");
    EXPECT_FALSE(snapshot.integrated);
    EXPECT_FALSE(kelvra::builtin_api_key());
}

}  // namespace
