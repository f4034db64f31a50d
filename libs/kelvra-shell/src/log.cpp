#include "kelvra/log.hpp"

#include "kelvra/clock.hpp"
#include "kelvra/paths.hpp"
#include "kelvra/shell.hpp"

#include "webshell/app.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kelvra {

namespace fs = std::filesystem;

namespace {

// Renames `path` to `rotated` when it is larger than `limit`; every failure is ignored.
void rotate_if_over(const fs::path& path, const fs::path& rotated, std::uintmax_t limit) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size <= limit) return;
    fs::rename(path, rotated, ec);
}

int open_for_append(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// One write call for the whole entry, so concurrent appenders never interleave inside it.
void write_entry(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The message with every control character written as an escape, so that a text from outside (a service's
// error text, another application's name) can never end the line or start a forged one: C0 controls and
// DEL as \n, \r, \t or \xHH, the C1 controls (U+0080 to U+009F in UTF-8) as \u00HH. Everything else, other
// UTF-8 and backslashes included, is written as it stands.
void append_escaped(std::string& line, std::string_view message) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
            const auto code = static_cast<unsigned char>(message[++i]);
            line += "\\u00";
            line += kHex[code >> 4];
            line += kHex[code & 0xF];
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            line += "\\x";
            line += kHex[c >> 4];
            line += kHex[c & 0xF];
        } else {
            line += static_cast<char>(c);
        }
    }
}

}  // namespace

void app_log(const webshell::AppHandle& app, std::string_view message) {
    const Shell* shell = app.try_state<Shell>();
    if (shell == nullptr) return;  // before the setup hook registered the shell's state
    append_app_log(shell->data_dir, message);
}

void append_app_log(const fs::path& data_dir, std::string_view message) {
    const fs::path path = data_dir / "app.log";
    rotate_if_over(path, data_dir / "app.old.log", kAppLogLimit);
    const int fd = open_for_append(path);
    if (fd < 0) return;
    std::string line = std::to_string(unix_now_secs());
    line += ' ';
    append_escaped(line, message);
    line += '\n';
    write_entry(fd, line);
    ::close(fd);
}

void append_log_rotating(std::string_view file_name, std::string_view bytes) {
    const fs::path folder = data_folder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string name(file_name);
    const fs::path path = folder / name;
    rotate_if_over(path, folder / replace_all(name, ".log", ".old.log"), kRotatingLogLimit);
    const int fd = open_for_append(path);
    if (fd < 0) return;
    write_entry(fd, bytes);
    ::fsync(fd);
    ::close(fd);
}

void redirect_stderr() {
    const fs::path folder = data_folder();
    const fs::path path = folder / "stderr.log";
    rotate_if_over(path, folder / "stderr.old.log", kStderrLogLimit);
    const int fd = open_for_append(path);
    if (fd < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(fd, STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    if (fd > STDERR_FILENO) ::close(fd);
}

}  // namespace kelvra
