// Update inputs from outside: a manifest's text, update-state.json, key ids inside signature texts and
// version texts. None may crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelvra/update/semver.hpp"
#include "kelvra/update/update_check.hpp"
#include "kelvra/update/update_state.hpp"
#include "webshell/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)webshell::parse_update_manifest("https://fuzz.test/latest.json", text);
    if (auto state = kelvra::parse_update_state(text)) (void)kelvra::update_state_text(*state);
    (void)kelvra::minisign_key_id(text);
    if (auto version = kelvra::parse_semver(text)) (void)kelvra::compare_semver(*version, *version);
    return 0;
}
