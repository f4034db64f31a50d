/*
 * Connects the tracker's logic to the web-view shell. ShellHost implements Host over a
 * webshell::AppHandle: tracker state comes from the handle's managed state, while settings, tray
 * state and the data folder come from the registered kelvra::Shell. Every entry point here (setup,
 * run events, invokes, tray, consent, language, daily properties, the save hook) builds a
 * short-lived ShellHost from the handle and forwards to the Host-based function of the same
 * purpose. app_setup needs the shell's ShellPlatform and Shell state registered first.
 * set_shell_hooks hands the shell the callbacks it calls later.
 */
#include "dayglass/app.hpp"

#include "dayglass/callbacks.hpp"
#include "dayglass/commands.hpp"
#include "dayglass/host.hpp"
#include "dayglass/lifecycle.hpp"
#include "dayglass/tracker_state.hpp"
#include "kelvra/analytics.hpp"
#include "kelvra/consent.hpp"
#include "kelvra/i18n.hpp"
#include "kelvra/log.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/shell.hpp"
#include "kelvra/shell_config.hpp"
#include "platform/system.hpp"
#include "webshell/tray.hpp"

#include "base/thread_name.hpp"

#include <system_error>
#include <thread>

namespace dayglass {
namespace {

// Host over the application handle: managed state, the shell's state and operations, the web-view shell.
class ShellHost final : public Host {
public:
    // Holds only the handle, so a host is cheap to create per call or per thread, and every piece
    // of state it reaches lives in the app.
    explicit ShellHost(webshell::AppHandle app) : app_(std::move(app)) {}

    // Null until manage_tracker_state has registered the state; callers check for it before use.
    TrackerState* tracker_state() override { return app_.try_state<TrackerState>(); }
    void manage_tracker_state(const Date& date, Day day) override { app_.manage<TrackerState>(date, std::move(day)); }
    platform::System& system() override { return kelvra::shell_system(app_); }
    // shell() asks for state<kelvra::Shell>, which app_setup has checked is registered.
    std::filesystem::path data_dir() override { return shell().data_dir; }

    std::optional<nlohmann::json> settings_get(std::string_view key) override {
        return kelvra::settings_get(shell().settings_store, key);
    }
    void settings_set(std::string_view key, nlohmann::json value) override {
        kelvra::settings_set(shell().settings_store, key, std::move(value));
    }
    void settings_remove(std::string_view key) override { kelvra::settings_remove(shell().settings_store, key); }
    void app_log(std::string_view message) override { kelvra::app_log(app_, message); }
    bool consent_is_valid() override { return kelvra::consent_is_valid(app_); }

    // The tracker's settings are booleans and numbers, which the report carries as they are.
    void report_setting_changed(std::string_view key, const nlohmann::json& value) override {
        kelvra::track_event("settings_changed", {{"key", key}, {"value", value}});
    }
    void track_event(std::string_view name, const nlohmann::json& properties) override {
        kelvra::track_event(name, properties);
    }

    std::string translate(std::string_view key) override { return kelvra::translate(key); }
    std::string translate_with(std::string_view key, const TranslationArgs& args) override {
        std::vector<kelvra::TranslationArg> view;
        view.reserve(args.size());
        // Each pair is turned into kelvra's argument type, with room reserved up front, and passed
        // as a span. The vector lives until translate_with returns.
        for (const auto& [name, value] : args) view.push_back({name, value});
        return kelvra::translate_with(key, std::span<const kelvra::TranslationArg>(view));
    }

    void set_tray_tooltip(const std::string& text) override {
        kelvra::Shell& s = shell();
        // The text is kept in the shell's state even when no tray exists. The tray itself is
        // updated only when a handle is present, and its result is ignored.
        s.tray_tooltip.set(text);
        if (auto tray = s.tray_handle.get()) (void)tray->set_tooltip(text);
    }
    void set_tray_checked(std::string_view id, bool checked) override {
        kelvra::Shell& s = shell();
        // Only ids registered as check items (mapped to true) are toggled. An unknown id or a
        // plain item returns without touching the tray.
        const bool is_check = s.tray_items_by_id.with([&](const auto& items) {
            const auto it = items.find(std::string(id));
            return it != items.end() && it->second;
        });
        if (!is_check) return;
        if (auto tray = s.tray_handle.get()) (void)tray->set_checked(id, checked);
    }
    base::Status emit(std::string_view event, const nlohmann::json& payload) override {
        return app_.emit(event, payload);
    }

    base::Status start_thread(const char* name, std::function<void(Host&)> body) override {
        try {
            // The thread copies the handle and builds its own ShellHost, so it does not depend on
            // this host's lifetime. The `name` pointer is used after this call returns, so it must
            // point to storage that outlives the thread's start, such as a literal.
            std::thread([app = app_, name, body = std::move(body)] {
                base::set_thread_name(name);
                ShellHost host(app);
                body(host);
            }).detach();
            return {};
        } catch (const std::system_error& e) {
            return base::Error{e.what()};
        }
    }

private:
    kelvra::Shell& shell() { return app_.state<kelvra::Shell>(); }

    webshell::AppHandle app_;
};

// An argument that is missing or of the wrong type becomes the answer's error; for example,
// set_paused without a boolean "paused" answers with that message.
webshell::OrderedAnswer run_command(Host& host, AppCommand command, const webshell::Invoke& invoke) {
    switch (command) {
        case AppCommand::get_today: return get_today(host);
        case AppCommand::get_week: return get_week(host);
        case AppCommand::seen_apps: return seen_apps(host);
        case AppCommand::set_paused: {
            const auto paused = invoke.arg<bool>("paused");
            if (!paused) return base::Error{paused.error()};
            return webshell::OrderedJson(set_paused(host, *paused));
        }
        case AppCommand::set_retention: {
            const auto days = invoke.arg<std::uint64_t>("days");
            if (!days) return base::Error{days.error()};
            return webshell::OrderedJson(set_retention(host, *days));
        }
        case AppCommand::clear_history: {
            auto cleared = clear_history(host);
            if (!cleared) return base::Error{cleared.error()};
            return webshell::OrderedJson(*cleared);
        }
    }
    // Reached only for a value outside the enumeration, because every case returns.
    return base::Error{"unknown command"};
}

}  // namespace

base::Status app_setup(const webshell::AppHandle& app) {
    // Both states must exist before any ShellHost is used, since shell() and shell_system read
    // them without checking.
    if (app.try_state<kelvra::ShellPlatform>() == nullptr || app.try_state<kelvra::Shell>() == nullptr) {
        return base::Error{"the shell's state is not registered"};
    }
    ShellHost host(app);
    return setup_tracker(host);
}

void on_run_event(const webshell::AppHandle& app, const webshell::RunEvent& event) {
    // Only the Exit event saves today's record; every other run event is ignored.
    if (event.kind != webshell::RunEvent::Kind::Exit) return;
    ShellHost host(app);
    save_at_exit(host);
}

bool app_invoke_handler(const webshell::AppHandle& app, webshell::Invoke& invoke) {
    const auto command = match_app_command(invoke.command());
    // Returning false leaves a command this app does not know to the shell.
    if (!command) return false;
    // The invoke is moved into a spawned task, so the command runs off the calling thread and
    // answers from there.
    app.spawn([app, command = *command, call = std::move(invoke)]() mutable {
        ShellHost host(app);
        call.answer(run_command(host, command, call));
    });
    return true;
}

void on_tray_menu_item(const webshell::AppHandle& app, const std::string& id) {
    ShellHost host(app);
    on_tray_menu_item(host, id);
}

void on_consent_changed(const webshell::AppHandle& app, bool given) {
    ShellHost host(app);
    on_consent_changed(host, given);
}

void on_language_changed(const webshell::AppHandle& app) {
    ShellHost host(app);
    on_language_changed(host);
}

nlohmann::ordered_json daily_properties(const webshell::AppHandle& app) {
    ShellHost host(app);
    return daily_properties(host);
}

void set_shell_hooks(kelvra::ShellConfig& config) {
    using Handle = const webshell::AppHandle&;
    // Each hook is a shared, immutable function that forwards to the handle-based functions above.
    config.menu_hook = std::make_shared<const std::function<void(Handle, const std::string&)>>(
        [](Handle app, const std::string& id) { on_tray_menu_item(app, id); });
    config.consent_hook = std::make_shared<const std::function<void(Handle, bool)>>(
        [](Handle app, bool given) { on_consent_changed(app, given); });
    config.daily_props_hook = std::make_shared<const std::function<nlohmann::ordered_json(Handle)>>(
        [](Handle app) { return daily_properties(app); });
    config.language_hook =
        std::make_shared<const std::function<void(Handle)>>([](Handle app) { on_language_changed(app); });
    // The shell ends the process without Exit only when the event loop is stuck: today's record is saved
    // from the shell's thread instead.
    config.save_hook = std::make_shared<const std::function<void(Handle)>>([](Handle app) {
        // Saves by the same path as the Exit event.
        ShellHost host(app);
        save_at_exit(host);
    });
}

}  // namespace dayglass
