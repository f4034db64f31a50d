// A Host over platform fakes, an in-memory settings store and recorders for what the app hands the shell.
#pragma once

#include "dayglass/host.hpp"
#include "dayglass/tracker_state.hpp"
#include "platform/testing/fake_system.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace dayglass::testing {

// Unix seconds of a local wall-clock time under the TZ the test set.
inline std::uint64_t local_secs(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, so 2025-03 is stored as 125 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 lets mktime decide from the TZ rules whether daylight saving applies on that date.
    // Without it, times on one side of a change would be off by an hour.
    tm.tm_isdst = -1;
    return static_cast<std::uint64_t>(std::mktime(&tm));
}

// Outputs handed to the shell are appended to vectors under one mutex. The accessors return copies
// taken under that lock, so a test never reads a vector while a record call appends to it.
class FakeHost final : public Host {
public:
    explicit FakeHost(std::filesystem::path data) : data_(std::move(data)) {}

    // The fakes a test drives directly (clock, desktop, processes). system() returns them unless
    // real_system is set.
    platform::testing::FakeSystem fake;
    // When set, the tracker asks this system (the real desktop, for instance) in place of the fakes.
    platform::System* real_system = nullptr;
    bool consent = true;
    // When true, start_thread returns an error and records neither name nor body.
    bool fail_thread_start = false;
    // Called on every settings read and data-folder look-up, without any lock of the host: a test runs
    // another operation at that point of the one under test. Set before the operations start.
    std::function<void(std::string_view key)> on_settings_get;
    std::function<void()> on_data_dir;

    std::vector<std::string> logs() const { return locked(logs_); }
    std::vector<std::string> tooltips() const { return locked(tooltips_); }
    std::vector<std::pair<std::string, bool>> checks() const { return locked(checks_); }
    std::vector<std::string> emitted() const { return locked(emitted_); }
    std::vector<std::pair<std::string, nlohmann::json>> reports() const { return locked(reports_); }
    std::map<std::string, nlohmann::json, std::less<>> settings() const { return locked(settings_); }
    // Counts only settings_set and settings_remove calls. put_setting bypasses the counter, so
    // tests can seed settings without it moving.
    int settings_writes() const { return locked(settings_writes_); }
    void put_setting(const std::string& key, nlohmann::json value) {
        std::lock_guard lock(mutex_);
        settings_[key] = std::move(value);
    }
    // Settings, threads and thread names are left as they are; only the recorded outputs and the
    // write count are reset.
    void clear_records() {
        std::lock_guard lock(mutex_);
        logs_.clear();
        tooltips_.clear();
        checks_.clear();
        emitted_.clear();
        reports_.clear();
        settings_writes_ = 0;
    }
    std::vector<std::function<void(Host&)>> threads;  // bodies handed to start_thread, not run
    std::vector<std::string> thread_names;             // their names, in the same order

    TrackerState* tracker_state() override { return state_.get(); }
    // The state is created once; later calls keep the existing state and drop the given date and
    // day.
    void manage_tracker_state(const Date& date, Day day) override {
        if (!state_) state_ = std::make_unique<TrackerState>(date, std::move(day));
    }
    platform::System& system() override { return real_system != nullptr ? *real_system : fake; }
    std::filesystem::path data_dir() override {
        if (on_data_dir) on_data_dir();
        return data_;
    }
    // The hook runs before the mutex is taken, so a callback may call methods that write settings
    // without deadlocking on this non-recursive mutex.
    std::optional<nlohmann::json> settings_get(std::string_view key) override {
        if (on_settings_get) on_settings_get(key);
        std::lock_guard lock(mutex_);
        const auto it = settings_.find(key);
        if (it == settings_.end()) return std::nullopt;
        return it->second;
    }
    void settings_set(std::string_view key, nlohmann::json value) override {
        std::lock_guard lock(mutex_);
        settings_[std::string(key)] = std::move(value);
        ++settings_writes_;
    }
    // A removal counts as a write even when the key was absent.
    void settings_remove(std::string_view key) override {
        std::lock_guard lock(mutex_);
        if (const auto it = settings_.find(key); it != settings_.end()) settings_.erase(it);
        ++settings_writes_;
    }
    void app_log(std::string_view message) override { record(logs_, std::string(message)); }
    bool consent_is_valid() override { return consent; }
    // Setting changes and tracked events share one ordered list; the prefix tells them apart.
    void report_setting_changed(std::string_view key, const nlohmann::json& value) override {
        record(reports_, std::pair<std::string, nlohmann::json>("settings_changed:" + std::string(key), value));
    }
    void track_event(std::string_view name, const nlohmann::json& props) override {
        record(reports_, std::pair<std::string, nlohmann::json>(std::string(name), props));
    }
    // Texts are the key followed by its arguments, so tests see both.
    std::string translate(std::string_view key) override { return "<" + std::string(key) + ">"; }
    // Arguments follow in container order, so key app.duration.m with m=0 yields "<app.duration.m
    // m=0>".
    std::string translate_with(std::string_view key, const TranslationArgs& args) override {
        std::string out = "<" + std::string(key);
        for (const auto& [name, value] : args) out += " " + name + "=" + value;
        return out + ">";
    }
    void set_tray_tooltip(const std::string& text) override { record(tooltips_, text); }
    void set_tray_checked(std::string_view id, bool checked) override {
        record(checks_, std::pair<std::string, bool>(std::string(id), checked));
    }
    base::Status emit(std::string_view event, const nlohmann::json& payload) override {
        record(emitted_, std::string(event) + " " + payload.dump());
        return {};
    }
    base::Status start_thread(const char* name, std::function<void(Host&)> body) override {
        if (fail_thread_start) return base::Error{"Resource temporarily unavailable"};
        thread_names.emplace_back(name);
        threads.push_back(std::move(body));
        return {};
    }

private:
    // The mutex is mutable so that const accessors can lock it.
    template <class T>
    T locked(const T& value) const {
        std::lock_guard lock(mutex_);
        return value;
    }
    template <class T, class V>
    void record(T& list, V value) {
        std::lock_guard lock(mutex_);
        list.push_back(std::move(value));
    }

    std::filesystem::path data_;
    std::unique_ptr<TrackerState> state_;
    mutable std::mutex mutex_;
    // The transparent std::less<> comparator lets find take a string_view without building a
    // std::string.
    std::map<std::string, nlohmann::json, std::less<>> settings_;
    int settings_writes_ = 0;
    std::vector<std::string> logs_, tooltips_, emitted_;
    std::vector<std::pair<std::string, bool>> checks_;
    std::vector<std::pair<std::string, nlohmann::json>> reports_;
};

}  // namespace dayglass::testing
