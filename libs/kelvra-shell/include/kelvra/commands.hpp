// The shell's IPC commands, reached by the page as "plugin:kelvra|<command>", and the rules they apply to
// what the page sends.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "webshell/ipc.hpp"

namespace kelvra {

// The command handler of the shell service: takes the sixteen shell commands (names compared exactly) and
// leaves every other name unhandled. "track", "get_setting" and "web_analytics" answer at once on the calling
// thread; the others run on the async runtime. Missing or mistyped arguments fail the call before it acts.
webshell::CommandHandler shell_command_handler();

// The shell's permission set: the sixteen commands a window of the application may be allowed to call, in the
// order of the shell's permission manifest. The application's access list grants them to its main window.
std::span<const std::string_view> shell_permissions();

// An analytics event name from the page: 2 to 48 bytes of lower-case ASCII letters, digits and "_",
// beginning with a letter.
bool is_valid_event_name(std::string_view name);

// The properties that a page event may carry: of an object's first 20 entries (in key order), those whose key
// has at most 40 bytes and does not begin with "$", with null, bool and number values as they are and texts
// cut to 48 characters; arrays and objects are dropped. Anything but an object gives an empty object.
nlohmann::json page_event_properties(const nlohmann::json& props);

// What analytics learns of a setting's value without its text: null, bool and number as they are; a text as
// {"text_set": not blank}; an array as {"count": n}; an object as {"keys": n}.
nlohmann::json setting_value_summary(const nlohmann::json& value);

}  // namespace kelvra
