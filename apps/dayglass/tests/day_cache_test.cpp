// The views' cache of day files: kept while a file is unchanged, read again when it changes, forgotten when it
// goes, and bounded in size.
#include "dayglass/day_cache.hpp"
#include "dayglass/day_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace dayglass {
namespace {

using namespace std::chrono;

class DayCacheTest : public ::testing::Test {
protected:
    DayCacheTest() {
        root = std::filesystem::path(::testing::TempDir()) /
               ("dayglass-cache-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    ~DayCacheTest() override { std::filesystem::remove_all(root); }

    static Date date(int day) { return *add_days(Date{year{2025}, March, std::chrono::day{1}}, day); }
    std::filesystem::path file(int day) const { return root / (format_date(date(day)) + ".json"); }
    void write(int day, const std::string& app, std::uint64_t secs) {
        Day record;
        record.apps[app] = {app, secs};
        record.hours[9] = secs;
        ASSERT_TRUE(write_day_file(file(day), record));
    }

    std::filesystem::path root;
    DayCache cache;
};

TEST_F(DayCacheTest, AnUnchangedFileIsReadOnceAChangedOneAgain) {
    write(0, "ed.exe", 60);
    const auto first = cache.read(date(0), file(0));
    EXPECT_EQ(first->total(), 60u);
    EXPECT_EQ(cache.read(date(0), file(0)), first);  // the same record: the file was not read again

    write(0, "ed.exe", 7200);  // replaced, as the tracker writes it
    const auto second = cache.read(date(0), file(0));
    EXPECT_NE(second, first);
    EXPECT_EQ(second->total(), 7200u);
    EXPECT_EQ(second->apps.at("ed.exe").secs, 7200u);
    EXPECT_EQ(first->total(), 60u);  // a record handed out earlier stays as it was
}

TEST_F(DayCacheTest, AMissingFileIsTheEmptyDayAndIsForgotten) {
    write(0, "ed.exe", 60);
    EXPECT_EQ(cache.read(date(0), file(0))->total(), 60u);
    EXPECT_EQ(cache.size(), 1u);
    std::filesystem::remove(file(0));
    EXPECT_EQ(*cache.read(date(0), file(0)), Day{});
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(*cache.read(date(1), file(1)), Day{});  // never there
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(DayCacheTest, AnInvalidFileIsTheEmptyDayUntilItIsMended) {
    std::filesystem::create_directories(root);
    { std::ofstream(file(0)) << "{not json"; }
    EXPECT_EQ(*cache.read(date(0), file(0)), Day{});
    write(0, "ed.exe", 60);
    EXPECT_EQ(cache.read(date(0), file(0))->total(), 60u);
}

TEST_F(DayCacheTest, KeepsAtMostItsLimitOfDatesDroppingTheOldest) {
    const int days = static_cast<int>(DayCache::kMaxDays) + 5;
    for (int d = 0; d < days; ++d) write(d, "ed.exe", static_cast<std::uint64_t>(d + 1));
    for (int d = days - 1; d >= 0; --d) EXPECT_EQ(cache.read(date(d), file(d))->total(), static_cast<std::uint64_t>(d + 1));
    EXPECT_EQ(cache.size(), DayCache::kMaxDays);
    const auto newest = cache.read(date(days - 1), file(days - 1));
    EXPECT_EQ(cache.read(date(days - 1), file(days - 1)), newest);  // the newest dates stay
}

}  // namespace
}  // namespace dayglass
