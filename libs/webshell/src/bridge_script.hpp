// The page API (window.__WEBSHELL__) that the GTK backend injects into every page.
#pragma once

namespace webshell::detail {

// The name of the script message handler the page API posts its calls to.
inline constexpr const char* kMessageHandler = "webshell";

const char* bridge_script();

}  // namespace webshell::detail
