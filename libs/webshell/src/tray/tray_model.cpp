/*
 * Keeps the tray's state under one mutex and turns each edit into a TrayChange, or into nothing
 * when the value was already so. Text from options and from text edits is repaired to valid UTF-8,
 * and validate checks menu ids and icon sizes separately. Every per-item edit goes through
 * edit_item: it finds the item by id under the lock and applies a lambda that answers whether
 * anything changed. choose applies a user's pick to the same items.
 */
#include "tray/tray_model.hpp"

#include <glib.h>

#include <memory>
#include <set>

namespace webshell {

TrayMenuItem TrayMenuItem::plain(std::string id, std::string text, bool enabled) {
    return {.kind = Kind::Plain, .id = std::move(id), .text = std::move(text), .enabled = enabled, .checked = false};
}

TrayMenuItem TrayMenuItem::check(std::string id, std::string text, bool checked, bool enabled) {
    return {.kind = Kind::Check, .id = std::move(id), .text = std::move(text), .enabled = enabled, .checked = checked};
}

TrayMenuItem TrayMenuItem::separator() { return {.kind = Kind::Separator}; }

namespace tray_detail {

using Kind = TrayMenuItem::Kind;

namespace {

// Texts go onto the bus and into GTK, which both require UTF-8: invalid bytes become U+FFFD.
std::string valid_utf8(std::string_view text) {
    // Valid text is copied as it is. Otherwise g_utf8_make_valid returns a new allocation, which
    // the unique_ptr frees after its contents are copied into the returned string.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
    std::unique_ptr<char, decltype(&g_free)> fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())),
                                                  &g_free);
    return fixed.get();
}

// Only the texts are repaired; ids are kept byte for byte.
std::vector<TrayMenuItem> valid_items(std::vector<TrayMenuItem> items) {
    for (auto& item : items) item.text = valid_utf8(item.text);
    return items;
}

}  // namespace

// A linear search that skips separators and answers the first index whose id matches. The first
// match is the only one once validate has refused repeated ids.
std::optional<std::size_t> TrayModel::find(std::string_view item_id) const {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind != Kind::Separator && items[i].id == item_id) return i;
    }
    return std::nullopt;
}

base::Status validate(const TrayIconImage& image) {
    // Each side must be between 1 and 1024, so 0 x 16 and 2048 x 16 are both refused.
    if (image.width == 0 || image.height == 0 || image.width > 1024 || image.height > 1024) {
        return base::Error{"tray icon image of unusable size " + std::to_string(image.width) + " x " +
                           std::to_string(image.height)};
    }
    // The data must hold exactly four bytes per pixel. A 16 x 16 image needs 1024 bytes, and 1023
    // or 1025 is refused.
    if (image.rgba.size() != std::size_t{image.width} * image.height * 4) {
        return base::Error{"tray icon image has " + std::to_string(image.rgba.size()) + " bytes for " +
                           std::to_string(image.width) + " x " + std::to_string(image.height) + " pixels"};
    }
    return {};
}

base::Status validate(const TrayOptions& options) {
    // The string_views point into options.menu, which outlives this set.
    std::set<std::string_view> ids;
    for (const auto& item : options.menu) {
        if (item.kind == Kind::Separator) {
            if (!item.id.empty()) return base::Error{"tray menu separator with the id \"" + item.id + "\""};
            continue;
        }
        if (item.id.empty()) return base::Error{"tray menu item \"" + item.text + "\" has no id"};
        // insert answers false in .second when the id is already in the set, which is a repeat.
        if (!ids.insert(item.id).second) return base::Error{"tray menu id \"" + item.id + "\" used twice"};
    }
    // The icon is checked only after the whole menu has passed.
    if (options.icon) return validate(*options.icon);
    return {};
}

// Texts are repaired here, but options are not validated here: validate is a separate call.
TrayModelBox::TrayModelBox(TrayOptions options)
    : model_{.id = valid_utf8(options.id),
             .title = valid_utf8(options.title),
             .tooltip = valid_utf8(options.tooltip),
             .icon_name = valid_utf8(options.icon_name),
             .icon = std::move(options.icon),
             .items = valid_items(std::move(options.menu))} {}

// change answers Result<bool>. An error is passed on, false becomes an empty change, and true
// becomes an Item change at the item's index. change runs while the mutex is held, so it must not
// call back into this box.
template <class F>
TrayModelBox::Edit TrayModelBox::edit_item(std::string_view id, F&& change) {
    std::lock_guard lock(mutex_);
    const auto index = model_.find(id);
    if (!index) return base::Error{"no tray menu item \"" + std::string(id) + "\""};
    auto changed = std::forward<F>(change)(model_.items[*index]);
    if (!changed) return base::Error{changed.error()};
    if (!*changed) return std::optional<TrayChange>{};
    return std::optional<TrayChange>{TrayChange{TrayChange::What::Item, *index}};
}

TrayModelBox::Edit TrayModelBox::set_checked(std::string_view id, bool checked) {
    return edit_item(id, [&](TrayMenuItem& item) -> base::Result<bool> {
        if (item.kind != Kind::Check) return base::Error{"tray menu item \"" + item.id + "\" has no check mark"};
        // std::exchange stores the new mark and answers the old one, so a change is reported only
        // when they differ. Setting true on an item already checked answers false.
        return std::exchange(item.checked, checked) != checked;
    });
}

TrayModelBox::Edit TrayModelBox::set_text(std::string_view id, std::string_view text) {
    // The text is repaired before the lock is taken and is captured by value.
    return edit_item(id, [text = valid_utf8(text)](TrayMenuItem& item) -> base::Result<bool> {
        if (item.text == text) return false;
        item.text = text;
        return true;
    });
}

TrayModelBox::Edit TrayModelBox::set_enabled(std::string_view id, bool enabled) {
    return edit_item(id, [&](TrayMenuItem& item) -> base::Result<bool> {
        // Any item that find can reach may be disabled, check items included; separators never
        // match.
        return std::exchange(item.enabled, enabled) != enabled;
    });
}

// The member pointer lets tooltip and icon name share one path; what names the change to report.
TrayModelBox::Edit TrayModelBox::set_text_field(std::string TrayModel::*field, std::string_view text,
                                                TrayChange::What what) {
    // The text is repaired outside the lock, and the stored text is compared with the repaired
    // form.
    std::string valid = valid_utf8(text);
    std::lock_guard lock(mutex_);
    if (model_.*field == valid) return std::optional<TrayChange>{};
    model_.*field = std::move(valid);
    return std::optional<TrayChange>{TrayChange{what}};
}

TrayModelBox::Edit TrayModelBox::set_tooltip(std::string_view text) {
    return set_text_field(&TrayModel::tooltip, text, TrayChange::What::Tooltip);
}

TrayModelBox::Edit TrayModelBox::set_icon(TrayIconImage image) {
    // The image is checked before locking. Images are not compared, so an Icon change is reported
    // even when the new image equals the old one.
    if (auto valid = validate(image); !valid) return base::Error{valid.error()};
    std::lock_guard lock(mutex_);
    model_.icon = std::move(image);
    return std::optional<TrayChange>{TrayChange{TrayChange::What::Icon}};
}

TrayModelBox::Edit TrayModelBox::set_icon_name(std::string_view name) {
    // A new icon name is reported as an Icon change, like a new image.
    return set_text_field(&TrayModel::icon_name, name, TrayChange::What::Icon);
}

// index counts every entry in items, separators included.
std::optional<std::string> TrayModelBox::choose(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index >= model_.items.size()) return std::nullopt;
    TrayMenuItem& item = model_.items[index];
    if (item.kind == Kind::Separator || !item.enabled) return std::nullopt;
    // The mark is flipped in the model itself, so what is read afterwards shows the new state.
    if (item.kind == Kind::Check) item.checked = !item.checked;
    return item.id;
}

}  // namespace tray_detail
}  // namespace webshell
