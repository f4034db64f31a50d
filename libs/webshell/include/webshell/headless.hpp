// The headless backend's test driver: windows are in-memory objects whose state tests read and whose events
// tests raise; pages are simulated by invoking commands and recording emitted events.
//
//   webshell::Builder b; b.backend(webshell::Backend::Headless);
//   auto app = b.build(config);
//   auto* driver = webshell::HeadlessDriver::of(app->handle());
//
// Every driver operation that touches the application is carried out on the event loop, so App::run must be
// running on another thread; operations wait until the loop has handled them (and handlers have run).
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "webshell/app.hpp"

namespace webshell {

struct EmittedEvent {
    std::string name;
    Json payload;
};

// What a headless window looks like right now.
struct HeadlessWindowState {
    WindowConfig config;  // as created (the event handler left empty)
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    PhysicalPosition position;
    PhysicalSize inner_size;
    PhysicalSize outer_size;
};

class HeadlessDriver {
public:
    // The driver of a headless application, or null for another backend.
    static HeadlessDriver* of(const AppHandle& app);

    // Calls a command as the page of `window` would. `origin` is the calling page's origin.
    std::future<Answer> invoke(std::string_view window, std::string_view command, Json args = Json::object(),
                               std::string_view origin = kAssetOrigin);
    // The same call, answered with the exact text that settles the page's pending call
    // ({"ok":true,"value":...} or {"ok":false,"error":...}), members in the order the page receives them.
    std::future<std::string> invoke_text(std::string_view window, std::string_view command,
                                         Json args = Json::object(), std::string_view origin = kAssetOrigin);

    // Raise window events as the window system would, and wait until the handler has run.
    // request_close answers whether the window was closed (false: the handler prevented it).
    base::Result<bool> request_close(std::string_view window);
    base::Status set_focused(std::string_view window, bool focused);
    base::Status minimize(std::string_view window);  // state minimised, Resized 0 x 0
    base::Status resize(std::string_view window, PhysicalSize inner_size);

    // Monitors reported to windows: the first is the one every window is on. Default: one 1920 x 1080 monitor
    // at scale 1 with a 40-pixel panel at the bottom, named primary.
    base::Status set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary);
    // Size of the frame around the inner size, per side, in physical pixels (default 0).
    base::Status set_frame(std::uint32_t border, std::uint32_t title_bar);

    std::optional<HeadlessWindowState> window_state(std::string_view window) const;

    std::vector<EmittedEvent> emitted() const;
    void clear_emitted();
    // Waits until an event with this name has been emitted (counting earlier ones not yet waited for) and
    // returns its payload, or nullopt after the timeout.
    std::optional<Json> wait_for_emit(std::string_view name, std::chrono::milliseconds timeout);

    virtual ~HeadlessDriver() = default;

protected:
    HeadlessDriver() = default;
    HeadlessDriver(const HeadlessDriver&) = delete;
    HeadlessDriver& operator=(const HeadlessDriver&) = delete;
};

}  // namespace webshell
