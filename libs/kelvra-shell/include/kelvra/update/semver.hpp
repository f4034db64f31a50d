// Semantic versions (MAJOR.MINOR.PATCH, optional pre-release and build metadata) and their order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kelvra {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers after "-"
    std::vector<std::string> build;  // dot-separated identifiers after "+"
};

base::Result<SemVer> parse_semver(std::string_view text);

// Major, minor and patch; then a pre-release sorts before its release and pre-release identifiers compare one
// by one (numeric ones by value and before alphanumeric ones, which compare as ASCII text; more identifiers
// win a tie); build metadata last, in the same way, none before any.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace kelvra
