// Module names for stack frames: a frame names the file its module was loaded under, and a library loaded
// under a name that says nothing of the file (a descriptor's "/proc/self/fd/<n>") gives the file name to show
// for it here, by the base address that dladdr reports for its code. Every library registers through this one
// place; the names are written once and never removed, so readers take no lock and may run on a process's way
// out.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace base {

namespace detail {
inline constexpr std::size_t kModuleNameSlots = 4;
inline constexpr std::size_t kModuleNameBytes = 256;

struct ModuleNameSlot {
    std::atomic<const void*> base{nullptr};  // published once the name is written
    std::array<char, kModuleNameBytes> name{};
};

inline std::array<ModuleNameSlot, kModuleNameSlots> module_name_slots{};
inline std::atomic<std::size_t> module_name_slots_taken{0};
}  // namespace detail

// Shows the module whose code begins at `base` as `file_name` (cut to 255 bytes) in stack frames, for as long
// as the process runs: only for a module that is never unloaded. False when every place is taken.
inline bool set_module_name(const void* base, std::string_view file_name) {
    if (base == nullptr) return false;
    const std::size_t slot = detail::module_name_slots_taken.fetch_add(1);
    if (slot >= detail::kModuleNameSlots) return false;
    detail::ModuleNameSlot& entry = detail::module_name_slots[slot];
    const std::size_t size = std::min(file_name.size(), detail::kModuleNameBytes - 1);
    std::memcpy(entry.name.data(), file_name.data(), size);
    entry.name[size] = '\0';
    entry.base.store(base, std::memory_order_release);
    return true;
}

// The name given to the module at `base`; none when it was given none.
inline std::optional<std::string_view> module_name(const void* base) {
    if (base == nullptr) return std::nullopt;
    for (const detail::ModuleNameSlot& entry : detail::module_name_slots) {
        if (entry.base.load(std::memory_order_acquire) == base) return std::string_view(entry.name.data());
    }
    return std::nullopt;
}

}  // namespace base
