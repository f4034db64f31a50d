/*
 * Moves a user off an install kept under an older program name. migrate_old_install finds the old
 * folder, kills the old executable's processes and copies its Startup apps approval to the new
 * display name. It then runs the old uninstaller silently and deletes the old autostart values,
 * adding a note for each step. The notes are returned and also stored once per process for
 * rename_notes. MigrationSystem bundles folders, user store, process control, pid listing, child
 * spawning and sleeping, and migration_system fills it from the real platform.
 */
#include "kelvra/migration.hpp"

#include "kelvra/autostart.hpp"
#include "kelvra/files.hpp"
#include "kelvra/sys.hpp"
#include "set_once.hpp"

#include "platform/system.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace kelvra {

namespace fs = std::filesystem;

namespace {

// Holds the notes of the first migrate_old_install call: rename_notes gives nullopt before that
// call and the stored list, possibly empty, after it.
SetOnce<std::vector<std::string>> published_notes;

constexpr std::chrono::milliseconds kAfterStopWait{1500};
// How long the killed old program may take to be gone, all of its processes together.
constexpr std::chrono::milliseconds kKillWaitLimit{5000};

// The pids are the /proc entries whose whole name parses as a number, so self or a name like 12a
// is skipped. A directory read error ends the scan with the pids found so far.
std::vector<std::uint32_t> running_pids() {
    std::vector<std::uint32_t> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::uint32_t pid = 0;
        const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err == std::errc{} && ptr == name.data() + name.size()) pids.push_back(pid);
    }
    return pids;
}

// argv[0] is used as a path, with no PATH search, and the child gets this process's environment. A
// spawn failure is an error; a normal exit gives its code, while death by a signal or a waitpid
// failure other than EINTR gives an empty optional.
base::Result<std::optional<int>> spawn_and_wait(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    pid_t child = 0;
    if (const int error = ::posix_spawn(&child, raw[0], nullptr, nullptr, raw.data(), environ); error != 0) {
        return base::Error{os_error_text(error)};
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return std::optional<int>{};
    }
    if (WIFEXITED(status)) return std::optional<int>{WEXITSTATUS(status)};
    return std::optional<int>{};
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Uses the per-user registry value named after old_name when it is set and non-empty. Otherwise it
// uses local app data joined with old_name, which is the bare relative old_name when the
// environment gives no local app data folder.
fs::path install_folder(const MigrationSystem& system, std::string_view old_name) {
    const std::string key = "Software\\Kelvra\\" + std::string(old_name);
    if (std::optional<std::string> folder = read_hkcu_string(*system.user_store, key, ""); folder && !folder->empty()) {
        return fs::path(*folder);
    }
    const fs::path base = system.folders->local_app_data_env().value_or(fs::path());
    return base / std::string(old_name);
}

// Kills every process whose executable has the old program's file name, then waits until they are gone, at
// most kKillWaitLimit in all, so that the uninstaller finds its files free.
void stop_old_program(const MigrationSystem& system, std::string_view old_exe) {
    // Only processes actually killed are waited for; an unreadable image path or a failed kill
    // skips the pid.
    std::vector<std::uint32_t> killed;
    for (const std::uint32_t pid : system.list_pids()) {
        const std::optional<fs::path> image = system.processes->image_path(pid);
        if (image && image->filename() == old_exe && system.processes->force_kill(pid)) killed.push_back(pid);
    }
    // One deadline serves all the waits: if the first process takes 4 s, the next gets at most 1
    // s, and any after the deadline get 0 ms.
    const auto deadline = std::chrono::steady_clock::now() + kKillWaitLimit;
    for (const std::uint32_t pid : killed) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        (void)system.processes->wait_for_exit(pid, std::max(left, std::chrono::milliseconds(0)));
    }
}

std::string present_text(bool present) { return present ? "still present" : "removed"; }

}  // namespace

MigrationSystem migration_system(platform::System& system) {
    return MigrationSystem{
        .folders = &system.folders(),
        .user_store = &system.user_store(),
        .processes = &system.processes(),
        .list_pids = running_pids,
        .run_and_wait = spawn_and_wait,
        .sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
    };
}

std::vector<std::string> migrate_old_install(const MigrationSystem& system, std::string_view old_name,
                                             std::string_view old_exe, std::string_view display_name) {
    const platform::Folders& folders = *system.folders;
    const fs::path folder = install_folder(system, old_name);
    const fs::path exe = folder / std::string(old_exe);
    const fs::path uninstaller = folder / "uninstall";
    // Any one of these marks an old install worth migrating; with none, nothing is touched and the
    // notes stay empty.
    const bool had_exe = path_exists(exe);
    const bool had_uninstaller = path_exists(uninstaller);
    const bool had_run_value = read_run_value(folders, RunRoot::CurrentUser, old_name).has_value();

    std::vector<std::string> notes;
    if (had_exe || had_uninstaller || had_run_value) {
        notes.push_back("rename: found the old \"" + std::string(old_name) + "\" install in " + folder.string());

        if (had_exe) {
            stop_old_program(system, old_exe);
            system.sleep(kAfterStopWait);
        }

        // The old on/off choice is copied only when the new name has none yet, so a choice already
        // made for display_name is kept.
        if (std::optional<std::vector<std::string>> approval = read_startup_approval(folders, old_name);
            approval && !read_startup_approval(folders, display_name)) {
            if (write_startup_approval(folders, display_name, *approval)) {
                notes.push_back("rename: kept the Startup apps on/off state of \"" + std::string(old_name) +
                                "\" for \"" + std::string(display_name) + "\"");
            }
        }

        if (had_uninstaller) {
            const auto started = std::chrono::steady_clock::now();
            // The uninstaller gets /S and an _?= argument naming the old folder, and is timed to
            // whole seconds for the note.
            const base::Result<std::optional<int>> outcome =
                system.run_and_wait({uninstaller.string(), "/S", "_?=" + folder.string()});
            if (!outcome) {
                notes.push_back("rename: old uninstaller didn't run: " + outcome.error());
            } else {
                const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count();
                const std::string code = *outcome ? "Some(" + std::to_string(**outcome) + ")" : "None";
                notes.push_back("rename: old uninstaller exit " + code + " in " + std::to_string(secs) + " s");
            }
            // Errors are ignored here, since the uninstaller may already have removed these, and
            // removing a non-empty folder fails rather than deleting its contents.
            std::error_code ec;
            fs::remove(uninstaller, ec);
            fs::remove(folder, ec);  // only when empty
        }

        (void)delete_autostart_values(folders, old_name);
        // The closing note checks again, after the uninstaller and the autostart removal, whether
        // the old executable and Run value remain.
        notes.push_back("rename: old copy " + present_text(path_exists(exe)) + ", old Run value " +
                        present_text(read_run_value(folders, RunRoot::CurrentUser, old_name).has_value()));
    }
    published_notes.set(notes);
    return notes;
}

std::optional<std::vector<std::string>> rename_notes() { return published_notes.get(); }

}  // namespace kelvra
