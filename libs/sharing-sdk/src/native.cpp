#include "kelvra/sdk/native.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/module_name.hpp"
#include "native_library.hpp"
#include "text.hpp"

namespace kelvra::sdk {
namespace {

std::atomic<const NativeLibrary*> loaded{nullptr};

std::string dl_error_text() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

std::vector<std::uint64_t> version_parts(std::string_view text) {
    text = trim(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::vector<std::uint64_t> parts;
    for (std::size_t pos = 0;;) {
        const std::size_t end = std::min(text.find('.', pos), text.size());
        std::string_view part = text.substr(pos, end - pos);
        if (!part.empty() && part.front() == '+') part.remove_prefix(1);
        std::uint64_t value = 0;
        const auto [stop, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error != std::errc() || stop != part.data() + part.size() || part.empty()) value = 0;
        parts.push_back(value);
        if (end >= text.size()) break;
        pos = end + 1;
    }
    return parts;
}

// Loads the module under the name `opened` and keeps it as the process's library unless one is kept already.
base::Result<const NativeLibrary*> load_module(const std::filesystem::path& path, const std::string& opened,
                                               std::optional<LibraryDigest> digest) {
    void* module = dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return base::Error{"couldn't load " + path.string() + ": " + dl_error_text()};
    auto record = std::make_unique<NativeLibrary>();
    record->path = path;
    record->digest = digest;
    record->module = module;
    const auto required = [&](const char* name) -> base::Result<void*> {
        dlerror();
        void* symbol = dlsym(module, name);
        if (symbol == nullptr) return base::Error{std::string("missing symbol ") + name + ": " + dl_error_text()};
        return symbol;
    };
    for (const auto& [name, slot] : {std::pair<const char*, void**>{"StartGoServer_C", reinterpret_cast<void**>(&record->StartGoServer_C)},
                                     {"StopGoServer_C", reinterpret_cast<void**>(&record->StopGoServer_C)},
                                     {"GetVersion_C", reinterpret_cast<void**>(&record->GetVersion_C)},
                                     {"FreeCString_C", reinterpret_cast<void**>(&record->FreeCString_C)}}) {
        auto symbol = required(name);
        if (!symbol.ok()) {
            dlclose(module);
            return base::Error{symbol.error()};
        }
        *slot = *symbol;
    }
    record->GetDeviceId_C = reinterpret_cast<NativeLibrary::TextFn>(dlsym(module, "GetDeviceId_C"));
    record->SetStorageDir_C = reinterpret_cast<void (*)(const char*)>(dlsym(module, "SetStorageDir_C"));
    record->SetLogFile_C = reinterpret_cast<void (*)(const char*)>(dlsym(module, "SetLogFile_C"));

    const NativeLibrary* expected = nullptr;
    if (!loaded.compare_exchange_strong(expected, record.get(), std::memory_order_acq_rel)) {
        dlclose(module);
        return expected;
    }
    // Kept for good, so its frames may carry the file's name rather than the one it was loaded under.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(record->GetVersion_C), &info) != 0) {
        base::set_module_name(info.dli_fbase, path.filename().string());
    }
    return record.release();
}

// A copy of the descriptor under a number that no earlier load of this process used (-1 and errno when there
// is none). The loader hands back an object it holds already under the same name instead of loading the file,
// and a library refused for a missing export stays in memory when it cannot be unloaded: under a number used
// again, the next file would never be loaded. (It also hands back an object it holds from the same file, but
// the only ones left behind are refused libraries, whose missing export refuses them again.)
int fresh_descriptor(int fd) {
    static std::mutex lock;
    static int next_number = 0;
    std::lock_guard guard(lock);
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, next_number);
    if (copy >= 0) next_number = copy + 1;
    return copy;
}

}  // namespace

base::Result<const NativeLibrary*> load_native_library(const std::filesystem::path& path) {
    if (const NativeLibrary* library = loaded.load(std::memory_order_acquire)) return library;
    return load_module(path, path.string(), std::nullopt);
}

base::Result<const NativeLibrary*> load_native_library(const std::filesystem::path& path, int fd,
                                                       const LibraryDigest& digest) {
    if (const NativeLibrary* library = loaded.load(std::memory_order_acquire)) return library;
    const int copy = fresh_descriptor(fd);
    if (copy < 0) {
        const int error = errno;
        return base::Error{"couldn't load " + path.string() + ": " + std::strerror(error)};
    }
    auto result = load_module(path, "/proc/self/fd/" + std::to_string(copy), digest);
    ::close(copy);
    return result;
}

const NativeLibrary* native_library() { return loaded.load(std::memory_order_acquire); }

std::optional<std::string> take_native_string(const NativeLibrary& library, char* text) {
    if (text == nullptr) return std::nullopt;
    std::string copy = lossy_utf8(std::string_view(text));
    library.FreeCString_C(text);
    return copy;
}

std::optional<std::string> library_version() {
    const NativeLibrary* library = native_library();
    if (library == nullptr) return std::nullopt;
    return take_native_string(*library, library->GetVersion_C());
}

std::optional<std::filesystem::path> loaded_library_path() {
    const NativeLibrary* library = native_library();
    if (library == nullptr) return std::nullopt;
    return library->path;
}

int compare_versions(std::string_view a, std::string_view b) {
    const auto left = version_parts(a);
    const auto right = version_parts(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::uint64_t x = i < left.size() ? left[i] : 0;
        const std::uint64_t y = i < right.size() ? right[i] : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

LibraryFatalOutcome call_library_fatal_for_tests() {
    const NativeLibrary* library = native_library();
    if (library == nullptr) return LibraryFatalOutcome::not_loaded;
    dlerror();
    auto* fatal = reinterpret_cast<void (*)()>(dlsym(library->module, "CorvaneTestFatal_C"));
    if (fatal == nullptr) return LibraryFatalOutcome::no_entry_point;
    fatal();
    return LibraryFatalOutcome::returned;
}

}  // namespace kelvra::sdk
