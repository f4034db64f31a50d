// Shell: the shell's managed state, one per process, registered by the setup hook and reached from any
// thread through the application handle (app.try_state<kelvra::Shell>()).
#pragma once

#include "kelvra/consent.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/sharing.hpp"
#include "kelvra/shell_config.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace webshell {
class Tray;
}

namespace kelvra {

// A value behind its own lock.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) with(F&& fn) {
        std::lock_guard lock(lock_);
        return fn(value_);
    }
    template <class F>
    decltype(auto) with(F&& fn) const {
        std::lock_guard lock(lock_);
        return fn(value_);
    }
    T get() const {
        std::lock_guard lock(lock_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(lock_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex lock_;
    T value_{};
};

struct Shell {
    Shell(std::filesystem::path data_dir, SettingsLoad settings, ConsentLoad consent)
        : data_dir(std::move(data_dir)), settings_store(std::move(settings)), consent_store(std::move(consent)) {}

    const std::filesystem::path data_dir;
    SettingsStore settings_store;
    Sharing sharing_record;
    ConsentStore consent_store;
    std::string run_value_name = "Dayglass";
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
    WindowGroup window;
    std::string slug;
    std::string display_name;
    Guarded<std::optional<std::vector<TrayItem>>> pending_tray_items;
    Guarded<std::shared_ptr<webshell::Tray>> tray_handle;
    // Item id -> whether the entry carries a check mark (the tray addresses entries by id).
    Guarded<std::map<std::string, bool>> tray_items_by_id;
    Guarded<std::map<std::string, std::string>> tray_labels;  // item id -> label key
    Guarded<std::string> tray_tooltip;
    Guarded<std::optional<std::chrono::steady_clock::time_point>> last_hidden_at;
    MenuHook menu_hook;
    ConsentHook consent_hook;
    LanguageHook language_hook;
    DailyPropsHook daily_props_hook;
    SaveHook save_hook;
    std::atomic<std::uint64_t> windows_opened{0};
    bool started_by_autostart = false;
    std::atomic<bool> window_creating{false};
    Guarded<bool> show_requested{true};
};

}  // namespace kelvra
