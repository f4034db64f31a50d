// ForegroundSource: the window in front as a Wayland compositor tells it, one implementation per protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktop.hpp"

namespace platform::detail {

// What a source knows of the toplevel (window) that is activated, as the events dispatched so far left it.
struct Toplevel {
    WindowId id = 0;                // never 0; stays the same while the toplevel lives
    std::uint32_t pid = 0;          // its process, 0 when the compositor does not tell
    std::string app_id{};           // the application id the client set; may be empty
    bool fullscreen = false;        // the compositor shows it full screen
    std::optional<Rect> rect{};     // its rectangle in the compositor's global space, when told
    std::optional<Rect> output{};   // the rectangle of the output it is shown on, when known
    friend bool operator==(const Toplevel&, const Toplevel&) = default;
};

// Every source lives on one connection to the compositor (wl_display) owned by the Wayland desktop:
// - its proxies use the display's default event queue, and only the desktop dispatches that queue, on one
//   thread at a time (the thread that makes the desktop until its setup ends, then the desktop's event thread),
//   so the source's listeners never run concurrently with each other;
// - activated() is called from any other thread at any time and must take the source's own lock (held only to
//   copy its fields: it never waits for the compositor);
// - the desktop stops its event thread before it destroys the source, and disconnects only after that: the
//   destructor destroys the source's proxies and must not dispatch.
class ForegroundSource {
public:
    virtual ~ForegroundSource() = default;

    // The activated toplevel; none when no toplevel is activated (the desktop, a lock screen, a closed window).
    virtual std::optional<Toplevel> activated() = 0;
};

}  // namespace platform::detail
