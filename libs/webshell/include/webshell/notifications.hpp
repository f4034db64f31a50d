// Desktop notifications through the session's notification service (org.freedesktop.Notifications).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace webshell {

struct Notification {
    std::string title = {};
    std::string body = {};
    std::string icon = {};  // icon name or absolute file path; empty: the notifier's icon
};

struct NotifierOptions {
    std::string app_name = {};                // shown by the service as the sender
    std::string icon = {};                    // default icon name or absolute file path; may be empty
    // The application's desktop entry, without ".desktop" (the "desktop-entry" hint, which servers use to
    // find its name, icon and settings); empty for none.
    std::string desktop_entry = {};
    std::chrono::milliseconds timeout{5000};  // longest wait for the service's answer
};

// Sends notifications; copyable and usable from any thread.
class Notifier {
public:
    explicit Notifier(NotifierOptions options = {});

    // Shows one notification and returns the id the service gave it. Waits for the service's answer, at most
    // the configured timeout, so call it from a worker thread rather than the event loop. No session bus, no
    // service, a refusal or no answer in time are errors, never a crash or a hang. Texts that are not valid
    // UTF-8 are repaired (invalid bytes become U+FFFD). Expiry, sound and urgency are the service's defaults.
    base::Result<std::uint32_t> show(const Notification& notification) const;

    const NotifierOptions& options() const noexcept { return options_; }

private:
    NotifierOptions options_;
};

}  // namespace webshell
