/*
 * Turns raw window-class bytes into UTF-8 text capped in UTF-16 units, picks a window's monitor by
 * shared area and then by distance, clips a desktop work area to one monitor, and matches a
 * desktop name in a colon-separated list. Each function is pure: callers pass strings and
 * rectangles already read from the display or the environment.
 */
#include "desktop_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "utf8.hpp"

namespace platform::detail {
namespace {

// Each byte of 0x80 or above becomes a two-byte sequence, so the output is at most twice the
// input, which is what the reserve asks for; 0xE9 gives 0xC3 0xA9.
std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}

// Both side lengths are widened to 64 bits before the product, so a large rectangle cannot
// overflow the multiplication.
std::int64_t area(const Rect& r) {
    return static_cast<std::int64_t>(r.right - r.left) * static_cast<std::int64_t>(r.bottom - r.top);
}

// Squared distance between two rectangles that do not overlap.
std::int64_t distance2(const Rect& a, const Rect& b) {
    // On each axis the gap is the positive one of the two differences, or 0 when the ranges
    // overlap there; a at x 0..10 and b at x 15..20 gives dx 5.
    const std::int64_t dx = std::max<std::int64_t>({0, std::int64_t{b.left} - a.right, std::int64_t{a.left} - b.right});
    const std::int64_t dy = std::max<std::int64_t>({0, std::int64_t{b.top} - a.bottom, std::int64_t{a.top} - b.bottom});
    return dx * dx + dy * dy;
}

}  // namespace

std::string window_class_text(std::string_view bytes) {
    std::string text = valid_utf8(bytes) ? std::string(bytes) : latin1_to_utf8(bytes);
    std::size_t units = 0;
    // A 4-byte sequence counts as two UTF-16 units and any other as one; the text is cut where the
    // next character would pass the limit, so a surrogate pair is never split.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(text, i);
        const std::size_t width = n == 4 ? 2 : 1;
        if (units + width > kWindowClassMaxUnits) {
            text.resize(i);
            break;
        }
        units += width;
        i += n;
    }
    return text;
}

std::string class_from_wm_class(std::string_view value) {
    // Without any NUL there is no class part and the result is empty; the class runs from just
    // after the first NUL to the next NUL or the end.
    const auto first_nul = value.find('\0');
    if (first_nul == std::string_view::npos) return {};
    std::string_view cls = value.substr(first_nul + 1);
    if (const auto end = cls.find('\0'); end != std::string_view::npos) cls = cls.substr(0, end);
    return window_class_text(cls);
}

std::optional<Rect> intersect(const Rect& a, const Rect& b) {
    const Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                 std::min(a.bottom, b.bottom)};
    // Edges that only touch (one right equal to the other left) share no area and count as no
    // overlap.
    if (r.left >= r.right || r.top >= r.bottom) return std::nullopt;
    return r;
}

std::optional<std::size_t> nearest_monitor_index(const Rect& window, std::span<const Rect> monitors) {
    std::optional<std::size_t> best;
    std::int64_t best_area = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto shared = intersect(window, monitors[i]);
        // The strict comparison keeps the first monitor on equal areas; starting best_area at 0
        // works because any intersection has positive area.
        if (shared && area(*shared) > best_area) {
            best = i;
            best_area = area(*shared);
        }
    }
    if (best) return best;
    // Reached only when no monitor overlaps the window; the smallest squared distance wins, again
    // the first on a tie, and an empty span leaves best unset.
    std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const std::int64_t d = distance2(window, monitors[i]);
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

Rect monitor_work_area(const Rect& monitor, const std::optional<Rect>& desktop_work_area) {
    if (!desktop_work_area) return monitor;
    // A work area that misses the monitor falls back to the whole monitor instead of giving an
    // empty rectangle.
    return intersect(monitor, *desktop_work_area).value_or(monitor);
}

bool names_desktop(std::string_view current_desktops, std::string_view desktop) {
    // Each entry is compared exactly: "ubuntu:GNOME" names "GNOME" but not "gnome", and the last
    // entry is checked before the loop ends.
    for (;;) {
        const std::size_t colon = current_desktops.find(':');
        if (current_desktops.substr(0, colon) == desktop) return true;
        if (colon == std::string_view::npos) return false;
        current_desktops.remove_prefix(colon + 1);
    }
}

}  // namespace platform::detail
