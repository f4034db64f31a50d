/*
 * Runs the background update cycle against an UpdateContext of callbacks, keeping its progress in
 * the state file handled by load_update_state and save_update_state. update_loop waits a jittered
 * first delay, then repeats run_cycle at jittered intervals, sleeping instead while a failure
 * pause lasts. run_cycle checks, downloads, waits for an idle user through wait_for_idle and
 * installs, saving the install as pending first. conclude_pending_update runs at the next start
 * and turns that pending record into an installed or failed result. record_update_failure counts
 * failures and starts a pause from the third one.
 */
#include "kelvra/update/update_loop.hpp"

#include <time.h>

#include <algorithm>

#include "kelvra/update/update_state.hpp"

namespace kelvra {
namespace {

using namespace std::chrono;

// Trims ASCII whitespace and lowercases only A to Z, so " Staging\n" becomes "staging".
std::string trimmed_lower(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    return out;
}

bool sleep_secs(const UpdateContext& context, std::uint64_t secs) { return context.sleep(seconds(secs)); }

// Deletes only directories directly in temp_dir whose names start with the package prefix and
// contain -updater-, skipping symlinks. A directory whose removal fails is not counted, and an
// iteration error ends the scan quietly.
void remove_installer_folders(const UpdateContext& context, const std::filesystem::path& temp_dir,
                              std::string_view package_name) {
    const std::string prefix = std::string(package_name) + "-";
    std::size_t removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(temp_dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || name.find("-updater-") == std::string::npos) continue;
        std::error_code kind_error;
        if (!it->is_directory(kind_error) || it->is_symlink(kind_error)) continue;
        std::error_code remove_error;
        if (std::filesystem::remove_all(it->path(), remove_error) != static_cast<std::uintmax_t>(-1) && !remove_error)
            ++removed;
    }
    if (removed > 0)
        context.log("update: removed " + std::to_string(removed) + " downloaded installer folder(s) from the temp folder");
}

enum class IdleOutcome { Install, Withdrawn, Stop };

// Waits for an idle user and checks the offer once more; updates `rollback` from the last check.
IdleOutcome wait_for_idle(const UpdateContext& context, const webshell::UpdateRecord& downloaded, bool& rollback) {
    const UpdateTimings& t = context.timings();
    const std::string& to = downloaded.version;
    std::optional<std::string> last_reason;
    for (;;) {
        // A busy reason is logged only when it changes, so a long wait writes one line per reason
        // rather than one per sleep.
        if (auto reason = context.user_busy(t.idle_threshold)) {
            if (reason != last_reason) {
                context.log("update: " + to + " ready, waiting (" + *reason + ")");
                last_reason = reason;
            }
            if (!sleep_secs(context, t.busy_wait)) return IdleOutcome::Stop;
            continue;
        }
        const CheckOutcome again = context.check();
        if (again.kind == CheckOutcome::Kind::Error) {
            context.log("update: re-check before install failed: " + again.error);
            if (!sleep_secs(context, t.recheck_wait)) return IdleOutcome::Stop;
            continue;
        }
        // The release must still be offered with the same version and the same signature as the
        // downloaded one; otherwise the downloaded installer is dropped.
        if (again.kind == CheckOutcome::Kind::None || again.update->version != to ||
            again.update->signature != downloaded.signature) {
            context.log("update: " + to + " is no longer offered; not installing it");
            return IdleOutcome::Withdrawn;
        }
        rollback = again.rollback;
        // Busy is tested again because the re-check is a network call, and the user may have come
        // back while it ran.
        if (auto reason = context.user_busy(t.idle_threshold)) {
            context.log("update: " + to + " ready, waiting (" + *reason + ", after the re-check)");
            last_reason = reason;
            if (!sleep_secs(context, t.busy_wait)) return IdleOutcome::Stop;
            continue;
        }
        return IdleOutcome::Install;
    }
}

enum class CycleOutcome { Continue, Stop, Installed };

// Each step reloads the state file before changing it, because record_update_failure and the
// earlier saves write the same file; a stale copy would undo their changes.
CycleOutcome run_cycle(const UpdateContext& context) {
    const std::string channel = context.channel();
    const std::string& from = context.running_version;

    const CheckOutcome outcome = context.check();
    UpdateState state = load_update_state(context.data_dir);
    // update_check is tracked at most once per local date. The day is saved first, then the event
    // is sent with the result of this check.
    if (const std::string today = context.local_date(); state.check_day != today) {
        state.check_day = today;
        save_update_state(context.data_dir, state);
        const char* result = outcome.kind == CheckOutcome::Kind::None        ? "none"
                             : outcome.kind == CheckOutcome::Kind::Available ? "available"
                                                                             : "error";
        context.track("update_check", {{"result", result},
                                       {"to", outcome.update ? nlohmann::json(outcome.update->version) : nlohmann::json(nullptr)},
                                       {"channel", channel}});
    }
    if (outcome.kind == CheckOutcome::Kind::None) {
        context.log("update: checked " + channel + ", nothing to install");
        return CycleOutcome::Continue;
    }
    if (outcome.kind == CheckOutcome::Kind::Error) {
        context.log("update: check failed: " + outcome.error);
        context.track("update_failed", {{"stage", "check"}, {"error", outcome.error}, {"from", from}, {"channel", channel}});
        return CycleOutcome::Continue;
    }

    const webshell::UpdateRecord& offer = *outcome.update;
    const std::string& to = offer.version;
    bool rollback = outcome.rollback;
    context.log("update: " + to + " available" + (rollback ? " (rollback)" : "") + " (running " + from + ")");
    state = load_update_state(context.data_dir);
    // update_available is sent once per offered version, until conclude_pending_update clears
    // announced after a successful install.
    if (state.announced != to) {
        context.track("update_available", {{"from", from}, {"to", to}, {"rollback", rollback}, {"channel", channel}});
        state.announced = to;
        save_update_state(context.data_dir, state);
    }

    const auto started = context.monotonic();
    auto downloaded = outcome.source->download(offer);
    if (const auto* error = std::get_if<webshell::UpdateError>(&downloaded)) {
        // A signature error counts as the verify stage and any other download error as the
        // download stage. Both count toward the failure pause.
        const char* stage = error->kind == webshell::UpdateError::Kind::Signature ? "verify" : "download";
        record_update_failure(context, stage, update_error_text(error->message), from, to);
        return CycleOutcome::Continue;
    }
    const std::vector<std::uint8_t> installer = std::get<std::vector<std::uint8_t>>(std::move(downloaded));
    const auto secs = duration_cast<seconds>(context.monotonic() - started).count();
    context.log("update: " + to + " downloaded and verified (" + std::to_string(installer.size() / 1024) + " KB in " +
                std::to_string(secs) + " s)");
    context.track("update_downloaded", {{"from", from}, {"to", to}, {"rollback", rollback}, {"channel", channel},
                                        {"bytes", installer.size()}, {"seconds", secs}});

    switch (wait_for_idle(context, offer, rollback)) {
        case IdleOutcome::Stop: return CycleOutcome::Stop;
        case IdleOutcome::Withdrawn: return CycleOutcome::Continue;
        case IdleOutcome::Install: break;
    }

    state = load_update_state(context.data_dir);
    // The pending record is saved before the install starts, so that conclude_pending_update can
    // tell at the next start whether the installer finished.
    state.pending = PendingUpdate{.from = from, .to = to, .channel = channel, .rollback = rollback, .at = context.now()};
    save_update_state(context.data_dir, state);
    context.log("update: installing " + to + " (from " + from + "), relaunch hidden");
    const base::Status installed = outcome.source->install(installer, offer);
    if (installed) {
        context.exit_for_install();
        return CycleOutcome::Installed;
    }
    // After a failed install the pending record is cleared, so the next start does not count the
    // same attempt a second time.
    const std::string error = installed.error().empty() ? "installer did not start" : update_error_text(installed.error());
    state = load_update_state(context.data_dir);
    state.pending.reset();
    save_update_state(context.data_dir, state);
    record_update_failure(context, "install", error, from, to);
    // installer_launched is set by before_install_hook, which has already stopped sharing and
    // dropped the restart registration. The app therefore relaunches rather than running on in
    // that state.
    if (context.installer_launched()) {
        context.log("update: installer did not start; restarting the app");
        context.relaunch_and_exit();
        return CycleOutcome::Installed;
    }
    return CycleOutcome::Continue;
}

}  // namespace

// Scales secs to between 80 and 120 percent, taking the percent from subsecond_nanos modulo 41.
// Example: secs 3600 with subsecond_nanos 7 gives 87 percent, which is 3132 seconds; with 20 it
// gives exactly 3600.
std::chrono::nanoseconds jitter_delay(std::uint64_t secs, std::uint64_t subsecond_nanos) {
    const std::uint64_t percent = 80 + subsecond_nanos % 41;
    return nanoseconds(static_cast<std::int64_t>(secs * 1'000'000'000ULL / 100 * percent));
}

// Uses the nanosecond part of the wall clock as the source of variation. A clock reading before
// 1970 gives 80 percent.
std::chrono::nanoseconds jitter_delay(std::uint64_t secs) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t nanos = now.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(now.tv_nsec);
    return now.tv_sec < 0 ? jitter_delay(secs, 0) : jitter_delay(secs, nanos);
}

// The third and later failures set paused_until to now plus the pause timing. In the code shown,
// the count resets only in conclude_pending_update, after a successful install.
void record_update_failure(const UpdateContext& context, std::string_view stage, std::string_view error,
                           std::string_view from, std::string_view to) {
    UpdateState state = load_update_state(context.data_dir);
    state.fails += 1;
    if (state.fails > 2) state.paused_until = context.now() + context.timings().pause;
    save_update_state(context.data_dir, state);
    context.log("update: " + std::string(stage) + " of " + std::string(to) + " failed (" + std::string(error) +
                "); failure " + std::to_string(state.fails) + " of " + std::to_string(kUpdateFailureLimit));
    context.track("update_failed", {{"stage", stage}, {"error", error}, {"from", from}, {"to", to},
                                    {"channel", context.channel()}, {"fails", state.fails}});
}

// A false return from any sleep ends the loop, and so do Stop and Installed from run_cycle.
void update_loop(const UpdateContext& context) {
    const UpdateTimings& t = context.timings();
    if (!context.sleep(context.jitter(t.first_delay))) return;
    for (;;) {
        const UpdateState state = load_update_state(context.data_dir);
        // While paused, the loop sleeps at most one interval before looking at the pause again.
        // Example: with 7200 seconds left and an interval of 3600, it sleeps 3600 seconds and then
        // 3600 more.
        if (const std::uint64_t now = context.now(); now < state.paused_until) {
            const std::uint64_t wait = std::min(t.interval, state.paused_until - now);
            context.log("update: paused after " + std::to_string(state.fails) + " failures, next try in " +
                        std::to_string(wait / 60) + " min");
            if (!sleep_secs(context, wait)) return;
            continue;
        }
        switch (run_cycle(context)) {
            case CycleOutcome::Stop:
            case CycleOutcome::Installed: return;
            case CycleOutcome::Continue: break;
        }
        if (!context.sleep(context.jitter(t.interval))) return;
    }
}

// The file is saved even when nothing is pending. This rewrites it in the current format, or as
// defaults when it could not be parsed.
void conclude_pending_update(const UpdateContext& context, const std::vector<std::string>& args,
                             const std::filesystem::path& temp_dir, std::string_view package_name) {
    UpdateState state = load_update_state(context.data_dir);
    if (state.pending) {
        const PendingUpdate pending = *state.pending;
        // --updated is one of the arguments in kUpdateInstallerArgs, given to the installer for
        // the start that follows it.
        const bool relaunched = std::find(args.begin(), args.end(), "--updated") != args.end();
        const std::uint64_t now = context.now();
        // A clock that went backwards gives 0 seconds rather than wrapping around.
        const std::uint64_t since = now > pending.at ? now - pending.at : 0;
        const bool running_new = context.running_version == pending.to;
        // A start within 179 seconds of the install, not running the new version and not marked
        // --updated, is taken to mean the installer is still running. The pending record is kept
        // and nothing is counted.
        if (!relaunched && !running_new && since <= 179) {
            context.log("update: " + pending.to + " is being installed (started " + std::to_string(since) +
                        " s ago); this start is not counted");
        } else {
            state.pending.reset();
            if (running_new) {
                context.log("update: installed " + pending.to + " (from " + pending.from + ")");
                context.track("update_installed", {{"from", pending.from}, {"to", pending.to},
                                                   {"channel", pending.channel}, {"rollback", pending.rollback},
                                                   {"seconds", since}, {"relaunched", relaunched}});
                context.flush_soon();
                state.fails = 0;
                state.announced.reset();
                remove_installer_folders(context, temp_dir, package_name);
            } else {
                state.fails += 1;
                context.log("update: installing " + pending.to + " did not finish; still " + context.running_version +
                            " (failure " + std::to_string(state.fails) + " of " + std::to_string(kUpdateFailureLimit) + ")");
                context.track("update_failed", {{"stage", "install"}, {"error", "installer did not finish"},
                                                {"from", pending.from}, {"to", pending.to},
                                                {"channel", pending.channel}, {"fails", state.fails}});
                // As in record_update_failure, the third failure starts a pause.
                if (state.fails > 2) state.paused_until = now + context.timings().pause;
            }
        }
    }
    save_update_state(context.data_dir, state);
}

// Only the value staging, after trimming and lowercasing, selects staging. Any other environment
// value falls back to the registry value rather than forcing stable.
bool staging_channel(const char* env_value, const std::optional<std::string>& registry_value) {
    if (env_value != nullptr && trimmed_lower(env_value) == "staging") return true;
    return registry_value && trimmed_lower(*registry_value) == "staging";
}

}  // namespace kelvra
