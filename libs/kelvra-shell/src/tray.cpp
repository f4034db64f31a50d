/*
 * Builds the tray icon and its menu: Open, the application's own entries, an autostart check and
 * Quit. Every id placed in the menu is recorded with its kind, and later text or check updates
 * touch only recorded ids. Menu picks, icon clicks and second launches are queued as jobs on the
 * UI worker, where handle_tray_menu and handle_tray_icon_click act on them. Shared state lives in
 * Shell: the pending items consumed by build_tray, the id and label maps, the tray handle and the
 * last hide time.
 */
#include "kelvra/tray.hpp"

#include "kelvra/analytics.hpp"
#include "kelvra/autostart.hpp"
#include "kelvra/i18n.hpp"
#include "kelvra/log.hpp"
#include "kelvra/shell.hpp"
#include "kelvra/ui_worker.hpp"
#include "kelvra/window.hpp"
#include "webshell/app.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <variant>

namespace kelvra {

namespace {

using webshell::TrayMenuItem;

// A click handled 2 s or more after it happened is dropped.
constexpr auto kClickExpiry = std::chrono::seconds(2);
// A click within 400 ms of the window being hidden does not show it again.
constexpr auto kReshowGuard = std::chrono::milliseconds(400);

std::string open_text(std::string_view display_name) {
    return translate_with("shell.tray.open", {{"app", display_name}});
}

// Records every entry that has an id: its kind for all of them, its label key for the application's own.
void record_entries(const std::vector<TrayMenuItem>& menu, const std::vector<TrayItem>& app_items,
                    std::map<std::string, bool>& by_id, std::map<std::string, std::string>& labels) {
    for (const TrayMenuItem& item : menu) {
        // The stored bool is true for check entries and false for plain ones, so tray_item_by_id
        // can tell the kinds apart.
        if (item.kind != TrayMenuItem::Kind::Separator) by_id[item.id] = item.kind == TrayMenuItem::Kind::Check;
    }
    for (const TrayItem& item : app_items) {
        // Only application entries keep a label key; the fixed entries are relabelled explicitly
        // in relabel_tray.
        if (const auto* plain = std::get_if<TrayItem::Item>(&item.entry)) labels[plain->id] = plain->label_key;
        if (const auto* check = std::get_if<TrayItem::Check>(&item.entry)) labels[check->id] = check->label_key;
    }
}

std::optional<webshell::TrayIconImage> default_icon(const webshell::AppHandle& app) {
    const std::string& path = app.config().default_icon;
    // An empty path, a missing asset or bytes that fail to decode all give no icon.
    if (path.empty()) return std::nullopt;
    auto asset = app.assets().get(path);
    if (!asset) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(asset->bytes.data());
    auto image = webshell::TrayIconImage::decode({bytes, asset->bytes.size()});
    if (!image) return std::nullopt;
    return std::move(*image);
}

// The language module's view of the tray: relabels recorded entries only.
class ShellTrayTexts final : public TrayItemTexts {
public:
    explicit ShellTrayTexts(const webshell::AppHandle& app) : app_(app) {}
    // Forwards to set_tray_item_text, so ids never recorded are ignored.
    void set_item_text(std::string_view id, std::string_view text) override { set_tray_item_text(app_, id, text); }

private:
    const webshell::AppHandle& app_;
};

std::shared_ptr<webshell::Tray> current_tray(const webshell::AppHandle& app) {
    const Shell* shell = app.try_state<Shell>();
    // Without Shell state there is no tray and the result is null.
    return shell != nullptr ? shell->tray_handle.get() : nullptr;
}

bool window_visible_and_not_minimised(const webshell::Window& window) {
    const auto visible = window.is_visible();
    if (!visible.ok() || !*visible) return false;
    const auto minimised = window.is_minimized();
    // A failing minimised query counts as not minimised.
    return !minimised.ok() || !*minimised;
}

}  // namespace

std::vector<TrayMenuItem> tray_menu_items(const std::vector<TrayItem>& app_items, std::string_view display_name,
                                          bool autostart_on) {
    std::vector<TrayMenuItem> menu;
    menu.push_back(TrayMenuItem::plain(std::string(kTrayOpenId), open_text(display_name)));
    // With no application entries the menu is Open, separator, autostart, Quit. With one plain
    // entry it is Open, separator, entry, separator, autostart, Quit.
    if (!app_items.empty()) {
        menu.push_back(TrayMenuItem::separator());
        for (const TrayItem& item : app_items) {
            std::visit(
                [&menu](const auto& entry) {
                    using Entry = std::decay_t<decltype(entry)>;
                    if constexpr (std::is_same_v<Entry, TrayItem::Item>) {
                        menu.push_back(TrayMenuItem::plain(entry.id, translate(entry.label_key)));
                    } else if constexpr (std::is_same_v<Entry, TrayItem::Check>) {
                        menu.push_back(TrayMenuItem::check(entry.id, translate(entry.label_key), entry.checked));
                    } else {
                        menu.push_back(TrayMenuItem::separator());
                    }
                },
                item.entry);
        }
    }
    menu.push_back(TrayMenuItem::separator());
    menu.push_back(TrayMenuItem::check(std::string(kTrayAutostartId), translate("shell.tray.autostart"), autostart_on));
    menu.push_back(TrayMenuItem::plain(std::string(kTrayQuitId), translate("shell.tray.quit")));
    return menu;
}

void build_tray(const webshell::AppHandle& app, webshell::TrayHandlers handlers) {
    Shell& shell = app.state<Shell>();
    // The pending items are taken and left empty, so a later build sees none unless new ones are
    // queued.
    std::vector<TrayItem> app_items =
        shell.pending_tray_items.with([](auto& pending) { return std::exchange(pending, std::nullopt); })
            .value_or(std::vector<TrayItem>{});

    webshell::TrayOptions options;
    // Hosts remember the icon under this name (the StatusNotifierItem Id, the XEmbed icon's window class).
    options.id = shell.slug;
    options.title = shell.display_name;
    const bool autostart_on = read_autostart_state(app) == AutostartState::on;
    // Both maps stay locked while the menu is made, so every entry the menu holds is recorded in both.
    shell.tray_items_by_id.with([&](auto& by_id) {
        shell.tray_labels.with([&](auto& labels) {
            options.menu = tray_menu_items(app_items, shell.display_name, autostart_on);
            record_entries(options.menu, app_items, by_id, labels);
        });
    });
    options.tooltip = shell.tray_tooltip.get();
    options.icon = default_icon(app);
    auto tray = webshell::create_tray(app, std::move(options), std::move(handlers));
    if (!tray) {
        app_log(app, "tray error: " + tray.error());
        return;
    }
    // On failure the error is logged and no handle is stored, so later updates find no tray.
    shell.tray_handle.set(std::move(*tray));
    app_log(app, "tray icon added");
}

void queue_menu_job(const webshell::AppHandle& app, std::string item_id) {
    queue_ui_job(app, [app, item_id = std::move(item_id)] { handle_tray_menu(app, item_id); });
}

void queue_tray_click_job(const webshell::AppHandle& app, std::chrono::steady_clock::time_point at) {
    queue_ui_job(app, [app, at] { handle_tray_icon_click(app, at); });
}

void queue_second_launch_job(const webshell::AppHandle& app) {
    queue_ui_job(app, [app] { show_main_window(app, "second_launch"); });
}

void on_second_instance(const webshell::AppHandle& app, std::vector<std::string> args, std::string /*cwd*/) {
    // A second launch carrying --autostart does not bring up the window.
    if (std::find(args.begin(), args.end(), "--autostart") != args.end()) return;
    queue_second_launch_job(app);
}

void handle_tray_menu(const webshell::AppHandle& app, std::string_view item_id) {
    // Flips autostart relative to the state read now rather than the check mark shown.
    if (item_id == kTrayAutostartId) {
        (void)apply_autostart(app, read_autostart_state(app) != AutostartState::on, "tray");
    } else if (item_id == kTrayOpenId) {
        show_main_window(app, "tray_menu");
    } else if (item_id == kTrayQuitId) {
        track_event("app_quit", {{"source", "tray"}});
        app.exit(0);
    } else {
        if (Shell* shell = app.try_state<Shell>(); shell != nullptr && shell->menu_hook) {
            (*shell->menu_hook)(app, std::string(item_id));
        }
        (void)app.emit("kelvra://tray", item_id);
    }
}

void handle_tray_icon_click(const webshell::AppHandle& app, std::chrono::steady_clock::time_point clicked_at) {
    const auto now = std::chrono::steady_clock::now();
    if (now - clicked_at >= kClickExpiry) return;
    const auto window = main_window(app);
    if (!window) {
        show_main_window(app, "tray_icon");
        return;
    }
    // A visible window is hidden, a missing one is shown, and a hidden or minimised one is shown
    // unless it was hidden within the reshow guard.
    if (window_visible_and_not_minimised(*window)) {
        hide_to_tray(app);
        return;
    }
    Shell* shell = app.try_state<Shell>();
    const auto hidden_at = shell != nullptr ? shell->last_hidden_at.get() : std::nullopt;
    // A window hidden at t and clicked at t+300 ms stays hidden.
    if (hidden_at && now - *hidden_at < kReshowGuard) return;
    show_main_window(app, "tray_icon");
}

std::optional<bool> tray_item_by_id(const webshell::AppHandle& app, std::string_view id) {
    Shell* shell = app.try_state<Shell>();
    if (shell == nullptr) return std::nullopt;
    // Gives nullopt for an unknown id, false for a plain entry and true for a check entry.
    return shell->tray_items_by_id.with([id](const auto& by_id) -> std::optional<bool> {
        const auto found = by_id.find(std::string(id));
        if (found == by_id.end()) return std::nullopt;
        return found->second;
    });
}

void set_tray_checked(const webshell::AppHandle& app, std::string_view id, bool checked) {
    // Check marks are set only on entries recorded as checks.
    if (tray_item_by_id(app, id) != std::optional<bool>(true)) return;
    if (const auto tray = current_tray(app)) (void)tray->set_checked(id, checked);
}

void set_tray_item_text(const webshell::AppHandle& app, std::string_view id, std::string_view text) {
    // Text may change on any recorded entry, plain or check.
    if (!tray_item_by_id(app, id)) return;
    if (const auto tray = current_tray(app)) (void)tray->set_text(id, text);
}

void relabel_tray(const webshell::AppHandle& app) {
    Shell& shell = app.state<Shell>();
    ShellTrayTexts texts(app);
    set_tray_item_text(texts, kTrayOpenId, open_text(shell.display_name));
    set_tray_item_text(texts, kTrayAutostartId, translate("shell.tray.autostart"));
    set_tray_item_text(texts, kTrayQuitId, translate("shell.tray.quit"));
    const auto labels = shell.tray_labels.get();
    // Each application entry's label key is translated again in the current language.
    for (const auto& [id, label_key] : labels) set_tray_item_text(texts, id, translate(label_key));
}

}  // namespace kelvra
