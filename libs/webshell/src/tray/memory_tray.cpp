/*
 * Keeps a tray that shows nothing: edits go only to the model and come back through the getters,
 * while choose() and click() act as a user by running the menu and icon handlers on the given
 * event loop and waiting up to 5 s for them. All state lives in one State held by shared_ptr, and
 * each queued lambda holds a copy, so it stays alive after the tray is gone. rect() returns what
 * set_rect() stored, under a mutex so the two may be called from different threads, and status()
 * always reports a Memory host that counts as shown.
 */
#include <glib.h>

#include <mutex>

#include "tray/tray_loop.hpp"
#include "tray/tray_model.hpp"
#include "webshell/tray.hpp"

namespace webshell {

using namespace std::chrono_literals;

// State takes its own reference on the context, or on the default context when none is given, and
// drops it when destroyed.
struct MemoryTray::State {
    State(TrayOptions options, TrayHandlers on, GMainContext* loop)
        : box(std::move(options)),
          handlers(std::move(on)),
          context(g_main_context_ref(loop != nullptr ? loop : g_main_context_default())) {}
    ~State() { g_main_context_unref(context); }

    tray_detail::TrayModelBox box;
    const TrayHandlers handlers;
    GMainContext* const context;
    mutable std::mutex rect_mutex;
    std::optional<Rect> rect;
};

base::Result<std::shared_ptr<MemoryTray>> MemoryTray::create(TrayOptions options, TrayHandlers handlers,
                                                             GMainContext* context) {
    if (auto valid = tray_detail::validate(options); !valid) return base::Error{valid.error()};
    auto state = std::make_shared<State>(std::move(options), std::move(handlers), context);
    return std::shared_ptr<MemoryTray>(new MemoryTray(std::move(state)));
}

MemoryTray::MemoryTray(std::shared_ptr<State> state) : state_(std::move(state)) {}
MemoryTray::~MemoryTray() = default;

namespace {

// The change an edit reports is discarded because nothing here redraws; only an error reaches the
// caller.
base::Status result_of(const tray_detail::TrayModelBox::Edit& edit) {
    if (!edit) return base::Error{edit.error()};
    return {};
}

}  // namespace

base::Status MemoryTray::set_checked(std::string_view id, bool checked) {
    return result_of(state_->box.set_checked(id, checked));
}
base::Status MemoryTray::set_text(std::string_view id, std::string_view text) {
    return result_of(state_->box.set_text(id, text));
}
base::Status MemoryTray::set_enabled(std::string_view id, bool enabled) {
    return result_of(state_->box.set_enabled(id, enabled));
}
base::Status MemoryTray::set_tooltip(std::string_view text) { return result_of(state_->box.set_tooltip(text)); }
base::Status MemoryTray::set_icon(TrayIconImage image) { return result_of(state_->box.set_icon(std::move(image))); }
base::Status MemoryTray::set_icon_name(std::string_view name) { return result_of(state_->box.set_icon_name(name)); }

std::vector<TrayMenuItem> MemoryTray::menu() const {
    return state_->box.read([](const tray_detail::TrayModel& model) { return model.items; });
}

base::Result<std::optional<Rect>> MemoryTray::rect() const {
    std::lock_guard lock(state_->rect_mutex);
    return state_->rect;
}

// Fixed whatever the model holds.
TrayStatus MemoryTray::status() const { return {TrayHost::Memory, true}; }

base::Status MemoryTray::choose(std::string_view id) {
    // The id is looked up in the model, then box.choose applies the choice. An unknown id and an
    // item that refuses the choice give the same error, and the handler does not run.
    const auto index = state_->box.read([&](const tray_detail::TrayModel& model) { return model.find(id); });
    const auto chosen = index ? state_->box.choose(*index) : std::nullopt;
    if (!chosen) return base::Error{"tray menu item \"" + std::string(id) + "\" cannot be chosen"};
    // The model already shows the choice before the handler runs on the loop; the status returned
    // is that of the wait.
    return tray_detail::run_and_wait(
        state_->context,
        [state = state_, event = TrayMenuEvent{*chosen}] {
            if (state->handlers.on_menu) state->handlers.on_menu(event);
        },
        5s);
}

base::Status MemoryTray::click(TrayIconEvent event) {
    // The event goes to on_icon unchanged, on the loop, with the same 5 s wait as choose().
    return tray_detail::run_and_wait(
        state_->context,
        [state = state_, event] {
            if (state->handlers.on_icon) state->handlers.on_icon(event);
        },
        5s);
}

void MemoryTray::set_rect(std::optional<Rect> rect) {
    std::lock_guard lock(state_->rect_mutex);
    state_->rect = rect;
}

std::string MemoryTray::tooltip() const {
    return state_->box.read([](const tray_detail::TrayModel& model) { return model.tooltip; });
}

std::optional<TrayIconImage> MemoryTray::icon() const {
    return state_->box.read([](const tray_detail::TrayModel& model) { return model.icon; });
}

std::string MemoryTray::id() const {
    return state_->box.read([](const tray_detail::TrayModel& model) { return model.id; });
}

std::string MemoryTray::icon_name() const {
    return state_->box.read([](const tray_detail::TrayModel& model) { return model.icon_name; });
}

}  // namespace webshell
