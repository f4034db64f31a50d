/*
 * Names a new thread and, from inside it, reads back the full name and the kernel's 15-byte copy;
 * then checks that the joining thread's own name stays empty.
 */
#include "base/thread_name.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

namespace {

TEST(ThreadName, KeepsTheFullNameBesideTheKernelsCopy) {
    std::string given;
    std::string kernel;
    std::thread([&] {
        EXPECT_EQ(base::given_thread_name(), "");
        base::set_thread_name("kelvra-analytics");
        given = std::string(base::given_thread_name());
        std::array<char, 16> name{};
        // 16 bytes hold the kernel's 15 and the terminator.
        pthread_getname_np(pthread_self(), name.data(), name.size());
        kernel = name.data();
    }).join();
    EXPECT_EQ(given, "kelvra-analytics");
    EXPECT_EQ(kernel, "kelvra-analytic");
    EXPECT_EQ(base::given_thread_name(), "") << "the name is the thread's own";
}

}  // namespace
