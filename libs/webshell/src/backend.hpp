// What a backend provides to the core: windows and pages on its event loop.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "webshell/app.hpp"
#include "webshell/headless.hpp"
#include "webshell/window.hpp"

typedef struct _GMainContext GMainContext;  // NOLINT(modernize-use-using)

namespace webshell::detail {

class Core;

// One window of a backend. Every virtual operation runs on the event-loop thread.
class WindowImpl : public std::enable_shared_from_this<WindowImpl> {
public:
    WindowImpl(std::weak_ptr<Core> core, WindowConfig config)
        : core_(std::move(core)), config_(std::move(config)) {}
    virtual ~WindowImpl() = default;
    WindowImpl(const WindowImpl&) = delete;
    WindowImpl& operator=(const WindowImpl&) = delete;

    const std::string& label() const noexcept { return config_.label; }
    const WindowConfig& config() const noexcept { return config_; }
    const std::weak_ptr<Core>& core() const noexcept { return core_; }
    bool closed() const noexcept { return closed_.load(); }

    virtual base::Status show() = 0;
    virtual base::Status hide() = 0;
    virtual base::Status set_focus() = 0;
    virtual base::Status unminimize() = 0;
    virtual base::Result<bool> is_visible() = 0;
    virtual base::Result<bool> is_minimized() = 0;
    virtual base::Result<PhysicalSize> outer_size() = 0;
    virtual base::Status set_outer_position(PhysicalPosition position) = 0;
    virtual base::Result<std::optional<Monitor>> primary_monitor() = 0;
    virtual base::Result<std::optional<Monitor>> current_monitor() = 0;
    // Destroys the native window without asking (the application is ending).
    virtual void destroy() = 0;

protected:
    // Hands an event to the window's handler; returns whether a close was prevented.
    bool deliver(WindowEvent& event);
    // The window is gone: later operations fail and the application forgets it.
    void mark_closed();

private:
    std::weak_ptr<Core> core_;
    WindowConfig config_;
    std::atomic<bool> closed_{false};
};

class BackendImpl {
public:
    virtual ~BackendImpl() = default;
    virtual Backend kind() const = 0;
    virtual GMainContext* context() const = 0;
    // Event-loop thread.
    virtual base::Result<std::shared_ptr<WindowImpl>> create_window(WindowConfig config) = 0;
    virtual void emit(std::string_view event, const Json& payload) = 0;
    virtual HeadlessDriver* driver() { return nullptr; }
};

base::Result<std::unique_ptr<BackendImpl>> make_gtk_backend(Core& core);
std::unique_ptr<BackendImpl> make_headless_backend(Core& core);

}  // namespace webshell::detail
