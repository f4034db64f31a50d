/*
 * Sets thread names through the base library and reads them back. A thread that was never named
 * reports an empty name rather than the process name it inherited. It also tells whether the
 * caller is the process's first thread.
 */
#include "kelvra/thread_name.hpp"

#include "base/thread_name.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <fstream>

namespace kelvra {

namespace {

// The name every unnamed thread carries: the process's command name.
std::string process_command_name() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

void set_thread_name(std::string_view name) { base::set_thread_name(name); }

std::string own_thread_name() {
    // A name set through base wins over the kernel's copy, which pthread_getname_np limits to 15
    // characters plus the terminator.
    if (const std::string_view given = base::given_thread_name(); !given.empty()) return std::string(given);
    std::array<char, 16> name{};
    if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) return {};
    std::string text(name.data());
    // An inherited name equals the process's command name and is reported as empty.
    if (text == process_command_name()) return {};
    return text;
}

// On Linux the first thread's thread id equals the process id.
bool on_entry_thread() { return gettid() == getpid(); }

}  // namespace kelvra
