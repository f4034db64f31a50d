// The tray icon and its menu.
//
//   auto tray = webshell::create_tray(app, options, {.on_menu = ..., .on_icon = ...});
//   tray.value()->set_checked("pause", true);
//
// The desktop tray is a StatusNotifierItem on the session bus with a com.canonical.dbusmenu menu, registered
// with the StatusNotifierWatcher; while no watcher is on the bus it is an XEmbed tray icon (an X window of its
// own docked into the system tray, drawn without a toolkit) instead, and it moves to the watcher when one
// appears. Neither starts GTK; only a menu the program shows itself (the XEmbed icon's right click) does. The
// memory tray stands in for it in the headless
// backend: tests read its state and raise its events.
//
// Threads. Menu and icon events reach the handlers on the event-loop thread (the thread iterating the tray's
// GLib main context). Every operation may be called from any thread; changes are carried out on the event loop
// and never wait for it, except rect(), which asks the window system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "webshell/window.hpp"

extern "C" {
typedef struct _GMainContext GMainContext;
}

namespace webshell {

class AppHandle;

struct TrayMenuItem {
    enum class Kind { Plain, Check, Separator };

    Kind kind = Kind::Plain;
    std::string id = {};    // unique within the menu; empty for a separator
    std::string text = {};  // shown as written (no mnemonics)
    bool enabled = true;
    bool checked = false;   // check items only

    static TrayMenuItem plain(std::string id, std::string text, bool enabled = true);
    static TrayMenuItem check(std::string id, std::string text, bool checked, bool enabled = true);
    static TrayMenuItem separator();
    bool operator==(const TrayMenuItem&) const = default;
};

// An icon image: straight (not premultiplied) RGBA, 8 bits per channel, rows top to bottom, no padding.
struct TrayIconImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba = {};

    // Decodes PNG data (or any format the system's image loaders read, such as SVG when a loader for it is
    // installed). Images larger than 256 pixels on a side are scaled down to fit.
    static base::Result<TrayIconImage> decode(std::span<const std::uint8_t> data);
    bool operator==(const TrayIconImage&) const = default;
};

struct TrayOptions {
    std::string id = "main";                  // names the icon to the tray host
    std::string title = {};                   // the application's name, for hosts that list their icons
    std::string tooltip = {};
    std::optional<TrayIconImage> icon = {};   // the image
    std::string icon_name = {};               // a themed icon name; hosts prefer it when their theme has it
    std::vector<TrayMenuItem> menu = {};      // shown on a right click
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

// A click on the icon. A StatusNotifierItem host reports a finished left click (Activate) as Left/Up, a middle
// click as Middle/Up and a request for the menu as Right/Up; the XEmbed icon reports every press and release.
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick };

    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    MouseButtonState state = MouseButtonState::Up;
    PhysicalPosition position = {};  // the pointer on the screen, physical pixels, as the host reports it
    std::optional<Rect> rect = {};   // the icon's rectangle when the host tells it
};

struct TrayMenuEvent {
    std::string id = {};  // the chosen item; a check item has already toggled its mark
};

struct TrayHandlers {
    std::function<void(const TrayMenuEvent&)> on_menu = {};
    std::function<void(const TrayIconEvent&)> on_icon = {};
};

enum class TrayHost {
    None,            // not shown (yet): no tray host found so far
    StatusNotifier,  // registered with the StatusNotifierWatcher
    XEmbed,          // an icon window docked into the system tray (or waiting for one)
    Memory,          // the headless stand-in
};

struct TrayStatus {
    TrayHost host = TrayHost::None;
    bool embedded = false;  // a tray shows the icon now (XEmbed: the icon is docked in a system tray)
};

class Tray {
public:
    virtual ~Tray() = default;

    // Menu items by id. An unknown id, or an item of another kind (a check mark on a plain item, a text on a
    // separator), is an error and changes nothing.
    virtual base::Status set_checked(std::string_view id, bool checked) = 0;
    virtual base::Status set_text(std::string_view id, std::string_view text) = 0;
    virtual base::Status set_enabled(std::string_view id, bool enabled) = 0;

    virtual base::Status set_tooltip(std::string_view text) = 0;
    virtual base::Status set_icon(TrayIconImage image) = 0;
    virtual base::Status set_icon_name(std::string_view name) = 0;

    // The current menu, as the host shows it.
    virtual std::vector<TrayMenuItem> menu() const = 0;
    // The icon's rectangle on the screen in physical pixels, or nullopt when the host does not tell it (a
    // StatusNotifierItem host never does). With the XEmbed icon the event loop is asked, so called from
    // another thread this waits for it (up to two seconds, then an error).
    virtual base::Result<std::optional<Rect>> rect() const = 0;
    virtual TrayStatus status() const = 0;
};

// The tray of the desktop session. Errors: a menu with an empty or repeated id, or an icon image whose size
// does not match its pixels. `context` is the event loop (nullptr: the default main context, which is the GTK
// backend's). The icon appears once the tray host is found; status() tells which one it is.
base::Result<std::shared_ptr<Tray>> create_desktop_tray(TrayOptions options, TrayHandlers handlers,
                                                        GMainContext* context = nullptr);

// The tray of the application's backend: the desktop tray with the GTK backend, a MemoryTray with the headless
// one (tests reach it with std::dynamic_pointer_cast<MemoryTray>). Handlers run on the event-loop thread.
base::Result<std::shared_ptr<Tray>> create_tray(const AppHandle& app, TrayOptions options, TrayHandlers handlers);

// The headless backend's tray: keeps its state in memory and lets tests raise its events.
class MemoryTray final : public Tray {
public:
    // Same validation as create_desktop_tray. Handlers run on the thread iterating `context`.
    static base::Result<std::shared_ptr<MemoryTray>> create(TrayOptions options, TrayHandlers handlers,
                                                            GMainContext* context = nullptr);
    ~MemoryTray() override;

    base::Status set_checked(std::string_view id, bool checked) override;
    base::Status set_text(std::string_view id, std::string_view text) override;
    base::Status set_enabled(std::string_view id, bool enabled) override;
    base::Status set_tooltip(std::string_view text) override;
    base::Status set_icon(TrayIconImage image) override;
    base::Status set_icon_name(std::string_view name) override;
    std::vector<TrayMenuItem> menu() const override;
    base::Result<std::optional<Rect>> rect() const override;
    TrayStatus status() const override;

    // Test side. choose() and click() deliver on the event loop and wait until the handler has returned (run
    // directly when called on the loop thread). Choosing a separator, a disabled item or an unknown id is an
    // error and delivers nothing.
    base::Status choose(std::string_view id);
    base::Status click(TrayIconEvent event);
    void set_rect(std::optional<Rect> rect);  // what rect() answers; none at first
    std::string tooltip() const;
    std::optional<TrayIconImage> icon() const;
    std::string icon_name() const;
    std::string id() const;

private:
    struct State;
    explicit MemoryTray(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace webshell
