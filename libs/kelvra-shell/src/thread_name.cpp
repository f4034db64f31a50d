#include "kelvra/thread_name.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

namespace kelvra {

namespace {

// A plain array: it outlives the thread-local destructors that exit() runs before the exit handlers.
constexpr std::size_t kFullNameBytes = 64;
thread_local std::array<char, kFullNameBytes> full_name{};

// The name every unnamed thread carries: the process's command name.
std::string process_command_name() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

void set_thread_name(std::string_view name) {
    const std::size_t size = std::min(name.size(), kFullNameBytes - 1);
    std::memcpy(full_name.data(), name.data(), size);
    full_name[size] = '\0';
    const std::string kernel_name(name.substr(0, 15));
    pthread_setname_np(pthread_self(), kernel_name.c_str());
}

std::string own_thread_name() {
    if (full_name[0] != '\0') return std::string(full_name.data());
    std::array<char, 16> name{};
    if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) return {};
    std::string text(name.data());
    if (text == process_command_name()) return {};
    return text;
}

bool on_entry_thread() { return gettid() == getpid(); }

}  // namespace kelvra
