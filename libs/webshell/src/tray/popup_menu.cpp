#include "tray/popup_menu.hpp"

#include "gtk/gtk_init.hpp"
#include "gtk/modules.hpp"

namespace webshell::tray_detail {

std::unique_ptr<PopupMenu> make_popup_menu(const std::vector<TrayMenuItem>& items,
                                           std::function<void(std::size_t)> on_choose) {
    if (!detail::gtk_display_open() && !detail::gtk_on_demand()) return nullptr;
    using Factory = PopupMenu* (*)(const std::vector<TrayMenuItem>*, std::function<void(std::size_t)>*);
    const auto factory =
        detail::module_symbol(WEBSHELL_GTK_MODULE_NAME, WEBSHELL_GTK_MODULE_BUILT, "webshell_gtk_popup_menu");
    if (!factory) return nullptr;
    return std::unique_ptr<PopupMenu>(reinterpret_cast<Factory>(*factory)(&items, &on_choose));
}

}  // namespace webshell::tray_detail
