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
    line += message;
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
