#include "desktop_entry.hpp"

namespace dayglass::setup {

std::string exec_argument(const std::filesystem::path& program) {
    std::string quoted = "\"";
    for (const char c : program.string()) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";  // the quoting backslash, itself escaped as a string value
        } else if (c == '\\') {
            quoted += "\\\\\\";  // an escaped backslash: two, each escaped as a string value
        } else if (c == '%') {
            quoted += '%';
        } else if (c == '\n' || c == '\t' || c == '\r') {
            // A string value holds no control characters: these three have escapes of their own, which
            // launchers decode before they split the command line.
            quoted += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
            continue;
        }
        quoted += c;
    }
    return quoted + "\"";
}

base::Result<std::string> installed_desktop_entry(std::string_view shipped, const std::filesystem::path& program) {
    std::string out;
    bool replaced = false;
    while (!shipped.empty()) {
        const std::size_t end = shipped.find('\n');
        const std::string_view line = shipped.substr(0, end);
        shipped = end == std::string_view::npos ? std::string_view{} : shipped.substr(end + 1);
        if (line.starts_with("Exec=")) {
            out += "Exec=" + exec_argument(program) + "\n";
            replaced = true;
            continue;
        }
        out.append(line);
        out += '\n';
    }
    if (!replaced) return base::Error{"the shipped desktop entry has no Exec key"};
    return out;
}

}  // namespace dayglass::setup
