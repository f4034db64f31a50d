/*
 * Hands a URL or a local file or folder to the desktop's default application through GIO, after
 * some cheap checks. Both open_url and open_path end in launch_default. open_path first turns the
 * path into an absolute file URI, so both go through the same launcher.
 */
#include "webshell/opener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>

namespace webshell {
namespace {

base::Status launch_default(const char* uri) {
    GError* error = nullptr;
    // On success nothing is reported. On failure the GError message is moved into the result and
    // the error is freed.
    if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
    std::string text = error != nullptr ? error->message : "the default application could not be started";
    g_clear_error(&error);
    return base::Error{std::move(text)};
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x00 to 0x1f and DEL count as control characters. Bytes from 0x80 up pass, so
        // UTF-8 text is allowed.
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace

base::Status open_url(std::string_view url) {
    if (url.empty()) return base::Error{"no address to open"};
    if (has_control_character(url)) return base::Error{"the address contains control characters"};
    const std::string text(url);
    std::unique_ptr<char, decltype(&g_free)> scheme(g_uri_parse_scheme(text.c_str()), &g_free);
    if (!scheme) return base::Error{"not an address with a scheme: " + text};
    return launch_default(text.c_str());
}

base::Status open_path(const std::filesystem::path& path) {
    if (path.empty()) return base::Error{"no file or folder to open"};
    std::error_code ec;
    // A relative path is resolved against the current working directory. An error from exists also
    // ends in the "no such file" message.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return base::Error{"cannot resolve " + path.string() + ": " + ec.message()};
    if (!std::filesystem::exists(absolute, ec)) return base::Error{"no such file or folder: " + absolute.string()};
    std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(absolute.c_str()), &g_object_unref);
    // The absolute path becomes a file URI, so folders and files open with whatever handles that
    // URI.
    std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file.get()), &g_free);
    return launch_default(uri.get());
}

}  // namespace webshell
