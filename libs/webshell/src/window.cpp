// Window operations: each is carried out by the event loop, the caller waiting for the answer.
#include "core.hpp"
#include "webshell/window.hpp"

namespace webshell {

namespace {

// post_and_wait blocks until the job has run on the event loop or has been refused. out is read
// only when it reports success. The closed check runs on the loop just before op, so a window
// already marked closed answers with an error naming its label. When the core has already gone,
// the call fails at once without posting.
template <class T, class Op>
base::Result<T> on_loop(const std::shared_ptr<detail::WindowImpl>& impl, const char* operation, Op op) {
    auto core = impl->core().lock();
    if (!core) return base::Error{std::string(operation) + " failed: the application has ended"};
    std::optional<base::Result<T>> out;
    base::Status status = core->post_and_wait(operation, [&] {
        if (impl->closed()) {
            out.emplace(base::Error{std::string(operation) + " failed: window " + impl->label() + " is closed"});
            return;
        }
        out.emplace(op(*impl));
    });
    if (!status) return base::Error{status.error()};
    return std::move(*out);
}

// Passes a Status-returning op through on_loop<bool>; the bool is a placeholder that is dropped,
// so only the error text survives.
template <class Op>
base::Status on_loop_status(const std::shared_ptr<detail::WindowImpl>& impl, const char* operation, Op op) {
    auto r = on_loop<bool>(impl, operation, [&](detail::WindowImpl& w) -> base::Result<bool> {
        base::Status s = op(w);
        if (!s) return base::Error{s.error()};
        return true;
    });
    if (!r) return base::Error{r.error()};
    return {};
}

}  // namespace

Window::Window(std::shared_ptr<detail::WindowImpl> impl) : impl_(std::move(impl)) {}

const std::string& Window::label() const noexcept { return impl_->label(); }

base::Status Window::show() const {
    return on_loop_status(impl_, "Window::show", [](detail::WindowImpl& w) { return w.show(); });
}
base::Status Window::hide() const {
    return on_loop_status(impl_, "Window::hide", [](detail::WindowImpl& w) { return w.hide(); });
}
base::Status Window::set_focus() const {
    return on_loop_status(impl_, "Window::set_focus", [](detail::WindowImpl& w) { return w.set_focus(); });
}
base::Status Window::unminimize() const {
    return on_loop_status(impl_, "Window::unminimize", [](detail::WindowImpl& w) { return w.unminimize(); });
}
base::Result<bool> Window::is_visible() const {
    return on_loop<bool>(impl_, "Window::is_visible", [](detail::WindowImpl& w) { return w.is_visible(); });
}
base::Result<bool> Window::is_minimized() const {
    return on_loop<bool>(impl_, "Window::is_minimized", [](detail::WindowImpl& w) { return w.is_minimized(); });
}
base::Result<PhysicalSize> Window::outer_size() const {
    return on_loop<PhysicalSize>(impl_, "Window::outer_size", [](detail::WindowImpl& w) { return w.outer_size(); });
}
base::Status Window::set_outer_position(PhysicalPosition position) const {
    return on_loop_status(impl_, "Window::set_outer_position",
                          [position](detail::WindowImpl& w) { return w.set_outer_position(position); });
}
base::Result<std::optional<Monitor>> Window::primary_monitor() const {
    return on_loop<std::optional<Monitor>>(impl_, "Window::primary_monitor",
                                           [](detail::WindowImpl& w) { return w.primary_monitor(); });
}
base::Result<std::optional<Monitor>> Window::current_monitor() const {
    return on_loop<std::optional<Monitor>>(impl_, "Window::current_monitor",
                                           [](detail::WindowImpl& w) { return w.current_monitor(); });
}

namespace detail {

// Hands the event to the window's on_event handler together with a Window built from
// shared_from_this(), which needs this impl to be owned by a shared_ptr. It returns whether the
// handler prevented the close, and the caller acts on that.
bool WindowImpl::deliver(WindowEvent& event) {
    if (config_.on_event) config_.on_event(Window(shared_from_this()), event);
    return event.close_prevented;
}

void WindowImpl::mark_closed() {
    // exchange makes only the first call tell the core to forget the window. Later calls, and
    // calls after the core is gone, do nothing more.
    if (closed_.exchange(true)) return;
    if (auto core = core_.lock()) core->forget_window(*this);
}

}  // namespace detail

}  // namespace webshell
