// The info snapshot: everything the page asks the native side for in one flat object (identity, consent,
// start at login, sharing, legal links, languages), and the language command that answers with a fresh one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace webshell {
class AppHandle;
}

namespace kelvra {

struct InfoConsent {
    std::uint32_t version = 0;
    std::uint64_t accepted_at = 0;  // Unix seconds
};

// The sharing status as the page shows it.
struct InfoSharing {
    bool integrated = false;  // the build carries a sharing API key
    std::string state = "off";
    std::optional<std::string> detail;
    std::optional<std::string> owner;
    std::optional<std::string> device_id;
    std::optional<std::string> native_version;
    bool running = false;
};

// Members in their serialised order.
struct InfoSnapshot {
    std::string app_id;
    std::string app_name;
    std::string version;
    std::uint32_t consent_version = 0;
    std::optional<InfoConsent> consent;
    bool autostart = false;
    std::string autostart_state;
    InfoSharing sdk;
    std::string terms_url;
    std::string privacy_url;
    std::string locale;
    std::string language_setting;  // "" = follow the system
    std::string system_locale;
    std::vector<std::string> system_languages;
    bool rtl = false;
    std::vector<std::string> locales;
};

// Reads settings, consent, start at login and sharing anew on every call.
InfoSnapshot info_snapshot(const webshell::AppHandle& app);

// The address of a legal page ("/terms/", "/privacy/") of a product site in a language. A build without a web
// site for the product (site empty) has no page to open: the address is empty, and the page shows no link.
std::string legal_page_url(std::string_view site, std::string_view language, std::string_view page);

// The snapshot as a JSON object with the members in their declared order.
nlohmann::ordered_json info_json(const InfoSnapshot& snapshot);
// Compact JSON text of info_json, as the page receives it; bytes that are not valid UTF-8 become U+FFFD, so
// serialising never fails.
std::string serialize_info(const InfoSnapshot& snapshot);

// The language command: `lang` is a language tag or blank (follow the system). Stores the choice, loads the
// language, relabels the tray, tells the application and the page, and answers with a fresh snapshot.
// Fails with "unsupported language" and changes nothing when the tag names no supported language.
base::Result<InfoSnapshot> set_language(const webshell::AppHandle& app, std::string_view lang);

}  // namespace kelvra
