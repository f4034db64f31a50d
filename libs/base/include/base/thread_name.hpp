// Thread names: the kernel keeps 15 bytes of a thread's name ("kelvra-analytics" reads back as
// "kelvra-analytic"), so the full name given here is kept beside it, per thread, for the thread's own logs and
// crash entries. Every library names its threads through this one place.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace base {

namespace detail {
// A plain array: it outlives the thread-local destructors that exit() runs before the exit handlers.
inline constexpr std::size_t kFullThreadNameBytes = 64;
inline thread_local std::array<char, kFullThreadNameBytes> full_thread_name{};
}  // namespace detail

// Names the calling thread: the kernel's name (cut to 15 bytes) and the full name.
inline void set_thread_name(std::string_view name) {
    const std::size_t size = std::min(name.size(), detail::kFullThreadNameBytes - 1);
    std::memcpy(detail::full_thread_name.data(), name.data(), size);
    detail::full_thread_name[size] = '\0';
    const std::string kernel_name(name.substr(0, 15));
    pthread_setname_np(pthread_self(), kernel_name.c_str());
}

// The full name given to set_thread_name on the calling thread; empty when it was given none.
inline std::string_view given_thread_name() { return detail::full_thread_name.data(); }

}  // namespace base
