/*
 * Answers the web page's named commands for the shell. Each command body reads its arguments from
 * the invocation, checks them, calls the consent, settings, autostart, analytics, window or
 * process code, and returns a JSON answer or an error. dispatch looks the name up in one fixed
 * table. It then either answers on the delivering thread or moves the invocation into a task on
 * the app's runtime and answers there. A command with nothing to report answers null. The helpers
 * at the end cut page-supplied event properties and setting values down before they reach
 * analytics.
 */
#include "kelvra/commands.hpp"

#include "kelvra/analytics.hpp"
#include "kelvra/autostart.hpp"
#include "kelvra/consent.hpp"
#include "kelvra/consent_commands.hpp"
#include "kelvra/i18n.hpp"
#include "kelvra/info.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/shell.hpp"
#include "kelvra/window.hpp"
#include "platform/system.hpp"
#include "webshell/app.hpp"
#include "webshell/opener.hpp"
#include "white_space.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kelvra {

namespace {

using webshell::AppHandle;
using webshell::Invoke;
using webshell::Json;
using webshell::OrderedJson;
// Command answers keep their members in the order they were written: the snapshot's declared order, and
// ascending key order for values taken from maps.
using Answer = webshell::OrderedAnswer;

// Limits for page_event_properties: at most 20 properties are looked at, keys may be up to 40
// bytes, and string values are cut to 48 characters.
constexpr std::size_t kMaxEventProperties = 20;
constexpr std::size_t kMaxPropertyKeyBytes = 40;
constexpr std::size_t kMaxPropertyTextChars = 48;

// The first `max_chars` characters (Unicode scalar values) of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t max_chars) {
    // Counts lead bytes only, since a byte of the form 10xxxxxx continues a character. When the
    // lead byte of character number max_chars+1 appears, the text ends just before it. Example:
    // "héllo" with max_chars 2 counts h and é, stops at the first l and returns "hé", which is 3
    // bytes.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80 && chars++ == max_chars) return text.substr(0, i);
    }
    return text;
}

// The snapshot as a command answer, members in their declared order.
Answer info_answer(const InfoSnapshot& info) { return info_json(info); }

// The answer (JSON null) for commands that only act.
Answer done() { return OrderedJson(nullptr); }

// --- the commands -------------------------------------------------------------------------------------------

Answer cmd_info(const AppHandle& app, const Invoke&) { return info_answer(info_snapshot(app)); }

// Tracks the quit before asking the app to exit, then still answers null.
Answer cmd_quit(const AppHandle& app, const Invoke&) {
    track_event("app_quit", {{"source", "settings"}});
    app.exit(0);
    return done();
}

Answer cmd_ready(const AppHandle& app, const Invoke&) {
    show_if_requested(app);
    return done();
}

// Each argument is checked in turn and its error returned unchanged. A missing or null props gives
// an empty property object. The event name must pass is_valid_event_name, and "consent_shown" also
// marks the consent screen as shown before the event is tracked.
Answer cmd_track(const AppHandle&, const Invoke& call) {
    auto event = call.arg<std::string>("event");
    if (!event) return base::Error{event.error()};
    auto props = call.arg<std::optional<Json>>("props");
    if (!props) return base::Error{props.error()};
    if (!is_valid_event_name(*event)) return base::Error{"bad event name"};
    if (*event == "consent_shown") mark_consent_shown();
    track_event(*event, page_event_properties(props->value_or(Json(nullptr))));
    return done();
}

Answer cmd_decline(const AppHandle& app, const Invoke&) {
    decline(app);
    return done();
}

Answer cmd_open_url(const AppHandle&, const Invoke& call) {
    auto url = call.arg<std::string>("url");
    if (!url) return base::Error{url.error()};
    if (!url->starts_with("https://")) return base::Error{"only https links"};
    if (auto opened = webshell::open_url(*url); !opened) return base::Error{opened.error()};
    return done();
}

// Runs the "uninstall" program found beside the running executable as a detached process, then
// exits the app. A status error and a missing file both give the translated no-uninstaller error.
// If the spawn fails, the app keeps running and the error is returned.
Answer cmd_uninstall(const AppHandle& app, const Invoke&) {
    platform::Processes& processes = shell_system(app).processes();
    auto exe = processes.self_exe();
    if (!exe) return base::Error{exe.error()};
    const std::filesystem::path folder = exe->parent_path();
    if (folder.empty()) return base::Error{"no install folder"};
    const std::filesystem::path uninstaller = folder / "uninstall";
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::status(uninstaller, error)) || error) {
        return base::Error{translate("shell.error.noUninstaller")};
    }
    if (auto started = processes.spawn_detached({uninstaller.string()}); !started) {
        return base::Error{started.error()};
    }
    app.exit(0);
    return done();
}

Answer cmd_get_setting(const AppHandle& app, const Invoke& call) {
    auto key = call.arg<std::string>("key");
    if (!key) return base::Error{key.error()};
    // A setting that isn't stored answers null.
    return OrderedJson(settings_get(app.state<Shell>().settings_store, *key).value_or(Json(nullptr)));
}

Answer cmd_set_setting(const AppHandle& app, const Invoke& call) {
    auto key = call.arg<std::string>("key");
    if (!key) return base::Error{key.error()};
    auto value = call.arg<Json>("value");
    if (!value) return base::Error{value.error()};
    if (is_reserved_setting_key(*key)) return base::Error{"reserved key"};
    if (setting_value_too_deep(*value)) return base::Error{setting_value_too_deep_text()};
    settings_set(app.state<Shell>().settings_store, *key, *value);
    track_event("settings_changed", {{"key", *key}, {"value", setting_value_summary(*value)}});
    (void)app.emit("kelvra://setting", Json{{"key", *key}, {"value", *value}});
    return done();
}

Answer cmd_hide_window(const AppHandle& app, const Invoke&) {
    hide_to_tray(app);
    return done();
}

// Answers the info snapshot that set_language returns, or its error.
Answer cmd_set_language(const AppHandle& app, const Invoke& call) {
    auto lang = call.arg<std::string>("lang");
    if (!lang) return base::Error{lang.error()};
    auto info = set_language(app, *lang);
    if (!info) return base::Error{info.error()};
    return info_answer(*info);
}

// Answers the boolean that apply_autostart returns, not the requested value.
Answer cmd_set_autostart(const AppHandle& app, const Invoke& call) {
    auto enabled = call.arg<bool>("enabled");
    if (!enabled) return base::Error{enabled.error()};
    auto on = apply_autostart(app, *enabled, "settings");
    if (!on) return base::Error{on.error()};
    return OrderedJson(*on);
}

// Without valid consent the page gets null and no analytics configuration; with consent, a missing
// configuration also answers null.
Answer cmd_web_analytics(const AppHandle& app, const Invoke&) {
    if (!consent_is_valid(app)) return done();
    return OrderedJson(web_analytics_config().value_or(Json(nullptr)));
}

Answer cmd_revoke_consent(const AppHandle& app, const Invoke&) {
    revoke_consent(app);
    return done();
}

// autostart is required. consentText and locale may be absent or null and are passed on as empty
// optionals.
Answer cmd_accept_consent(const AppHandle& app, const Invoke& call) {
    auto autostart = call.arg<bool>("autostart");
    if (!autostart) return base::Error{autostart.error()};
    auto text = call.arg<std::optional<std::string>>("consentText");
    if (!text) return base::Error{text.error()};
    auto locale = call.arg<std::optional<std::string>>("locale");
    if (!locale) return base::Error{locale.error()};
    return info_answer(accept_consent(app, *autostart, *text, *locale));
}

// The settings page for installed applications of the desktops that have one.
struct AppSettingsPage {
    std::string_view program;
    std::string_view argument;
};
// One entry, tried by cmd_open_installed_apps in array order.
constexpr std::array<AppSettingsPage, 1> kAppSettingsPages = {{{"gnome-control-center", "applications"}}};

// The executable file of that name in a folder of PATH, searched in order.
std::optional<std::filesystem::path> find_program(std::string_view name) {
    // An unset PATH finds nothing. Entries are split at ':' and empty entries are skipped rather
    // than standing for the current folder. The first candidate that is a regular file and
    // executable for this process wins; an error from the file check counts as not found.
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest = path;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (dir.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Starts the first settings program found on PATH with its argument, detached. If that spawn
// fails, its error is returned without trying a later entry. When no program is found, the command
// fails.
Answer cmd_open_installed_apps(const AppHandle& app, const Invoke&) {
    for (const AppSettingsPage& page : kAppSettingsPages) {
        const auto program = find_program(page.program);
        if (!program) continue;
        auto started = shell_system(app).processes().spawn_detached({program->string(), std::string(page.argument)});
        if (!started) return base::Error{started.error()};
        return done();
    }
    return base::Error{"this desktop has no settings page for installed applications"};
}

// --- dispatch -----------------------------------------------------------------------------------------------

using CommandBody = Answer (*)(const AppHandle&, const Invoke&);

// One table row: the command name, its body, and the thread it is answered on.
struct Command {
    std::string_view name;
    CommandBody body;
    bool inline_on_caller;  // answers on the delivering thread instead of the async runtime
};

// shell_permissions is sized from this table. Only track, get_setting and web_analytics answer
// inline; the rest run on the runtime.
constexpr std::array<Command, 16> kCommands = {{
    {"info", cmd_info, false},
    {"quit", cmd_quit, false},
    {"ready", cmd_ready, false},
    {"track", cmd_track, true},
    {"decline", cmd_decline, false},
    {"open_url", cmd_open_url, false},
    {"uninstall", cmd_uninstall, false},
    {"get_setting", cmd_get_setting, true},
    {"set_setting", cmd_set_setting, false},
    {"hide_window", cmd_hide_window, false},
    {"set_language", cmd_set_language, false},
    {"set_autostart", cmd_set_autostart, false},
    {"web_analytics", cmd_web_analytics, true},
    {"revoke_consent", cmd_revoke_consent, false},
    {"accept_consent", cmd_accept_consent, false},
    {"open_installed_apps", cmd_open_installed_apps, false},
}};

// Linear search over the table; an unknown name gives null.
const Command* find_command(std::string_view name) {
    for (const Command& command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

// Returns false only for an unknown name, leaving the invocation untouched. For a spawned command
// the invocation is moved into the task, so call must not be used after the spawn. The task's
// handle is ignored, and true is returned at once, before the answer is sent.
bool dispatch(const AppHandle& app, Invoke& call) {
    const Command* command = find_command(call.command());
    if (command == nullptr) return false;
    if (command->inline_on_caller) {
        call.answer(command->body(app, call));
        return true;
    }
    (void)app.spawn([app, body = command->body, call = std::move(call)]() mutable { call.answer(body(app, call)); });
    return true;
}

}  // namespace

webshell::CommandHandler shell_command_handler() { return dispatch; }

// Sized from kCommands, so it has one slot per command; it holds the same 16 names as the table,
// in another order.
std::span<const std::string_view> shell_permissions() {
    static constexpr std::array<std::string_view, kCommands.size()> kPermissions = {
        "info",        "accept_consent", "revoke_consent", "decline",  "set_autostart",       "get_setting",
        "set_setting", "hide_window",    "quit",           "open_url", "ready",               "uninstall",
        "open_installed_apps", "track",  "web_analytics",  "set_language",
    };
    return kPermissions;
}

// The name must be 2 to 48 bytes, start with a lowercase ASCII letter, and hold only lowercase
// letters, digits and '_'. Example: "app_quit" passes, while "App_quit", "a" and "1st" fail.
bool is_valid_event_name(std::string_view name) {
    if (name.size() < 2 || name.size() > 48) return false;
    if (name.front() < 'a' || name.front() > 'z') return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Anything but an object gives {}. The first 20 members are counted whether or not they are kept.
// Keys over 40 bytes or starting with '$' are dropped, so the page cannot send "$set". Nulls,
// booleans and numbers pass unchanged, strings are cut to 48 characters, and arrays and objects
// are dropped.
Json page_event_properties(const Json& props) {
    Json out = Json::object();
    if (!props.is_object()) return out;
    std::size_t looked_at = 0;
    for (const auto& [key, value] : props.items()) {
        if (looked_at++ == kMaxEventProperties) break;
        if (key.size() > kMaxPropertyKeyBytes || key.starts_with('$')) continue;
        if (value.is_null() || value.is_boolean() || value.is_number()) {
            out[key] = value;
        } else if (value.is_string()) {
            out[key] = first_chars(value.get_ref<const std::string&>(), kMaxPropertyTextChars);
        }
    }
    return out;
}

// Keeps setting content out of analytics. A string becomes {"text_set": true} unless it is blank,
// an array becomes {"count": n}, and an object becomes {"keys": n}. Booleans, numbers and null
// pass as they are. Example: ["a","b"] gives {"count": 2}.
Json setting_value_summary(const Json& value) {
    if (value.is_string()) return {{"text_set", !detail::is_blank(value.get_ref<const std::string&>())}};
    if (value.is_array()) return {{"count", value.size()}};
    if (value.is_object()) return {{"keys", value.size()}};
    return value;
}

}  // namespace kelvra
