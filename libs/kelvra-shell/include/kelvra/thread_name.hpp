// Thread names as logs and crash entries show them. The kernel keeps 15 bytes of a thread's name; the full
// name given here is kept beside it for the thread's own reports.
#pragma once

#include <string>
#include <string_view>

namespace kelvra {

// Names the calling thread: the kernel's name (cut to 15 bytes) and the full name.
void set_thread_name(std::string_view name);

// The calling thread's own name: the full name given to set_thread_name, else the kernel's name unless it
// is only the one every thread inherits from the process; empty when the thread has none.
std::string own_thread_name();

// Whether the calling thread is the one that ran the program's entry point.
bool on_entry_thread();

}  // namespace kelvra
