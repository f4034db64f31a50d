// The public faces of the core: AppHandle, App and Builder.
#include <cstdio>
#include <cstdlib>

#include "core.hpp"
#include "webshell/app.hpp"
#include "webshell/event_loop.hpp"

namespace webshell {

// ---- panic ----

namespace {
// The handler shared by every thread; it is atomic so that set_panic_handler() and panic() may run
// on different threads at once. A null value means no handler is set.
std::atomic<PanicHandler> panic_handler{nullptr};
}

void set_panic_handler(PanicHandler handler) { panic_handler = handler; }

// The handler runs first and gets the message. If it returns, the message goes to stderr and the
// process aborts, so panic() never returns to its caller.
void panic(const std::string& message) {
    if (PanicHandler handler = panic_handler.load()) handler(message);
    std::fprintf(stderr, "webshell: %s\n", message.c_str());
    std::abort();
}

// std::_Exit skips atexit handlers and stdio's own flushing, so every C stream is flushed first to
// keep buffered output.
void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// ---- AppHandle ----

AppHandle::AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

Backend AppHandle::backend() const { return core_->kind(); }
const AppConfig& AppHandle::config() const { return core_->config(); }
const Assets& AppHandle::assets() const { return core_->assets(); }

bool AppHandle::insert_state(std::type_index type, std::shared_ptr<void> value) const {
    return core_->insert_state(type, std::move(value));
}

void* AppHandle::find_state(std::type_index type) const { return core_->find_state(type); }

std::shared_ptr<void> AppHandle::share_state_erased(std::type_index type) const { return core_->share_state(type); }

// Unlike find_state(), a missing type is never answered with null here; it ends the process
// through panic() with the type's name.
void* AppHandle::require_state(std::type_index type, const char* type_name) const {
    void* found = core_->find_state(type);
    if (!found) panic(std::string("state() of a type that is not managed: ") + type_name);
    return found;
}

base::Status AppHandle::emit(std::string_view event, const Json& payload) const {
    return core_->emit(event, payload);
}

void AppHandle::exit(int code) const { core_->request_exit(code); }

base::Status AppHandle::run_on_main_thread(UniqueFunction<void()> fn) const { return core_->post(std::move(fn)); }

base::Status AppHandle::post_and_wait(std::string_view operation, UniqueFunction<void()> fn) const {
    return core_->post_and_wait(operation, std::move(fn));
}

bool AppHandle::is_main_thread() const { return core_->on_loop_thread(); }

std::optional<Window> AppHandle::window(std::string_view label) const { return core_->find_window(label); }

base::Result<Window> AppHandle::create_window(WindowConfig config) const {
    return core_->create_window(std::move(config));
}

// The result of spawn() is dropped, so a job the core refuses is lost without notice.
void AppHandle::spawn_job(UniqueFunction<void()> job) const { (void)core_->spawn(std::move(job)); }

GMainContext* main_context(const AppHandle& app) { return app.core()->backend()->context(); }

// ---- App ----

App::App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
// The self-move guard is needed because the core this App holds is shut down before the other's is
// adopted; without it, a self-move would shut down the App's own core.
App& App::operator=(App&& other) noexcept {
    if (this != &other) {
        if (core_) core_->shutdown();
        core_ = std::move(other.core_);
    }
    return *this;
}
// A moved-from App holds no core, so only the App that owns it shuts it down.
App::~App() {
    if (core_) core_->shutdown();
}

AppHandle App::handle() const { return AppHandle(core_); }

int App::run(RunEventHandler on_event) { return core_->run(std::move(on_event)); }

// ---- Builder ----

struct Builder::Parts {
    Backend backend = Backend::Gtk;
    std::vector<Service> services;
    CommandHandler commands;
    SetupHook setup;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    std::optional<std::string> error;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::backend(Backend backend) {
    parts_->backend = backend;
    return *this;
}

// The service is appended even when its name is rejected. Only the first error is kept, and it
// surfaces when build() runs. The duplicate check compares against every service added before.
Builder& Builder::plugin(Service service) {
    if (service.name.empty() || service.name.find('|') != std::string::npos) {
        if (!parts_->error) parts_->error = "a service name must be non-empty and without \"|\": " + service.name;
    } else {
        for (const auto& s : parts_->services)
            if (s.name == service.name && !parts_->error) parts_->error = "service registered twice: " + service.name;
    }
    parts_->services.push_back(std::move(service));
    return *this;
}

Builder& Builder::commands(CommandHandler handler) {
    parts_->commands = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    parts_->setup = std::move(hook);
    return *this;
}

void Builder::add_state(std::type_index type, std::shared_ptr<void> value) {
    parts_->states.emplace_back(type, std::move(value));
}

// The parts are moved out and the Builder is reset to empty parts, so a second build() starts from
// defaults. The backend opens before states and services are handed over. If opening fails, the
// core is simply destroyed. Once `app` exists, a failed service setup returns an error that
// destroys `app`, which shuts the core down.
base::Result<App> Builder::build(AppConfig config) {
    Parts parts = std::move(*parts_);
    *parts_ = Parts{};
    if (parts.error) return base::Error{*parts.error};
    auto core = std::make_shared<detail::Core>(std::move(config), parts.backend);
    if (base::Status opened = core->open_backend(); !opened) return base::Error{opened.error()};
    App app(core);
    // States go in before the service setups run, so those setups can already find them. The bool
    // from insert_state is ignored, so a repeated type fails silently.
    for (auto& [type, value] : parts.states) core->insert_state(type, std::move(value));
    core->set_parts(std::move(parts.services), std::move(parts.commands), std::move(parts.setup));
    if (base::Status setup = core->run_service_setups(); !setup) return base::Error{setup.error()};
    return app;
}

}  // namespace webshell
