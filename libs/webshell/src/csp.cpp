// The content security policy served with the assets.
#include <string>
#include <vector>

#include "core.hpp"

namespace webshell::detail {

namespace {

// Only spaces and tabs are stripped, not other whitespace.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The name ends at the first space, so a name followed by a tab does not match.
std::string_view directive_name(std::string_view directive) { return directive.substr(0, directive.find(' ')); }

}  // namespace

// Adds the hashes of the injected scripts to script-src, or to default-src when there is no script-src.
std::string effective_csp(std::string_view csp, std::span<const std::string_view> script_hashes) {
    std::vector<std::string> directives;
    // Using <= lets the loop reach the empty tail after a final ';' and handle an empty policy;
    // empty pieces are dropped. Example: "default-src 'self'; ;img-src *" keeps two directives,
    // which are joined again with "; ".
    for (size_t start = 0; start <= csp.size();) {
        size_t end = csp.find(';', start);
        if (end == std::string_view::npos) end = csp.size();
        auto d = trim(csp.substr(start, end - start));
        if (!d.empty()) directives.emplace_back(d);
        start = end + 1;
    }
    if (!script_hashes.empty()) {
        std::string* target = nullptr;
        // The last script-src wins. When there is neither script-src nor default-src, the hashes
        // are not added anywhere.
        for (auto& d : directives)
            if (directive_name(d) == "script-src") target = &d;
        if (!target)
            for (auto& d : directives)
                if (directive_name(d) == "default-src") target = &d;
        if (target)
            for (auto hash : script_hashes) (*target += ' ') += hash;
    }
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

}  // namespace webshell::detail
