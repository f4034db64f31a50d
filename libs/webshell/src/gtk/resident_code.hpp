// Giving back the memory the web engine's code holds once the engine has been released. Its libraries stay
// mapped for the life of the process (GObject types cannot be unloaded), and the pages of them that were run
// stay resident: tens of megabytes for a program that is back in the tray. Those pages are clean copies of the
// library files, so they can be dropped from the process and are faulted in again from the page cache when
// the engine next runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webshell::detail {

// One mapping of /proc/<pid>/smaps, as far as the choice needs it.
struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string permissions;  // "r-xp"
    std::string path;         // empty for anonymous memory
    std::size_t resident_kb = 0;
    std::size_t anonymous_kb = 0;  // pages written since mapped (copies of our own): never dropped
    std::size_t locked_kb = 0;
};

std::vector<Mapping> parse_smaps(std::string_view text);

// Whether the mapping's resident pages can be dropped without changing what the process reads: a file's
// mapping, not writable, none of its pages a private copy or locked, of a library whose file name starts
// with one of `libraries`.
bool droppable(const Mapping& mapping, std::span<const std::string_view> libraries);

// The libraries of the web engine (and of the GL, speech and media libraries it brings), by file-name prefix.
// Nothing to destroy at exit, so that a drop still running on a worker thread then reads valid names.
inline constexpr std::array<std::string_view, 11> kWebEngineLibraries = {
    "libwebkit2gtk-", "libjavascriptcoregtk-", "libLLVM", "libgallium",     "libflite", "libGLX_mesa",
    "libEGL_mesa",    "libvulkan_",            "swrast_dri", "kms_swrast_dri", "libgst",
};
inline std::span<const std::string_view> web_engine_libraries() { return kWebEngineLibraries; }

struct Dropped {
    std::size_t mappings = 0;
    std::size_t kilobytes = 0;  // resident before the drop
};

// Drops the resident pages of this process's droppable mappings of `libraries`, and gives the allocator's
// free memory back to the system. Safe on any thread.
Dropped drop_resident_code(std::span<const std::string_view> libraries);

}  // namespace webshell::detail
