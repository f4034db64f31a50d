/*
 * Finds, loads and looks up symbols in separately built shared libraries. module_candidates lists
 * where a module may lie, load tries those places in order with dlopen, and module_symbol keeps
 * one load result per file name under a mutex, so each file name goes through load at most once
 * and every symbol is then taken from that handle with dlsym.
 */
#include "modules.hpp"

#include "base/no_destroy.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace webshell::detail {

namespace {

// Order matters, since load takes the first that opens: beside the executable, then its parent's
// lib/dayglass, then the build path. If /proc/self/exe cannot be read, only the build path is
// tried.
std::vector<std::filesystem::path> module_candidates(const std::string& file, const std::string& built) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        out.push_back(exe.parent_path() / file);
        out.push_back(exe.parent_path().parent_path() / "lib" / "dayglass" / file);
    }
    out.emplace_back(built);
    return out;
}

base::Result<void*> load(const std::string& file, const std::string& built) {
    std::string errors;
    for (const auto& path : module_candidates(file, built)) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
        const char* error = dlerror();
        errors += std::string(errors.empty() ? "" : "; ") + (error != nullptr ? error : path.string());
    }
    return base::Error{errors.empty() ? file + " not found" : errors};
}

}  // namespace

base::Result<void*> module_symbol(const std::string& file, const std::string& built, const char* name) {
    // Never destroyed: an exit() on another thread runs the static destructors while the event loop's thread
    // may still be here, creating its first window.
    static std::mutex mutex;
    static base::NoDestroy<std::map<std::string, base::Result<void*>>> loaded;
    std::lock_guard lock(mutex);
    auto it = loaded->find(file);
    // A failed load is stored too, so later calls for the same file return the same error without
    // searching again.
    if (it == loaded->end()) it = loaded->emplace(file, load(file, built)).first;
    if (!it->second) return base::Error{it->second.error()};
    if (void* symbol = dlsym(*it->second, name)) return symbol;
    return base::Error{file + " has no " + name};
}

}  // namespace webshell::detail
