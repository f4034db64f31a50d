#include "kelvra/paths.hpp"

#include "utf8.hpp"

#include "platform/folders.hpp"

#include <atomic>
#include <fstream>
#include <vector>

namespace kelvra {

namespace fs = std::filesystem;

namespace {

struct Published {
    fs::path folder;
    std::string version;
};

// Set once and never freed: readers may run until the very end of the process.
std::atomic<const Published*> g_published{nullptr};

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
    const fs::path temp = folders.temp();
    return {temp, "no writable data folder; using " + detail::utf8_lossy(temp.native())};
}

void publish_data_folder(fs::path folder, std::string version) {
    auto* fresh = new Published{std::move(folder), std::move(version)};
    const Published* expected = nullptr;
    if (!g_published.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

fs::path data_folder() {
    if (const Published* p = g_published.load(std::memory_order_acquire)) return p->folder;
    return platform::make_linux_folders()->temp() / "Kelvra";
}

std::string published_version() {
    if (const Published* p = g_published.load(std::memory_order_acquire)) return p->version;
    return "?";
}

fs::path shared_data_folder(const platform::Folders& folders) {
    if (auto local = folders.local_app_data_env()) return *local / "Kelvra";
    return folders.temp() / "Kelvra";
}

}  // namespace kelvra
