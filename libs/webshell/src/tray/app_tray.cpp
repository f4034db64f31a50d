/*
 * Picks the tray for an application. A headless backend gets an in-memory tray; any other backend
 * gets a desktop tray. Both are bound to the application's main context.
 */
#include "webshell/app.hpp"
#include "webshell/event_loop.hpp"
#include "webshell/tray.hpp"

namespace webshell {

base::Result<std::shared_ptr<Tray>> create_tray(const AppHandle& app, TrayOptions options, TrayHandlers handlers) {
    GMainContext* context = main_context(app);
    if (app.backend() == Backend::Headless) {
        auto tray = MemoryTray::create(std::move(options), std::move(handlers), context);
        // The error is rewrapped, and the concrete pointer is converted to the shared Tray base.
        if (!tray) return base::Error{tray.error()};
        return std::shared_ptr<Tray>(std::move(*tray));
    }
    return create_desktop_tray(std::move(options), std::move(handlers), context);
}

}  // namespace webshell
