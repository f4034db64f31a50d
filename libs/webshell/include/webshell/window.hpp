// Windows: a web view of an embedded page in a top-level window.
//
// A Window is a cheap, copyable handle, usable from any thread. Every operation is carried out by the event
// loop: called from another thread it is handed to the loop and waits for the answer; called on the
// event-loop thread itself it returns an error naming the misuse at once (it would otherwise wait for
// itself). Operations on a window that has been closed return an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace webshell {

namespace detail {
class Core;
class WindowImpl;
}  // namespace detail

// Physical pixels (device pixels), as the window system counts them.
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct Rect {
    PhysicalPosition position;
    PhysicalSize size;
    bool operator==(const Rect&) const = default;
};

struct Monitor {
    std::string name;
    double scale_factor = 1.0;
    Rect rect;       // the whole monitor
    Rect work_area;  // the monitor without panels and docks
    bool operator==(const Monitor&) const = default;
};

class Window;

// An event of a window, delivered on the event-loop thread to the handler given at creation.
struct WindowEvent {
    enum class Kind {
        CloseRequested,  // the user asked to close the window; call prevent_close() to keep it
        Resized,         // the inner size changed; a minimised window reports 0 x 0
        Focused,         // focus gained (focused == true) or lost
    };
    WindowEvent() = default;
    explicit WindowEvent(Kind k) : kind(k) {}

    Kind kind = Kind::Resized;
    PhysicalSize size;     // Resized
    bool focused = false;  // Focused

    void prevent_close() { close_prevented = true; }
    bool close_prevented = false;
};

using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;

// Attributes fixed when the window is built. Sizes are logical pixels (physical / scale factor).
struct WindowConfig {
    std::string label;                // unique among the application's windows
    std::string url = "index.html";   // path of an embedded asset
    std::string title;
    double width = 800;               // inner size
    double height = 600;
    std::optional<double> min_width;  // minimum inner size; no maximum
    std::optional<double> min_height;
    bool resizable = true;
    bool maximizable = true;
    bool skip_taskbar = false;  // no taskbar button
    bool visible = true;        // false: built hidden
    // A window hidden this long gives up its page and web view, so that the web engine's processes end once no
    // window holds one; the next show loads the page again. None: the page stays while the window exists.
    std::optional<std::chrono::milliseconds> release_hidden_after;
    WindowEventHandler on_event;
};

class Window {
public:
    const std::string& label() const noexcept;

    base::Status show() const;
    base::Status hide() const;
    base::Status set_focus() const;
    base::Status unminimize() const;
    base::Result<bool> is_visible() const;
    base::Result<bool> is_minimized() const;
    // The size of the window with its frame.
    base::Result<PhysicalSize> outer_size() const;
    // Moves the window's frame so that its top-left corner is at the given point.
    base::Status set_outer_position(PhysicalPosition position) const;
    // The primary monitor, or nullopt when the window system names none.
    base::Result<std::optional<Monitor>> primary_monitor() const;
    // The monitor the window is on, or nullopt when it is on none.
    base::Result<std::optional<Monitor>> current_monitor() const;

    bool operator==(const Window& other) const noexcept { return impl_ == other.impl_; }

    explicit Window(std::shared_ptr<detail::WindowImpl> impl);
    const std::shared_ptr<detail::WindowImpl>& impl() const noexcept { return impl_; }

private:
    std::shared_ptr<detail::WindowImpl> impl_;
};

}  // namespace webshell
