// The state every tray backend shows: menu, tooltip and icon, behind a lock, with the edits of the Tray
// interface. Backends show a change on their event loop after the edit has returned it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webshell/tray.hpp"

namespace webshell::tray_detail {

struct TrayModel {
    std::string id;
    std::string title;
    std::string tooltip;
    std::string icon_name;
    std::optional<TrayIconImage> icon;
    std::vector<TrayMenuItem> items;

    std::optional<std::size_t> find(std::string_view item_id) const;
};

// What an edit changed.
struct TrayChange {
    enum class What { Item, Tooltip, Icon };
    What what = What::Item;
    std::size_t index = 0;  // the menu item, for Item
};

// Empty or repeated ids, ids on separators, images whose pixels do not match their size.
base::Status validate(const TrayOptions& options);
base::Status validate(const TrayIconImage& image);

class TrayModelBox {
public:
    explicit TrayModelBox(TrayOptions options);

    // Each edit answers what changed (nothing when the value was already so) or why it cannot be made.
    using Edit = base::Result<std::optional<TrayChange>>;
    Edit set_checked(std::string_view id, bool checked);
    Edit set_text(std::string_view id, std::string_view text);
    Edit set_enabled(std::string_view id, bool enabled);
    Edit set_tooltip(std::string_view text);
    Edit set_icon(TrayIconImage image);
    Edit set_icon_name(std::string_view name);

    // The user chose menu item `index`: a check item toggles its mark. Answers the item's id, or nothing when
    // the item cannot be chosen (a separator, disabled, out of range).
    std::optional<std::string> choose(std::size_t index);

    template <class F>
    auto read(F&& reader) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(reader)(static_cast<const TrayModel&>(model_));
    }

private:
    template <class F>
    Edit edit_item(std::string_view id, F&& change);
    Edit set_text_field(std::string TrayModel::*field, std::string_view text, TrayChange::What what);

    mutable std::mutex mutex_;
    TrayModel model_;
};

}  // namespace webshell::tray_detail
