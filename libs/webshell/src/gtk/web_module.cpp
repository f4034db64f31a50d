// The GTK backend as the core sees it from the start: the default main context, and windows built by the web
// engine's module, which is loaded with the first window.
#include <glib.h>

#include "backend.hpp"
#include "display_loss.hpp"
#include "gpu.hpp"
#include "gtk_init.hpp"
#include "modules.hpp"

namespace webshell::detail {
namespace {

using Factory = BackendImpl* (*)(Core*);

base::Result<Factory> load_module() {
    auto symbol = module_symbol(WEBSHELL_WEB_MODULE_NAME, WEBSHELL_WEB_MODULE_BUILT, "webshell_web_backend");
    if (!symbol) return base::Error{"cannot load the web engine (" + symbol.error() + ")"};
    return reinterpret_cast<Factory>(*symbol);
}

class LazyGtkBackend final : public BackendImpl {
public:
    explicit LazyGtkBackend(Core& core) : core_(core), display_watch_(DisplayWatch::start(core)) {
        end_through_exit_on_display_loss(core);
    }
    ~LazyGtkBackend() override { forget_display_loss(core_); }

    Backend kind() const override { return Backend::Gtk; }
    GMainContext* context() const override { return g_main_context_default(); }

    base::Result<std::shared_ptr<WindowImpl>> create_window(WindowConfig config) override {
        if (!web_) {
            auto factory = load_module();
            if (!factory) return base::Error{factory.error()};
            web_.reset((*factory)(&core_));
        }
        return web_->create_window(std::move(config));
    }

    void emit(std::string_view event, const Json& payload) override {
        if (web_) web_->emit(event, payload);
    }

private:
    Core& core_;
    std::unique_ptr<DisplayWatch> display_watch_;
    std::unique_ptr<BackendImpl> web_;  // none until the first window
};

}  // namespace

base::Result<std::unique_ptr<BackendImpl>> make_gtk_backend(Core& core) {
    if (base::Status status = check_display(); !status) return base::Error{status.error()};
    if (base::Status status = check_gtk_thread(); !status) return base::Error{status.error()};
    allow_gtk_on_demand();
    (void)decide_gpu_compositing();  // before the engine is loaded, while few threads run
    return std::unique_ptr<BackendImpl>(std::make_unique<LazyGtkBackend>(core));
}

}  // namespace webshell::detail
