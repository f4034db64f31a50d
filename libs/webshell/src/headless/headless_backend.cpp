// The headless backend: in-memory windows on a GLib main loop of their own, driven by tests.
#include <glib.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>

#include "core.hpp"
#include "webshell/headless.hpp"

namespace webshell::detail {

namespace {

class HeadlessBackend;

// Rounds to whole pixels; zero, negative and NaN results become 0. E.g. 800.4 at scale 1 gives
// 800, and -5 gives 0. NaN needs its own test because every comparison with it is false.
std::uint32_t to_physical(double logical, double scale) {
    double v = std::round(logical * scale);
    return v <= 0 || std::isnan(v) ? 0u : static_cast<std::uint32_t>(v);
}

class HeadlessWindow final : public WindowImpl {
public:
    HeadlessWindow(HeadlessBackend& backend, std::weak_ptr<Core> core, WindowConfig config);

    base::Status show() override {
        visible_ = true;
        return {};
    }
    base::Status hide() override {
        visible_ = false;
        // Hiding also loses focus, sending Focused false if the window had it.
        set_focused(false);
        return {};
    }
    base::Status set_focus() override;
    base::Status unminimize() override {
        if (!minimized_) return {};
        minimized_ = false;
        // Restoring reports the last real size again; minimise kept it in inner_size_.
        resized(inner_size_);
        return {};
    }
    base::Result<bool> is_visible() override { return visible_; }
    base::Result<bool> is_minimized() override { return minimized_; }
    base::Result<PhysicalSize> outer_size() override;
    base::Status set_outer_position(PhysicalPosition position) override {
        position_ = position;
        return {};
    }
    base::Result<std::optional<Monitor>> primary_monitor() override;
    base::Result<std::optional<Monitor>> current_monitor() override;
    void destroy() override {
        visible_ = false;
        // Only the visible flag changes; the entry in the backend's map is left, and find skips it
        // once it is closed.
        mark_closed();
    }

    // Driver side.
    bool request_close() {
        WindowEvent event{WindowEvent::Kind::CloseRequested};
        // A handler that answers true keeps the window open; the function then returns false.
        if (deliver(event)) return false;
        destroy();
        return true;
    }
    void set_focused(bool focused) {
        if (focused_ == focused) return;
        focused_ = focused;
        WindowEvent event{WindowEvent::Kind::Focused};
        event.focused = focused;
        deliver(event);
    }
    void minimize() {
        if (minimized_) return;
        // Focus goes first, so a test sees Focused false before the 0 x 0 Resized.
        set_focused(false);
        minimized_ = true;
        resized(PhysicalSize{});
    }
    void resized(PhysicalSize size) {
        // A 0 x 0 size (minimised) is reported but not stored, so unminimize can report the
        // earlier size. Every call delivers, even with an unchanged size.
        if (size.width != 0 || size.height != 0) inner_size_ = size;
        WindowEvent event{WindowEvent::Kind::Resized};
        event.size = size;
        deliver(event);
    }
    bool focused() const { return focused_; }
    HeadlessWindowState state();

private:
    HeadlessBackend& backend_;
    bool visible_;
    bool minimized_ = false;
    bool focused_ = false;
    PhysicalPosition position_;
    PhysicalSize inner_size_;
};

class HeadlessBackend final : public BackendImpl, public HeadlessDriver {
public:
    // Starts with one 1920 x 1080 monitor whose work area leaves 40 pixels at the bottom; tests
    // replace it with set_monitors.
    explicit HeadlessBackend(Core& core) : core_(core), context_(g_main_context_new()) {
        Monitor monitor;
        monitor.name = "primary";
        monitor.rect = Rect{{0, 0}, {1920, 1080}};
        monitor.work_area = Rect{{0, 0}, {1920, 1040}};
        monitors_.push_back(monitor);
        primary_ = 0;
    }
    ~HeadlessBackend() override { g_main_context_unref(context_); }

    Backend kind() const override { return Backend::Headless; }
    GMainContext* context() const override { return context_; }
    HeadlessDriver* driver() override { return this; }

    base::Result<std::shared_ptr<WindowImpl>> create_window(WindowConfig config) override {
        auto window = std::make_shared<HeadlessWindow>(*this, core_.weak_from_this(), std::move(config));
        // Keyed by label: a new window with a label already in use replaces the entry, and the old
        // one is no longer found.
        windows_[window->label()] = window;
        return std::shared_ptr<WindowImpl>(window);
    }

    void emit(std::string_view event, const Json& payload) override {
        {
            std::lock_guard lock(emitted_mutex_);
            emitted_.push_back(EmittedEvent{std::string(event), payload});
        }
        emitted_cv_.notify_all();
    }

    // Loop-thread helpers.
    std::shared_ptr<HeadlessWindow> find(std::string_view label) {
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return nullptr;
        auto window = it->second.lock();
        // Windows that have expired or been closed count as absent.
        if (!window || window->closed()) return nullptr;
        return window;
    }
    void focus_only(HeadlessWindow& target) {
        for (auto& [label, weak] : windows_)
            if (auto w = weak.lock(); w && w.get() != &target && w->focused()) w->set_focused(false);
        target.set_focused(true);
    }
    const std::vector<Monitor>& monitors() const { return monitors_; }
    std::optional<std::size_t> primary() const { return primary_; }
    std::uint32_t border() const { return border_; }
    std::uint32_t title_bar() const { return title_bar_; }

    // Runs op(window) on the loop for a live window.
    template <class T, class Op>
    base::Result<T> with_window(std::string_view label, const char* operation, Op op) {
        std::optional<base::Result<T>> out;
        // Runs on the loop and waits; `out` and the captured references are used only while this
        // call waits.
        base::Status status = core_.post_and_wait(operation, [&] {
            auto window = find(label);
            if (!window) {
                out.emplace(base::Error{std::string(operation) + ": no window labelled " + std::string(label)});
                return;
            }
            out.emplace(op(*window));
        });
        // When the post fails, that error is returned and `out` is never read.
        if (!status) return base::Error{status.error()};
        return std::move(*out);
    }

    Core& core_;
    GMainContext* context_;
    // Weak: the core owns the windows, and a window dropped there simply stops being found.
    std::map<std::string, std::weak_ptr<HeadlessWindow>> windows_;
    std::vector<Monitor> monitors_;
    std::optional<std::size_t> primary_;
    std::uint32_t border_ = 0;
    std::uint32_t title_bar_ = 0;

    mutable std::mutex emitted_mutex_;
    std::condition_variable emitted_cv_;
    std::vector<EmittedEvent> emitted_;
    // Per event name, how many of its emits wait_for_emit has already returned.
    std::map<std::string, std::size_t, std::less<>> waited_;
};

HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, std::weak_ptr<Core> core, WindowConfig config)
    : WindowImpl(std::move(core), std::move(config)), backend_(backend), visible_(this->config().visible) {
    // The scale comes from the first monitor, not from the primary one.
    double scale = backend_.monitors().empty() ? 1.0 : backend_.monitors().front().scale_factor;
    inner_size_ = PhysicalSize{to_physical(this->config().width, scale), to_physical(this->config().height, scale)};
}

base::Status HeadlessWindow::set_focus() {
    if (visible_ && !minimized_) backend_.focus_only(*this);
    return {};
}

base::Result<PhysicalSize> HeadlessWindow::outer_size() {
    // Borders on the left, the right and the bottom, a title bar on top: 800 x 600 with border 4
    // and title bar 30 gives 808 x 634.
    return PhysicalSize{inner_size_.width + 2 * backend_.border(),
                        inner_size_.height + backend_.title_bar() + backend_.border()};
}

base::Result<std::optional<Monitor>> HeadlessWindow::primary_monitor() {
    auto primary = backend_.primary();
    // A primary index outside the monitor list counts as no primary monitor.
    if (!primary || *primary >= backend_.monitors().size()) return std::optional<Monitor>{};
    return std::optional<Monitor>(backend_.monitors()[*primary]);
}

base::Result<std::optional<Monitor>> HeadlessWindow::current_monitor() {
    if (backend_.monitors().empty()) return std::optional<Monitor>{};
    return std::optional<Monitor>(backend_.monitors().front());
}

HeadlessWindowState HeadlessWindow::state() {
    HeadlessWindowState s;
    s.config = config();
    // The snapshot carries no event callback back to the test's thread.
    s.config.on_event = {};
    s.visible = visible_;
    s.minimized = minimized_;
    s.focused = focused_;
    s.position = position_;
    s.inner_size = inner_size_;
    // Safe to dereference: this outer_size always returns a value.
    s.outer_size = *outer_size();
    return s;
}

// The driver handed out by driver() is the backend itself, so the cast recovers it.
HeadlessBackend& impl(HeadlessDriver* driver) { return static_cast<HeadlessBackend&>(*driver); }
const HeadlessBackend& impl(const HeadlessDriver* driver) { return static_cast<const HeadlessBackend&>(*driver); }

}  // namespace

std::unique_ptr<BackendImpl> make_headless_backend(Core& core) { return std::make_unique<HeadlessBackend>(core); }

}  // namespace webshell::detail

namespace webshell {

using detail::impl;

HeadlessDriver* HeadlessDriver::of(const AppHandle& app) {
    auto* backend = app.core()->backend();
    // Null when the application has no backend; otherwise whatever that backend's driver()
    // returns.
    return backend ? backend->driver() : nullptr;
}

namespace {

// Carries one call to the loop as the page of `window` would make it; `settle` gets its reply.
void post_invoke(detail::HeadlessBackend& backend, std::string_view window, std::string_view command, Json args,
                 std::string_view origin, std::function<void(Reply)> settle) {
    // Runs on the loop; an unknown window is answered with an error instead of being dispatched.
    base::Status posted =
        backend.core_.post([&backend, settle, window = std::string(window), command = std::string(command),
                            args = std::move(args), origin = std::string(origin)]() mutable {
            if (!backend.find(window)) return settle(Reply(base::Error{"no window labelled " + window}));
            backend.core_.dispatch(window, origin, std::move(command), std::move(args),
                                   [settle](Reply reply) { settle(std::move(reply)); });
        });
    // If the post fails, `settle` runs right away on the caller's thread.
    if (!posted) settle(Reply(base::Error{posted.error()}));
}

}  // namespace

std::future<Answer> HeadlessDriver::invoke(std::string_view window, std::string_view command, Json args,
                                           std::string_view origin) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    post_invoke(impl(this), window, command, std::move(args), origin, [promise](Reply reply) {
        if (!reply) return promise->set_value(Answer(base::Error{reply.error()}));
        // An error reply becomes an error Answer; otherwise the reply is JSON text, parsed here.
        promise->set_value(Answer(Json::parse(*reply)));
    });
    return future;
}

std::future<std::string> HeadlessDriver::invoke_text(std::string_view window, std::string_view command, Json args,
                                                     std::string_view origin) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    post_invoke(impl(this), window, command, std::move(args), origin,
                [promise](Reply reply) { promise->set_value(detail::reply_envelope(reply)); });
    return future;
}

base::Result<bool> HeadlessDriver::request_close(std::string_view window) {
    return impl(this).with_window<bool>(
        window, "request_close", [](detail::HeadlessWindow& w) -> base::Result<bool> { return w.request_close(); });
}

base::Status HeadlessDriver::set_focused(std::string_view window, bool focused) {
    auto& backend = impl(this);
    auto r = backend.with_window<bool>(window, "set_focused", [&](detail::HeadlessWindow& w) -> base::Result<bool> {
        if (focused) {
            backend.focus_only(w);
        } else {
            w.set_focused(false);
        }
        return true;
    });
    if (!r) return base::Error{r.error()};
    return {};
}

base::Status HeadlessDriver::minimize(std::string_view window) {
    auto r = impl(this).with_window<bool>(window, "minimize", [](detail::HeadlessWindow& w) -> base::Result<bool> {
        w.minimize();
        return true;
    });
    if (!r) return base::Error{r.error()};
    return {};
}

base::Status HeadlessDriver::resize(std::string_view window, PhysicalSize inner_size) {
    auto r = impl(this).with_window<bool>(window, "resize", [&](detail::HeadlessWindow& w) -> base::Result<bool> {
        w.resized(inner_size);
        return true;
    });
    if (!r) return base::Error{r.error()};
    return {};
}

base::Status HeadlessDriver::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
    auto& backend = impl(this);
    // The monitors are swapped on the loop; open windows get no event for the change.
    return backend.core_.post_and_wait("set_monitors", [&] {
        backend.monitors_ = std::move(monitors);
        backend.primary_ = primary;
    });
}

base::Status HeadlessDriver::set_frame(std::uint32_t border, std::uint32_t title_bar) {
    auto& backend = impl(this);
    return backend.core_.post_and_wait("set_frame", [&] {
        backend.border_ = border;
        backend.title_bar_ = title_bar;
    });
}

std::optional<HeadlessWindowState> HeadlessDriver::window_state(std::string_view window) const {
    // with_window is not const, but only a snapshot is read on the loop.
    auto& backend = const_cast<detail::HeadlessBackend&>(impl(this));
    auto r = backend.with_window<HeadlessWindowState>(
        window, "window_state",
        [](detail::HeadlessWindow& w) -> base::Result<HeadlessWindowState> { return w.state(); });
    // A missing window and a failed post both give no state.
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::vector<EmittedEvent> HeadlessDriver::emitted() const {
    auto& backend = impl(this);
    std::lock_guard lock(backend.emitted_mutex_);
    // A copy, taken under the lock, so emits that come later do not change it.
    return backend.emitted_;
}

void HeadlessDriver::clear_emitted() {
    auto& backend = impl(this);
    std::lock_guard lock(backend.emitted_mutex_);
    backend.emitted_.clear();
    // The cursors are reset too, so the next wait for a name starts again from its first emit.
    backend.waited_.clear();
}

std::optional<Json> HeadlessDriver::wait_for_emit(std::string_view name, std::chrono::milliseconds timeout) {
    auto& backend = impl(this);
    std::unique_lock lock(backend.emitted_mutex_);
    // Each name has its own cursor: with emits A(1), B, A(2), waiting for A gives 1, then 2, and a
    // third wait blocks until another A is emitted.
    auto& cursor = backend.waited_[std::string(name)];
    std::optional<Json> found;
    auto ready = [&] {
        std::size_t seen = 0;
        for (const auto& e : backend.emitted_) {
            if (e.name != name) continue;
            if (seen++ == cursor) {
                found = e.payload;
                return true;
            }
        }
        return false;
    };
    // The predicate is checked again on every notify; on timeout the cursor stays, so the same
    // emit is still expected next time.
    if (!backend.emitted_cv_.wait_for(lock, timeout, ready)) return std::nullopt;
    ++cursor;
    return found;
}

}  // namespace webshell
