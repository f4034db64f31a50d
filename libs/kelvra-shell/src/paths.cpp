/*
 * Picks and publishes the per-user data folder and the program version as process-wide values.
 * choose_data_folder tests candidate folders by writing to them, and the publish functions store
 * the first value given. data_folder and published_version read those values, falling back to a
 * temp subfolder or "?" before anything is published.
 */
#include "kelvra/paths.hpp"

#include "utf8.hpp"

#include "platform/folders.hpp"

#include <atomic>
#include <fstream>
#include <vector>

namespace kelvra {

namespace fs = std::filesystem;

namespace {

// Each set once and never freed: readers may run until the very end of the process.
std::atomic<const fs::path*> g_folder{nullptr};
std::atomic<const std::string*> g_version{nullptr};

// The first caller's value wins: when the compare-exchange finds the cell already set, the later
// caller's copy is deleted and the stored one stays.
template <class T>
void set_once(std::atomic<const T*>& cell, T value) {
    auto* fresh = new T(std::move(value));
    const T* expected = nullptr;
    if (!cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

// A folder counts as usable only if it can be created and a small probe file written and flushed
// in it; the probe is then removed, ignoring any error.
bool usable(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    bool written = false;
    const fs::path probe = folder / ".write-test";
    if (!ec) {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        out << "ok";
        out.close();
        written = out.good();
    }
    fs::remove(probe, ec);
    return written;
}

}  // namespace

DataFolderChoice choose_data_folder(const platform::Folders& folders, std::string_view identifier) {
    std::vector<fs::path> candidates;
    if (auto roaming = folders.roaming_app_data()) candidates.push_back(*roaming / identifier);
    if (auto local = folders.local_app_data()) candidates.push_back(*local / identifier);
    candidates.push_back(folders.temp() / identifier);

    // Collects the failed candidates, comma-separated. If roaming fails and local works, the note
    // reads data folder fallback <local> (unusable: <roaming>); a first-choice success carries no
    // note.
    std::string unusable;
    for (const fs::path& candidate : candidates) {
        if (usable(candidate)) {
            if (unusable.empty()) return {candidate, std::nullopt};
            return {candidate, "data folder fallback " + detail::utf8_lossy(candidate.native()) + " (unusable: " +
                                   unusable + ")"};
        }
        if (!unusable.empty()) unusable += ", ";
        unusable += detail::utf8_lossy(candidate.native());
    }
    // When even the temp candidate fails, the plain temp folder is returned anyway, with a note
    // saying so.
    const fs::path temp = folders.temp();
    return {temp, "no writable data folder; using " + detail::utf8_lossy(temp.native())};
}

void publish_data_folder(fs::path folder) { set_once(g_folder, std::move(folder)); }

void publish_version(std::string version) { set_once(g_version, std::move(version)); }

void publish_data_folder(fs::path folder, std::string version) {
    publish_data_folder(std::move(folder));
    publish_version(std::move(version));
}

fs::path data_folder() {
    if (const fs::path* folder = g_folder.load(std::memory_order_acquire)) return *folder;
    return platform::make_linux_folders()->temp() / "Kelvra";
}

std::string published_version() {
    if (const std::string* version = g_version.load(std::memory_order_acquire)) return *version;
    return "?";
}

fs::path shared_data_folder(const platform::Folders& folders) {
    if (auto local = folders.local_app_data_env()) return *local / "Kelvra";
    return folders.temp() / "Kelvra";
}

}  // namespace kelvra
