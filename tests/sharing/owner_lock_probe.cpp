// One owner election attempt, for the tests that try the owner lock as another user: `probe <machine lock>
// <session lock>` prints "owner" or "not owner" (after a line for each lock path that cannot be used) and
// exits with 0 or 1. An owner holds the lock until it exits.
#include "kelvra/sharing.hpp"
#include "kelvra/sharing/owner.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <machine lock> <session lock>\n", argv[0]);
        return 2;
    }
    const auto lock = kelvra::try_become_owner(
        kelvra::OwnerLockPaths{argv[1], argv[2]}, *kelvra::system_sharing_clock(),
        [](const std::filesystem::path& path, const std::string& reason) {
            std::printf("cannot use %s (%s)\n", path.c_str(), reason.c_str());
        });
    std::printf("%s\n", lock ? "owner" : "not owner");
    return lock ? 0 : 1;
}
