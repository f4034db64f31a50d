/*
 * Builds the popup menu and tooltip by looking up factory functions in the GTK module and taking
 * ownership of the objects they return. A factory is used only when GTK has a display, already
 * open or started on demand. Otherwise, or when the symbol is not found, the result is null and
 * the caller goes without the popup.
 */
#include "tray/popup_menu.hpp"

#include "gtk/gtk_init.hpp"
#include "gtk/modules.hpp"

namespace webshell::tray_detail {

namespace {

// The GTK module's factory `name`, once GTK runs on this thread.
template <class Factory>
Factory gtk_factory(const char* name) {
    // The module is not touched unless there is an open display or GTK can be started on demand.
    if (!detail::gtk_display_open() && !detail::gtk_on_demand()) return nullptr;
    const auto factory = detail::module_symbol(WEBSHELL_GTK_MODULE_NAME, WEBSHELL_GTK_MODULE_BUILT, name);
    // module_symbol yields an optional address, which is reinterpreted as the factory's function
    // type; that type has to match the module's export.
    return factory ? reinterpret_cast<Factory>(*factory) : nullptr;
}

}  // namespace

std::unique_ptr<PopupMenu> make_popup_menu(const std::vector<TrayMenuItem>& items,
                                           std::function<void(std::size_t)> on_choose) {
    using Factory = PopupMenu* (*)(const std::vector<TrayMenuItem>*, std::function<void(std::size_t)>*);
    const auto factory = gtk_factory<Factory>("webshell_gtk_popup_menu");
    // The factory gets pointers to items and on_choose that are valid only during the call. The
    // returned object is owned from here on and deleted through PopupMenu's virtual destructor.
    return std::unique_ptr<PopupMenu>(factory != nullptr ? factory(&items, &on_choose) : nullptr);
}

std::unique_ptr<PopupTooltip> make_popup_tooltip() {
    const auto factory = gtk_factory<PopupTooltip* (*)()>("webshell_gtk_popup_tooltip");
    // Null under the same conditions as the menu.
    return std::unique_ptr<PopupTooltip>(factory != nullptr ? factory() : nullptr);
}

}  // namespace webshell::tray_detail
