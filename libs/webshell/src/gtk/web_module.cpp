// The GTK backend as the core sees it from the start: the default main context, and windows built by the web
// engine's module, which is loaded with the first window.
#include <dlfcn.h>
#include <glib.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "backend.hpp"
#include "display_loss.hpp"
#include "gpu.hpp"
#include "gtk_init.hpp"

namespace webshell::detail {
namespace {

using Factory = BackendImpl* (*)(Core*);

// Where the module may be: beside the program, in ../lib/dayglass as installed, and where the build made it.
std::vector<std::filesystem::path> module_candidates() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        out.push_back(exe.parent_path() / WEBSHELL_WEB_MODULE_NAME);
        out.push_back(exe.parent_path().parent_path() / "lib" / "dayglass" / WEBSHELL_WEB_MODULE_NAME);
    }
    out.emplace_back(WEBSHELL_WEB_MODULE_BUILT);
    return out;
}

// The module's factory; the module stays loaded for the life of the process (GObject types cannot go away).
base::Result<Factory> load_module() {
    static const base::Result<Factory> loaded = []() -> base::Result<Factory> {
        std::string errors;
        for (const auto& path : module_candidates()) {
            std::error_code ec;
            if (!std::filesystem::exists(path, ec)) continue;
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                const char* error = dlerror();
                errors += std::string(errors.empty() ? "" : "; ") + (error != nullptr ? error : path.string());
                continue;
            }
            if (auto* factory = reinterpret_cast<Factory>(dlsym(handle, "webshell_web_backend"))) return factory;
            errors += (errors.empty() ? "" : "; ") + path.string() + " has no web backend";
        }
        return base::Error{"cannot load the web engine (" + (errors.empty() ? std::string("module not found") : errors) +
                           ")"};
    }();
    return loaded;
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
