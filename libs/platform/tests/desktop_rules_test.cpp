/*
 * Table-driven checks of the pure desktop helpers: taking the class from a WM_CLASS value,
 * choosing the monitor a window belongs to, clipping a work area to one monitor, and finding a
 * name in a colon-separated desktop list. Each case carries a label that is printed when it fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/desktop_rules.hpp"

namespace {

using platform::Rect;
using namespace platform::detail;
using namespace std::string_literals;

// The value is instance, NUL, class, optional NUL, and only the class is returned. Length counts
// in the units of the class buffer, where the emoji takes two. So 62 + 2 = 64 exceeds 63, and the
// emoji is dropped whole rather than split.
TEST(WindowClass, TakesTheClassPartCutToTheClassBuffer) {
    struct Case {
        const char* what;
        std::string wm_class;
        std::string expected;
    };
    // 63 units is the longest class kept whole; one unit more is cut back to 63.
    const std::string long63(63, 'c');
    const std::vector<Case> cases = {
        {"instance and class", "gedit\0Gedit\0"s, "Gedit"},
        {"class without its terminator", "xterm\0XTerm"s, "XTerm"},
        {"no class part", "only-instance"s, ""},
        {"empty class", "inst\0\0"s, ""},
        {"empty value", ""s, ""},
        {"63 units stay whole", "i\0"s + long63 + "\0"s, long63},
        {"64 units are cut to 63", "i\0"s + long63 + "d\0"s, long63},
        {"a pair that would cross the limit is left out", "i\0"s + std::string(62, 'c') + "\xF0\x9F\x98\x80\0"s,
         std::string(62, 'c')},
        {"UTF-8 stays UTF-8", "i\0Gr\xC3\xBC\x6E\0"s, "Gr\xC3\xBCn"},
        {"Latin-1 becomes UTF-8", "i\0Gr\xFCn\0"s, "Gr\xC3\xBCn"},
    };
    for (const auto& c : cases) EXPECT_EQ(class_from_wm_class(c.wm_class), c.expected) << c.what;
}

// Largest overlap wins. For {1800,0,2400,600}, the overlap is 120 px wide on the first monitor and
// 480 on the second, so the answer is 1. Ties go to the first listed. With no overlap, as for an
// off-screen or empty window, the nearest monitor by distance is chosen.
TEST(NearestMonitor, PrefersTheLargestOverlapThenTheShortestDistance) {
    const std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
    struct Case {
        const char* what;
        Rect window;
        std::vector<Rect> monitors;
        std::optional<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {"inside the first", {100, 100, 500, 500}, two, 0},
        {"inside the second", {2000, 100, 2500, 500}, two, 1},
        {"mostly on the second", {1800, 0, 2400, 600}, two, 1},
        {"equal overlap: the first listed", {1820, 0, 2020, 100}, two, 0},
        {"covering both: the first listed", {-10, -10, 3850, 1090}, two, 0},
        {"off screen to the right", {5000, 0, 5100, 100}, two, 1},
        {"off screen above the first", {100, -500, 200, -400}, two, 0},
        {"empty window inside the second", {2000, 10, 2000, 10}, two, 1},
        {"no monitors", {0, 0, 10, 10}, {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest_monitor_index(c.window, c.monitors), c.expected) << c.what;
}

// The work area is intersected with the monitor. With no overlap, or no work area at all, the
// whole monitor is the answer.
TEST(WorkArea, IsTheDesktopWorkAreaClippedToTheMonitor) {
    const Rect left{0, 0, 1920, 1080};
    const Rect right{1920, 0, 3840, 1080};
    const Rect spanning{0, 30, 3840, 1080};  // a top panel across both monitors
    EXPECT_EQ(monitor_work_area(left, spanning), (Rect{0, 30, 1920, 1080}));
    EXPECT_EQ(monitor_work_area(right, spanning), (Rect{1920, 30, 3840, 1080}));
    EXPECT_EQ(monitor_work_area(right, Rect{0, 0, 1920, 1080}), right);  // no overlap: the whole monitor
    EXPECT_EQ(monitor_work_area(left, std::nullopt), left);
}

// Only an exact, case-sensitive entry between colons matches. Empty entries from a leading or
// trailing colon are skipped.
TEST(CurrentDesktop, IsOneOfTheNamesOfTheList) {
    struct Case {
        const char* current;
        bool kde;
    };
    const std::vector<Case> cases = {
        {"KDE", true},    {"X-Generic:KDE", true}, {"KDE:X-Generic", true}, {"KDE:", true}, {":KDE", true},
        {"", false},      {"ubuntu:GNOME", false}, {"KDEX", false},         {"X-KDE", false}, {"kde", false},
    };
    for (const auto& c : cases) EXPECT_EQ(names_desktop(c.current, "KDE"), c.kde) << c.current;
}

}  // namespace
