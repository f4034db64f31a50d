// Test access to the GTK backend: what a page's script or the window manager would do. Every function is
// called from a thread other than the event loop's and waits for the answer.
#pragma once

#include <chrono>
#include <string>

#include "base/result.hpp"
#include "webshell/ipc.hpp"
#include "webshell/window.hpp"

namespace webshell::detail::testing {

// Waits until the window's page has finished loading (an error when the window holds no page).
base::Status wait_page_loaded(const Window& window, std::chrono::milliseconds timeout);
// Runs `body` as the body of an async function in the window's page, with `args` bound to the JSON value given;
// answers the JSON of what it returns, or the text of what it throws.
base::Result<Json> run_page_script(const Window& window, const std::string& body, const Json& args,
                                   std::chrono::milliseconds timeout);
// Navigates the window's view to another address, as a link in the page would.
base::Status load_uri(const Window& window, const std::string& uri);
// Asks the window manager to minimise the window.
base::Status iconify(const Window& window);
// Whether the window holds its web view and page now (a window hidden for its release delay gives them up).
base::Result<bool> holds_page(const Window& window);
// Closes the window as its close button does; answers whether it is gone.
base::Result<bool> request_close(const Window& window);

}  // namespace webshell::detail::testing
