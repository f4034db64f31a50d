#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/thread_name.hpp"
#include "files.hpp"
#include "http.hpp"
#include "kelvra/sdk/client.hpp"
#include "kelvra/sdk/config.hpp"
#include "kelvra/sdk/dns.hpp"
#include "kelvra/sdk/libfile.hpp"
#include "kelvra/sdk/native.hpp"
#include "kelvra/sdk/net.hpp"
#include "native_library.hpp"
#include "text.hpp"
#include "update_loop.hpp"

namespace kelvra::sdk {
namespace {

// A port the system had free on 127.0.0.1 a moment ago.
base::Result<std::uint16_t> free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Error{std::string(std::strerror(errno))};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        return base::Error{std::string(std::strerror(error))};
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::optional<std::uint16_t> read_port(std::string_view text) {
    text = trim(text);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// A path as a NUL-terminated text for the library; none when it holds an embedded NUL.
std::optional<std::string> library_path_text(const std::filesystem::path& path) {
    std::string text = lossy_utf8(path.native());
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path out = path;
    out += std::string(suffix);
    return out;
}

bool file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

void remove_library(const std::filesystem::path& library) {
    remove_quietly(library);
    remove_quietly(signature_path(library));
}

// Moves a library and its signature over another (the signature first).
base::Status move_library(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(signature_path(from), signature_path(to), error);
    if (!error) std::filesystem::rename(from, to, error);
    if (error) return base::Error{error.message()};
    return {};
}

// The thread ends when the client's stop flag is set or a later initialisation of the client started another.
// A thread the system cannot create is an error text, never an exception.
base::Status start_update_thread(std::filesystem::path folder, std::shared_ptr<std::atomic<bool>> stop,
                                 std::shared_ptr<std::atomic<std::uint64_t>> generation) {
    const std::uint64_t mine = generation->fetch_add(1) + 1;
    try {
        std::thread thread([folder = std::move(folder), stop = std::move(stop), generation = std::move(generation), mine] {
            base::set_thread_name("kelvra-sdk-update");
            update_check_loop(folder, std::string(platform_folder), std::string(library_file_name),
                              [&] { return stop->load() || generation->load() != mine; });
        });
        thread.detach();
    } catch (const std::system_error& error) {
        return base::Error{std::string("couldn't start the library update thread: ") + error.what()};
    }
    return {};
}


// A newer library fetched by the update thread replaces the one in place; the old one stays as the good copy
// when there is none yet. A process that holds a library already leaves it for the next start, which can load
// it: moved in here, it would stand in place unloaded.
base::Status apply_pending_update(const std::filesystem::path& library, const std::filesystem::path& good) {
    const auto pending = library.parent_path() / ("temp_" + library.filename().string());
    if (native_library() != nullptr || !file_exists(pending)) return {};
    if (!check_library_file(pending).ok()) {
        remove_library(pending);
        return {};
    }
    if (file_exists(library) && !file_exists(good) && check_library_file(library).ok()) (void)save_good_copy(library);
    if (auto moved = move_library(pending, library); !moved.ok()) {
        remove_library(pending);
        return base::Error{"failed to apply library update: " + moved.error()};
    }
    return {};
}

// A library file that passes the checks: the one in place, else the good copy, else a download.
base::Status ensure_library_file(const std::filesystem::path& library) {
    if (file_exists(library)) {
        if (check_library_file(library).ok()) return {};
        remove_library(library);
        if (restore_good_copy(library)) return {};
    }
    return download_library(platform_folder, library_file_name, library);
}

// Loads the library; one that fails to load gives way to the good copy, then to a fresh download.
base::Result<const NativeLibrary*> load_with_fallback(const std::filesystem::path& library,
                                                      const std::filesystem::path& good) {
    auto loaded = load_checked_library(library);
    if (loaded.ok()) return loaded;
    const std::string first_error = loaded.error();
    remove_library(library);
    if (restore_good_copy(library)) {
        loaded = load_checked_library(library);
        if (loaded.ok()) return loaded;
        remove_library(library);
        remove_library(good);
    }
    if (auto downloaded = download_library(platform_folder, library_file_name, library); !downloaded.ok()) {
        return base::Error{first_error + "; re-download: " + downloaded.error()};
    }
    return load_checked_library(library);
}

// Gives the library its data folder and, from version 2.3.4 on, its log file.
base::Status hand_over_folders(const NativeLibrary& native, const std::filesystem::path& data, bool log_to_file) {
    if (auto created = create_private_folders(data); !created.ok()) return created;
    if (native.SetStorageDir_C != nullptr) {
        if (const auto text = library_path_text(data)) native.SetStorageDir_C(text->c_str());
    }
    if (log_to_file && native.SetLogFile_C != nullptr) {
        const auto version = take_native_string(native, native.GetVersion_C());
        if (version && compare_versions(*version, "2.3.4") >= 0) {
            if (const auto text = library_path_text(data / "corvane.log")) native.SetLogFile_C(text->c_str());
        }
    }
    return {};
}

// The port of a service that still answers on the port named in the port file, else of a new one.
base::Result<std::uint16_t> reuse_or_start_service(const NativeLibrary& native, const std::filesystem::path& port_path) {
    if (const auto text = read_file_text(port_path); text.ok()) {
        if (const auto named = read_port(*text)) {
            if (service_alive(*named)) return *named;
            (void)take_native_string(native, native.StopGoServer_C());
            remove_quietly(port_path);
        }
    }
    const auto port = free_port();
    if (!port.ok()) return base::Error{port.error()};
    if (auto failure = take_native_string(native, native.StartGoServer_C(*port)); failure && !failure->empty()) {
        return base::Error{"server failed to start: " + *failure};
    }
    bool alive = false;
    for (int attempt = 0; attempt < 20 && !alive; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        alive = service_alive(*port);
    }
    if (!alive) {
        (void)take_native_string(native, native.StopGoServer_C());
        return base::Error{"server started but /status failed on port " + std::to_string(*port)};
    }
    const std::string text = std::to_string(*port);
    const auto written =
        save_atomically(port_path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written.ok()) return base::Error{written.error()};
    return *port;
}

}  // namespace

base::Status SdkClient::initialize() {
    std::uint64_t shutdowns_before = 0;
    {
        std::lock_guard stop(stop_lock_);
        shutdowns_before = shutdowns_;
    }
    std::unique_lock lock(state_lock_);
    if (state_.running && state_.port && service_alive(*state_.port)) return {};

    const auto folder = library_folder(dir_);
    if (auto created = create_private_folders(folder); !created.ok()) return created;
    const auto library = folder / std::string(library_file_name);
    const auto good = sibling(library, ".good");

    if (auto applied = apply_pending_update(library, good); !applied.ok()) return applied;
    if (auto present = ensure_library_file(library); !present.ok()) return present;
    const auto loaded = load_with_fallback(library, good);
    if (!loaded.ok()) return base::Error{loaded.error()};
    const NativeLibrary& native = **loaded;
    if (native.path == library && native.digest) (void)save_good_copy(library, *native.digest);
    if (auto handed = hand_over_folders(native, dir_ / "corvane_data", options_.log_to_file); !handed.ok()) {
        return handed;
    }
    const auto port = reuse_or_start_service(native, port_file());
    if (!port.ok()) return base::Error{port.error()};

    state_.platform = std::string(platform_folder);
    state_.library_file = std::string(library_file_name);
    state_.port = *port;
    state_.running = true;
    lock.unlock();
    // A shutdown that came while this ran keeps its stop flag: no update thread outlives it.
    std::lock_guard stop(stop_lock_);
    if (shutdowns_ != shutdowns_before) return {};
    stop_flag_->store(false);
    if (auto started = start_update_thread(folder, stop_flag_, update_generation_); !started.ok()) {
        std::lock_guard state(state_lock_);
        state_.running = false;  // the next initialisation finds the service again and tries once more
        return started;
    }
    return {};
}

void check_for_library_update(const std::filesystem::path& folder, const std::string& platform, const std::string& file) {
    const std::string base = config()->download_base_url;
    if (base.empty()) return;
    std::optional<std::string> answer;
    for (const auto& url : candidate_urls(base + "/version.json")) {
        const auto agent = http_agent(std::chrono::seconds(10));
        if (!agent.ok()) continue;
        auto reply = fetch_body(*agent, url, std::size_t{64} * 1024);
        if (reply.ok() && nlohmann::json::accept(*reply)) {
            answer = std::move(*reply);
            break;
        }
    }
    if (!answer) return;
    const std::string remote = read_remote_version(*answer);
    const auto local = library_version();
    if (remote.empty() || !local || local->empty() || compare_versions(remote, *local) != 1) return;
    const auto pending = folder / ("temp_" + file);
    if (file_exists(pending)) return;
    (void)download_library(platform, file, pending);
}

void update_check_loop(const std::filesystem::path& folder, const std::string& platform, const std::string& file,
                       const std::function<bool()>& stopped, std::chrono::milliseconds step, int steps) {
    for (;;) {
        for (int i = 0; i < steps; ++i) {
            if (stopped()) return;
            std::this_thread::sleep_for(step);
        }
        check_for_library_update(folder, platform, file);
    }
}

}  // namespace kelvra::sdk
