#include "platform/user_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/file_lock.hpp"
#include "platform/folders.hpp"
#include "utf8.hpp"

namespace platform {

std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t n = detail::utf8_sequence(utf8, i);
        units += n == 4 ? 2 : 1;  // a byte that starts no character becomes one replacement unit
        i += n == 0 ? 1 : n;
    }
    return units;
}

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The text of the error just reported, read before anything else can change errno.
base::Error last_error(const fs::path& path, const char* what) {
    const int err = errno;
    return base::Error{errno_text(what + path.string(), err)};
}

// Writes all bytes to fd; false on an error.
bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class JsonUserStore final : public UserStore {
public:
    explicit JsonUserStore(fs::path file) : file_(std::move(file)) {}

    std::optional<std::string> read_string(std::string_view subkey, std::string_view value_name) const override {
        if (file_.empty()) return std::nullopt;
        const json doc = load();
        const auto key = doc.find(subkey);
        if (key == doc.end() || !key->is_object()) return std::nullopt;
        const auto value = key->find(value_name);
        if (value == key->end() || !value->is_string()) return std::nullopt;
        const auto& text = value->get_ref<const std::string&>();
        if (utf16_units(text) > kUserStoreMaxUnits) return std::nullopt;
        return text;
    }

    base::Status write_string(std::string_view subkey, std::string_view value_name, std::string_view text) override {
        return change([&](json& doc) {
            json& key = doc[std::string(subkey)];
            if (!key.is_object()) key = json::object();
            key[std::string(value_name)] = std::string(text);
            return true;
        });
    }

    base::Status remove_value(std::string_view subkey, std::string_view value_name) override {
        return change([&](json& doc) {
            const auto key = doc.find(subkey);
            if (key == doc.end() || !key->is_object()) return false;
            return key->erase(std::string(value_name)) > 0;
        });
    }

    base::Status remove_key(std::string_view subkey) override {
        return change([&](json& doc) { return doc.erase(std::string(subkey)) > 0; });
    }

private:
    // The stored document; a missing or unreadable file, or one that is not a JSON object, reads as empty.
    // `damaged` tells whether a file was there but could not be used.
    json load(bool* damaged = nullptr) const {
        if (damaged != nullptr) *damaged = false;
        std::ifstream in(file_, std::ios::binary);
        if (!in) return json::object();
        json doc = json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) {
            if (damaged != nullptr) *damaged = true;
            return json::object();
        }
        return doc;
    }

    // Applies `edit` to the stored document and replaces the file when it changed anything. Changes from
    // other processes are serialised through an advisory lock on a sibling lock file.
    template <class Edit>
    base::Status change(Edit&& edit) {
        if (file_.empty()) return base::Error{"no folder for per-user values"};
        std::lock_guard guard(mutex_);
        std::error_code ec;
        fs::create_directories(file_.parent_path(), ec);
        if (ec) return base::Error{"cannot create " + file_.parent_path().string() + ": " + ec.message()};

        const auto lock = base::FileLock::lock_beside(file_);
        if (!lock.ok()) return base::Error{lock.error()};
        bool damaged = false;
        json doc = load(&damaged);
        // A damaged file is kept aside (replacing an older one) before a new one takes its place.
        if (damaged) fs::rename(file_, fs::path(file_).concat(".damaged"), ec);
        base::Status result;
        if (edit(doc) || damaged) result = replace(doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
        return result;
    }

    base::Status replace(const std::string& bytes) const {
        const fs::path tmp = fs::path(file_).concat(".tmp");
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return last_error(tmp, "cannot write ");
        if (!write_all(fd, bytes) || fsync(fd) != 0) {
            const int err = errno;
            close(fd);
            return base::Error{errno_text("cannot write " + tmp.string(), err)};
        }
        close(fd);
        if (rename(tmp.c_str(), file_.c_str()) != 0) return last_error(file_, "cannot replace ");
        const int dir = open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
        return {};
    }

    fs::path file_;
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<UserStore> make_json_user_store(std::filesystem::path file) {
    return std::make_unique<JsonUserStore>(std::move(file));
}

std::unique_ptr<UserStore> make_linux_user_store(const Folders& folders) {
    const auto config = folders.roaming_app_data();
    return make_json_user_store(config ? *config / "kelvra" / "registry.json" : std::filesystem::path{});
}

}  // namespace platform
