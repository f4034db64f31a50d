/*
 * Runs the sharing service for one generation of the shared Sharing record. run_sharing_controller
 * builds a Controller, which waits out any crash hold-back and competes for the machine-wide owner
 * lock. Once it has taken ownership, it creates an SDK client, brings the library's service up and
 * polls its status every 30 s, starting it again after failures. A start or stop changes
 * record.generation; every step checks current() and returns once it no longer matches, and the
 * destructor hands back the client and lock. on_system_event wakes a waiting controller early.
 */
#include "kelvra/sharing/controller.hpp"

#include "kelvra/analytics.hpp"
#include "kelvra/consent.hpp"
#include "kelvra/crash.hpp"
#include "kelvra/i18n.hpp"
#include "kelvra/log.hpp"
#include "kelvra/paths.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/sharing.hpp"
#include "kelvra/sharing/owner.hpp"
#include "kelvra/sharing/sharing_sdk.hpp"
#include "kelvra/shell.hpp"
#include "platform/system.hpp"
#include "webshell/app.hpp"
#include "white_space.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

namespace kelvra {

namespace {

using namespace std::chrono_literals;
namespace states = sharing_states;

constexpr std::chrono::seconds kLongestRetryBase{300};
constexpr std::chrono::seconds kWatchCadence{30};
constexpr std::chrono::milliseconds kStopCheckStep{500};

// Set by the first controller that takes over, so the owner watcher starts once per process
// however many generations run.
std::atomic<bool> owner_watcher_started{false};
// An owner lock path that cannot be used is said once per process.
std::atomic<bool> unusable_lock_logged{false};

// Caps the wait at kLongestRetryBase, then doubles it: 40 s gives 80 s, 400 s gives 600 s, and 600
// s stays 600 s, so a retry base never grows past 600 s.
std::chrono::seconds next_retry_wait(std::chrono::seconds wait) { return std::min(wait, kLongestRetryBase) * 2; }

std::uint64_t whole_seconds(std::chrono::seconds wait) { return static_cast<std::uint64_t>(wait.count()); }

// Starts from any SharingServices in the app state and fills each empty member with the library
// default, so state that sets one member keeps the defaults for the rest.
SharingServices services_of(const webshell::AppHandle& app) {
    SharingServices services;
    if (const auto* given = app.try_state<SharingServices>()) services = *given;
    if (!services.sdk) services.sdk = library_sharing_sdk();
    if (!services.start_owner_watcher) services.start_owner_watcher = start_crash_watcher;
    if (services.owner_lock_folder.empty()) services.owner_lock_folder = machine_lock_folder();
    return services;
}

base::Result<std::shared_ptr<SharingClient>> create_sdk_client(const webshell::AppHandle& app, const Shell& shell,
                                                               SharingSdk& sdk, const std::filesystem::path& storage) {
    return sdk.create_client(SharingClientConfig{builtin_api_key().value_or(""), shell.display_name,
                                                 app.config().version,
                                                 "Kelvra Windows utilities (" + shell.slug + ")", storage, true,
                                                 false});
}

// "Some(\"<text>\")" or "None".
std::string optional_debug_text(const std::optional<std::string>& text) {
    if (!text) return "None";
    std::string out = "Some(\"";
    // Each backslash and double quote gets a backslash before it.
    for (char c : *text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

// The service's status code: an integer "current_status" that fits, else -1.
std::int64_t status_code_of(const nlohmann::json& answer) {
    if (!answer.is_object()) return -1;
    const auto it = answer.find("current_status");
    if (it == answer.end()) return -1;
    // An unsigned value above the int64 maximum gives -1 instead of being cast; a negative integer
    // passes through unchanged.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return -1;
}

// An absent, non-string or empty error field gives nullopt, which leaves the state detail empty.
std::optional<std::string> status_error_of(const nlohmann::json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find("error");
    if (it == answer.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// One controller cycle of one generation.
class Controller {
public:
    // All references point into the app's state; the owner file and SDK storage paths stay fixed
    // for the whole cycle.
    Controller(const webshell::AppHandle& app, std::uint64_t generation)
        : app_(app),
          shell_(app.state<Shell>()),
          record_(shell_.sharing_record),
          clock_(*record_.clock),
          system_(shell_system(app)),
          services_(services_of(app)),
          generation_(generation),
          owner_path_(owner_file_path(system_.folders())),
          storage_(sdk_storage_dir(system_.folders())) {}

    // The generation has ended. A client still in the slot was not taken by a stop: this cycle was replaced by
    // a newer start, so it shuts its client down itself, before it gives up the owner lock that the next
    // cycle waits for.
    ~Controller() {
        // Takes the client from the record under client_lock only if the record still holds this
        // cycle's client. A client that a stop already took, or that a newer cycle stored, is left
        // alone.
        std::shared_ptr<SharingClient> left;
        if (client_) {
            std::lock_guard lock(record_.client_lock);
            if (record_.client == client_) left = std::exchange(record_.client, nullptr);
        }
        if (left) left->shutdown_session();
        left.reset();
        client_.reset();
        if (lock_) release_owner_mutex(std::move(*lock_));
    }

    // Each stage returns false once the generation ends. The service is then brought up and
    // watched in turns: watch returns true after three failed status calls, which leads to a fresh
    // bring-up.
    void run() {
        if (!current()) return;
        if (!hold_back()) return;
        if (!elect()) return;
        if (!take_over()) return;
        if (!create_client()) return;
        while (bring_up_service() && watch()) {
        }
    }

private:
    bool current() const { return record_.generation.load() == generation_; }
    void log(std::string_view message) const { app_log(app_, message); }
    bool set_state(std::string_view state, const std::optional<std::string>& detail = std::nullopt) {
        return set_sharing_state_for(record_, generation_, state, detail);
    }
    bool wait(std::chrono::milliseconds duration) { return wait_or_stop(record_, generation_, duration); }
    // One jittered retry wait, after which the wake flag is cleared and the base doubled, even
    // when a system event cut the wait short.
    bool retry_wait(std::chrono::seconds& base) {
        const bool go_on = wait(jittered(whole_seconds(base), clock_));
        record_.wake.store(false);
        base = next_retry_wait(base);
        return go_on;
    }

    // The crash hold-back, taken by the first controller that sees it.
    bool hold_back() {
        std::lock_guard lock(record_.hold_back_lock);
        // Taking the value leaves nullopt, so a later controller, even of a newer generation,
        // starts at once.
        const auto held = std::exchange(record_.crash_hold_back, std::nullopt);
        if (!held) return true;
        log("sdk: held back for " + std::to_string(held->count() / 60) + " min after repeated crashes");
        if (!set_state(states::waiting, translate("shell.sdk.pausedAfterRestart"))) return false;
        const auto start = clock_.now();
        // Checks the generation and reports the state once a second for the whole hold-back.
        while (clock_.now() - start < *held) {
            if (!current()) return false;
            report_sharing_state(record_);
            clock_.sleep(1s);
        }
        return true;
    }

    // Election attempts until this application is owner; the delegate's consent meanwhile.
    bool elect() {
        const OwnerLockPaths paths = owner_lock_paths(system_.folders(), services_.owner_lock_folder);
        const UnusableLockNote note = [this](const std::filesystem::path& path, const std::string& reason) {
            if (!unusable_lock_logged.exchange(true)) {
                log("sdk: owner lock " + path.string() + " cannot be used (" + reason + ")");
            }
        };
        // Paces delegate consent attempts: the first is allowed at once, and each failure pushes
        // the next one out by a jittered, doubling wait.
        auto next_consent = clock_.now();
        std::chrono::seconds consent_wait = kFirstRetryWait;
        bool handled_by_logged = false;
        while (true) {
            report_sharing_state(record_);
            // The owner lock is tried again on each pass. While another app holds it, this app
            // shows delegated with the live owner's name, or with no name when live_owner_info
            // finds none.
            lock_ = try_become_owner(paths, clock_, note);
            if (!current()) return false;
            if (lock_) return true;
            const auto live = live_owner_info(owner_path_, system_.processes());
            if (!set_delegated_for(record_, generation_, live ? std::optional(live->app_name) : std::nullopt)) {
                return false;
            }
            if (!handled_by_logged) {
                log("sdk: sharing is handled by " + (live ? live->app_name : std::string("another Kelvra app")));
                handled_by_logged = true;
            }
            // Once the owner's device id is known, consent is recorded for that device unless a
            // value for the same device, key and consent version is already stored.
            if (live && live->device_id) {
                const std::string& device = *live->device_id;
                tag_device_id(device);
                if (clock_.now() >= next_consent && !consent_recorded_for(shell_, device)) {
                    const base::Status recorded = record_delegate_consent(device);
                    if (!current()) return false;
                    if (recorded) {
                        settings_set(shell_.settings_store, settings_keys::consent_recorded,
                                     consent_recorded_value(device));
                        log("sdk: consent recorded (for the shared device)");
                    } else {
                        log("sdk: consent not recorded: " + recorded.error());
                        next_consent = clock_.now() + jittered(whole_seconds(consent_wait), clock_);
                        consent_wait = next_retry_wait(consent_wait);
                    }
                }
            }
            if (!current()) return false;
        }
    }

    // Makes a separate client just for this call and drops it on return; a failure to create it or
    // to record is passed back as the error.
    base::Status record_delegate_consent(const std::string& device) {
        auto client = create_sdk_client(app_, shell_, *services_.sdk, storage_);
        if (!client) return base::Error{client.error()};
        const ConsentPayload payload = consent_payload(app_, shell_);
        auto answer = (*client)->record_consent(device, payload.text, payload.metadata);
        if (!answer) return base::Error{answer.error()};
        return {};
    }

    // Taking over: the previous owner's exit, the owner record and the crash watcher (once per process).
    bool take_over() {
        if (!current()) return false;
        if (!take_ownership(app_, generation_)) return false;
        if (!set_state(states::starting)) return false;
        // The exchange lets the watcher start at most once per process; a failure is only logged,
        // never retried.
        if (!owner_watcher_started.exchange(true)) {
            if (base::Status started = services_.start_owner_watcher(data_folder()); !started) {
                log("sdk: owner watcher not started: " + started.error());
            }
        }
        return true;
    }

    // The SDK client of this owner cycle, retried until it can be made. A stop of an earlier cycle may still
    // be shutting the library's service down: that ends first, so it cannot end this cycle's service.
    bool create_client() {
        while (record_.stops_under_way->load() > 0) {
            if (!current()) return false;
            report_sharing_state(record_);
            clock_.sleep(kStopCheckStep);
        }
        std::chrono::seconds wait = kFirstRetryWait;
        while (true) {
            auto created = create_sdk_client(app_, shell_, *services_.sdk, storage_);
            // The generation is checked after the call, so a client made after a stop is dropped
            // rather than stored.
            if (!current()) return false;
            if (created) {
                client_ = std::move(*created);
                break;
            }
            log("sdk: create failed: " + created.error());
            if (!set_state(states::error, translate_with("shell.sdk.startFailedDetail", {{"error", created.error()}}))) {
                return false;
            }
            if (!retry_wait(wait)) return false;
        }
        {
            // Checked again under client_lock, so the client is published only while this cycle is
            // current; the destructor takes it back under the same lock.
            std::lock_guard lock(record_.client_lock);
            if (!current()) return false;
            record_.client = client_;
        }
        log("sdk: using the " + builtin_api_key_slug().value_or("?") + " API key");
        return true;
    }

    // The service up, the identity, the own consent and the first start.
    bool bring_up_service() {
        std::chrono::seconds retry = kFirstRetryWait;
        while (true) {
            // Cleared on each try, so a system event during a retry wait cuts only that wait
            // short.
            record_.wake.store(false);
            // A service already up skips initialize; otherwise initialize is retried with a
            // jittered, doubling wait and an error state.
            if (client_->service_up()) break;
            const base::Status initialized = client_->initialize();
            if (!current()) return false;
            if (initialized) break;
            log("sdk: initialize failed: " + initialized.error());
            if (!set_state(states::error, translate("shell.sdk.startFailed"))) return false;
            if (!wait(jittered(whole_seconds(retry), clock_))) return false;
            retry = next_retry_wait(retry);
        }
        if (!current()) return false;
        const std::optional<std::string> device = identify();
        if (!current()) return false;
        if (!record_own_consent(device.value_or(""))) return false;
        if (!current()) return false;
        last_attempt_ = clock_.now();
        // The first start never stops the service beforehand; its result decides whether the next
        // attempt does.
        restart_ = try_start(app_, *client_, false);
        attempt_ = 0;
        failures_ = 0;
        return current();
    }

    // The device id and library version, published in the status and the owner record.
    std::optional<std::string> identify() {
        std::optional<std::string> device;
        if (auto id = client_->native_device_id()) device = std::move(*id);
        if (device) tag_device_id(*device);
        std::optional<std::string> version = services_.sdk->library_version();
        {
            // Both values go into the status only while the generation is current. They are then
            // written to the owner record with this process id and the current Unix time.
            std::lock_guard lock(record_.status_lock);
            if (!current()) return std::nullopt;
            record_.status.device_id = device;
            record_.status.native_version = version;
        }
        log("sdk: initialized, native " + optional_debug_text(version));
        log(std::string("sdk: domain switch ") + (services_.sdk->use_alternate_domain() ? "y" : "n"));
        // A failed write gives nullopt, just as an unknown device id would.
        if (!write_owner_record_for(record_, generation_, owner_path_,
                                    OwnerInfo{shell_.slug, shell_.display_name, system_.processes().self_pid(), device,
                                              system_.clock().unix_now_secs()})) {
            return std::nullopt;
        }
        return device;
    }

    // This application's consent for the device, recorded once per device, consent version and key.
    bool record_own_consent(const std::string& device) {
        std::chrono::seconds wait = kFirstRetryWait;
        // Loops until the stored consent value matches this device, key and consent version. A
        // successful record stores that value, which ends the loop through the condition.
        while (!consent_recorded_for(shell_, device)) {
            const ConsentPayload payload = consent_payload(app_, shell_);
            // With no running service, the attempt counts as failed with this message and is
            // retried after the wait.
            base::Status recorded = base::Error{"call initialize() first"};
            if (client_->is_service_running()) {
                auto id = client_->native_device_id();
                if (!id) {
                    recorded = base::Error{id.error()};
                } else if (auto answer = client_->record_consent(*id, payload.text, payload.metadata); !answer) {
                    recorded = base::Error{answer.error()};
                } else {
                    recorded = {};
                }
            }
            if (!current()) return false;
            if (recorded) {
                settings_set(shell_.settings_store, settings_keys::consent_recorded, consent_recorded_value(device));
                log("sdk: consent recorded");
                continue;
            }
            log("sdk: consent not recorded: " + recorded.error());
            if (!set_state(states::error, translate("shell.sdk.consentFailed"))) return false;
            if (!retry_wait(wait)) return false;
        }
        return true;
    }

    // The 30 s watch. False when the generation ended; true to bring the service up again.
    bool watch() {
        while (true) {
            auto answer = client_->service_status();
            if (!current()) return false;
            if (answer) {
                // An empty state is logged as off, so the first status gives a line such as off ->
                // sharing.
                std::string old_state = current_sharing_state(record_);
                if (old_state.empty()) old_state = states::off;
                const std::int64_t code = status_code_of(*answer);
                const std::optional<std::string> error = status_error_of(*answer);
                record_.set_status_code(code);
                // Code 1 means sharing. Any other code, including -1 for a missing or unusable
                // field, means waiting, with the service's error as detail.
                const bool set = code == 1 ? set_state(states::sharing) : set_state(states::waiting, error);
                if (!set) return false;
                const std::string new_state = code == 1 ? std::string(states::sharing) : std::string(states::waiting);
                if (new_state != old_state) {
                    std::string line = "sdk: ";
                    line.append(old_state).append(" -> ").append(new_state).append(" ").append(error.value_or(""));
                    log(line);
                }
                failures_ = 0;
            } else {
                log("sdk: status failed (" + std::to_string(failures_ + 1) + "): " + answer.error());
                // failures_ counts consecutive failed status calls. The third in a row, logged as
                // (3), sets the state to starting and returns true, so run brings the service up
                // again and bring_up_service resets the count. Any answered call also resets it.
                if (failures_ == 2) {
                    log("sdk: local service stopped answering, starting it again");
                    return set_state(states::starting);
                }
                ++failures_;
            }
            if (current_sharing_state(record_) != states::sharing) {
                // The step is kBackoffMinutes at attempt_, held at index 5 from the sixth attempt
                // on, turned into seconds and jittered to between 80 and 120 percent.
                const auto delay = jittered(kBackoffMinutes[std::min<std::size_t>(attempt_, 5)] * 60, clock_);
                const bool woken = record_.wake.exchange(false);
                // A system-event wake starts an attempt at once; otherwise an attempt is made only
                // after the delay has passed since the last one.
                const char* reason = woken ? "system event" : clock_.now() - last_attempt_ >= delay ? "backoff" : nullptr;
                if (reason != nullptr) {
                    log("sdk: not sharing, start attempt " + std::to_string(attempt_ + 1) + " (" + reason + ")");
                    if (!current()) return false;
                    restart_ = try_start(app_, *client_, restart_);
                    last_attempt_ = clock_.now();
                    ++attempt_;
                }
            } else {
                // Adds one 30 s cadence for each pass seen sharing, clears any pending wake and
                // resets the backoff.
                record_.sharing_seconds.fetch_add(30);
                record_.wake.store(false);
                attempt_ = 0;
            }
            if (!wait(kWatchCadence)) return false;
        }
    }

    const webshell::AppHandle& app_;
    Shell& shell_;
    Sharing& record_;
    SharingClock& clock_;
    platform::System& system_;
    const SharingServices services_;
    const std::uint64_t generation_;
    const std::filesystem::path owner_path_;
    const std::filesystem::path storage_;
    std::optional<OwnerLock> lock_;
    std::shared_ptr<SharingClient> client_;
    std::chrono::steady_clock::time_point last_attempt_{};
    // Whether the next start stops the service first, taken from the last try_start result.
    bool restart_ = false;
    // Start attempts since sharing was last seen; it indexes the backoff table.
    std::size_t attempt_ = 0;
    unsigned failures_ = 0;
};

}  // namespace

void run_sharing_controller(const webshell::AppHandle& app, std::uint64_t generation) {
    Controller(app, generation).run();
}

// Sleeps in 500 ms steps, reporting the state each step. Returns false as soon as the generation
// changes and true at once when the wake flag is set. Returns true after duration has passed if
// still current. The wake flag is left set for the caller.
bool wait_or_stop(Sharing& record, std::uint64_t generation, std::chrono::milliseconds duration) {
    SharingClock& clock = *record.clock;
    const auto start = clock.now();
    while (true) {
        if (clock.now() - start >= duration) return record.generation.load() == generation;
        report_sharing_state(record);
        if (record.generation.load() != generation) return false;
        if (record.wake.load()) return true;
        clock.sleep(500ms);
    }
}

// Scales seconds to 80 to 120 percent using the sub-second part of since_epoch. For 30 s and
// 123456789 ns, 123456789 % 41 = 8, so the factor is 88 and the result 26400 ms. A negative time
// always gives 80 percent.
std::chrono::milliseconds jittered(std::uint64_t seconds, std::chrono::nanoseconds since_epoch) {
    std::uint64_t factor = 80;
    if (since_epoch.count() >= 0) factor += static_cast<std::uint64_t>(since_epoch.count() % 1'000'000'000) % 41;
    return std::chrono::milliseconds(seconds * factor * 10);
}

std::chrono::milliseconds jittered(std::uint64_t seconds, SharingClock& clock) {
    return jittered(seconds, clock.since_epoch());
}

// A restart stops the service first and only logs a failed stop. The result is true only when the
// start succeeded and reported new=false, which makes the next attempt stop the service before
// starting it; a failed start returns false.
bool try_start(const webshell::AppHandle& app, SharingClient& client, bool restart) {
    if (restart) {
        if (auto stopped = client.stop_service(); !stopped) {
            app_log(app, "sdk: stop before restart failed: " + stopped.error());
        }
    }
    auto started = client.start_service();
    if (!started) {
        app_log(app, "sdk: start failed: " + started.error());
        return false;
    }
    app_log(app, std::string("sdk: start (new=") + (*started ? "true" : "false") + ")");
    return !*started;
}

ConsentPayload consent_payload(const webshell::AppHandle& app, const Shell& shell) {
    const std::optional<ConsentRecord> record = consent_record(shell.consent_store);
    ConsentPayload payload;
    // The text comes from the consent record, then the stored consent_text setting, then a
    // built-in sentence naming the app; a blank text at any step is skipped.
    if (record && record->text && !detail::is_blank(*record->text)) {
        payload.text = *record->text;
    } else if (auto text = settings_get_string(shell.settings_store, settings_keys::consent_text);
               text && !detail::is_blank(*text)) {
        payload.text = std::move(*text);
    } else {
        const std::string& app_name = shell.display_name;
        payload.text = app_name + " is free. In return, while it runs it shares a small part of your unused internet "
                                  "connection with Kelvra. It never reads your files, passwords or what you do online. "
                                  "Uninstall " +
                       app_name + " to stop sharing.";
    }
    // The locale follows the same order, record then setting, with en as the default.
    std::string locale = "en";
    if (record && record->locale) {
        locale = *record->locale;
    } else if (auto stored = settings_get_string(shell.settings_store, settings_keys::consent_locale)) {
        locale = std::move(*stored);
    }
    payload.metadata = nlohmann::json{{"app", shell.slug},
                                      {"appVersion", app.config().version},
                                      {"consentVersion", CONSENT_VERSION},
                                      {"locale", locale}};
    return payload;
}

std::string api_key_fingerprint(std::string_view api_key) {
    // Hashes the key by xor-then-multiply over its bytes and keeps the top 32 bits as eight
    // lowercase hex digits. The stored consent value can then tell keys apart without holding the
    // key itself.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : api_key) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hash >> 32));
    return text;
}

nlohmann::json consent_recorded_value(std::string_view device_id) {
    return nlohmann::json{{"deviceId", device_id},
                          {"key", api_key_fingerprint(builtin_api_key().value_or(""))},
                          {"version", CONSENT_VERSION}};
}

bool consent_recorded_for(const Shell& shell, std::string_view device_id) {
    const auto stored = settings_get(shell.settings_store, settings_keys::consent_recorded);
    // A change of device id, API key or consent version makes the stored value differ, so consent
    // is recorded again.
    return stored && *stored == consent_recorded_value(device_id);
}

void tag_device_id(std::string_view device_id) {
    // Does nothing while analytics are off or when this id was already sent, so each new id is
    // sent once.
    if (!analytics_is_on()) return;
    if (analytics_device_id_sent() == device_id) return;
    set_super_property("kelvra_device_id", device_id);
    track_event("$set", nlohmann::json{{"$set", {{"kelvra_device_id", device_id}}}});
    store_analytics_device_id_sent(device_id);
}

std::filesystem::path sdk_storage_dir(const platform::Folders& folders) { return shared_data_folder(folders) / "sdk"; }

void on_system_event(const webshell::AppHandle& app, SystemEvent kind) {
    Shell* shell = app.try_state<Shell>();
    if (shell == nullptr) return;
    const std::string state = current_sharing_state(shell->sharing_record);
    // Skipped when no state is set or the state is off, delegated or sharing. In any other state
    // the flag cuts the controller's current wait short.
    if (state.empty() || state == states::off || state == states::delegated || state == states::sharing) return;
    shell->sharing_record.wake.store(true);
    app_log(app, "sdk: " + std::string(system_event_name(kind)) + ", retrying now");
}

}  // namespace kelvra
