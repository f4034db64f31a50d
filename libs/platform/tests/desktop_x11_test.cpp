// Runs inside a private X server with a window manager and a session bus of its own.
// GoogleTest comes before Xlib, whose macros (None, Bool, Status) would clash with it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Rect;

// A window of our own, made with plain Xlib, and the helpers to drive the window manager.
class Probe {
public:
    Probe() : dpy_(XOpenDisplay(nullptr)) {
        if (dpy_ == nullptr) return;
        root_ = DefaultRootWindow(dpy_);
        XSelectInput(dpy_, root_, PropertyChangeMask);
    }
    ~Probe() {
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    Display* display() const { return dpy_; }

    Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }

    Window create(int x, int y, unsigned w, unsigned h, const char* instance, const char* cls) {
        const Window win = XCreateSimpleWindow(dpy_, root_, x, y, w, h, 0, 0, 0xffffff);
        XSelectInput(dpy_, win, PropertyChangeMask | StructureNotifyMask);
        XClassHint hint{const_cast<char*>(instance), const_cast<char*>(cls)};
        XSetClassHint(dpy_, win, &hint);
        XSizeHints size{};
        size.flags = USPosition | USSize;
        size.x = x;
        size.y = y;
        size.width = static_cast<int>(w);
        size.height = static_cast<int>(h);
        XSetWMNormalHints(dpy_, win, &size);
        const long pid = getpid();
        XChangeProperty(dpy_, win, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        return win;
    }

    void set_type(Window win, const char* type) {
        const Atom value = atom(type);
        XChangeProperty(dpy_, win, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    }

    void map(Window win) {
        XMapWindow(dpy_, win);
        XFlush(dpy_);
    }

    // A message to the window manager about `win`, as pagers and applications send them.
    void tell_wm(Window win, const char* message, long l0, long l1 = 0, long l2 = 0, long l3 = 0) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = win;
        e.xclient.message_type = atom(message);
        e.xclient.format = 32;
        e.xclient.data.l[0] = l0;
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(dpy_);
    }

    bool has_property(Window win, const char* name) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(dpy_, win, atom(name), 0, 1, False, AnyPropertyType, &type, &format,
                                              &count, &after, &data) == Success &&
                           type != 0;
        if (data != nullptr) XFree(data);
        return found;
    }

    // Waits, woken by the property and structure events that the window manager's changes cause, until
    // `done` holds; false after `limit`.
    bool await(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (XPending(dpy_) > 0) {
                XEvent e;
                XNextEvent(dpy_, &e);
            }
            if (done()) return true;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= 0ms) return false;
            pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
            // A bounded slice, so a change that reaches us without an event is still noticed.
            poll(&pfd, 1, static_cast<int>(std::min<long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 200)));
        }
    }

    // The client area's origin in screen coordinates and the frame the window manager put around it.
    Rect expected_outer(Window win, unsigned w, unsigned h) {  // NOLINT(bugprone-easily-swappable-parameters)
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(dpy_, win, root_, 0, 0, &x, &y, &child);
        long frame[4] = {0, 0, 0, 0};
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, win, atom("_NET_FRAME_EXTENTS"), 0, 4, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data) == Success &&
            data != nullptr) {
            if (count == 4)
                for (int i = 0; i < 4; ++i) frame[i] = reinterpret_cast<long*>(data)[i];
            XFree(data);
        }
        return Rect{static_cast<std::int32_t>(x - frame[0]), static_cast<std::int32_t>(y - frame[2]),
                    static_cast<std::int32_t>(x + static_cast<int>(w) + frame[1]),
                    static_cast<std::int32_t>(y + static_cast<int>(h) + frame[3])};
    }

private:
    Display* dpy_;
    Window root_ = 0;
};

// One X connection serves every test: a new connection may be handed the window ids of a closed one, and a
// window manager still busy forgetting an old window can mistake a new window with its id for it.
class LinuxDesktopOnX : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared_probe = new Probe(); }
    static void TearDownTestSuite() {
        delete shared_probe;
        shared_probe = nullptr;
    }

    void SetUp() override { ASSERT_NE(probe.display(), nullptr) << "needs DISPLAY"; }
    void TearDown() override {
        if (probe.display() == nullptr) return;
        for (const Window w : windows_) XDestroyWindow(probe.display(), w);
        XSync(probe.display(), False);
    }

    // A mapped probe window of known class and process, once the window manager has taken it on (requests
    // about a window it does not manage yet are ignored). A window manager still starting up may drop the
    // map request, so it is repeated until the window is managed.
    Window open_window(int x, int y, unsigned w, unsigned h, const std::function<void(Window)>& prepare = {}) {
        const Window win = probe.create(x, y, w, h, "dayglass-probe", "DayglassProbe");
        windows_.push_back(win);
        if (prepare) prepare(win);
        EXPECT_TRUE(probe.await([&] {
            if (probe.has_property(win, "WM_STATE")) return true;
            probe.map(win);
            return false;
        })) << "the window manager never took the window on";
        return win;
    }

    // Windows made outside open_window that the test wants gone at its end.
    Window keep(Window w) {
        windows_.push_back(w);
        return w;
    }

    static inline Probe* shared_probe = nullptr;
    Probe& probe = *shared_probe;
    std::unique_ptr<platform::Desktop> desktop = platform::make_linux_desktop();

private:
    std::vector<Window> windows_;
};

constexpr long kAdd = 1;
constexpr long kRemove = 0;
constexpr long kFromPager = 2;

TEST_F(LinuxDesktopOnX, ReportsTheActiveWindowItsGeometryMonitorAndFullScreenState) {
    const Window win = open_window(100, 120, 300, 200);
    probe.tell_wm(win, "_NET_ACTIVE_WINDOW", kFromPager, CurrentTime);
    ASSERT_TRUE(probe.await([&] {
        const auto fg = desktop->foreground_window();
        return fg && fg->id == win;
    })) << "the window manager never made the window active";

    EXPECT_EQ(desktop->foreground_window(), (platform::ForegroundWindow{win, static_cast<std::uint32_t>(getpid())}));
    desktop->rest();  // changes are no longer followed: the next question asks the server again
    EXPECT_EQ(desktop->foreground_window(), (platform::ForegroundWindow{win, static_cast<std::uint32_t>(getpid())}));
    EXPECT_EQ(desktop->window_process_id(win), static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(desktop->window_class(win), "DayglassProbe");
    Rect framed{};
    ASSERT_TRUE(probe.await([&] {
        framed = probe.expected_outer(win, 300, 200);
        return desktop->window_rect(win) == framed;
    })) << "outer rectangle differs from the frame around the client area";
    EXPECT_GE(framed.right - framed.left, 300);
    const auto monitor = desktop->nearest_monitor(win);
    ASSERT_TRUE(monitor.has_value());
    EXPECT_EQ(monitor->full, (Rect{0, 0, 1280, 800}));
    EXPECT_FALSE(desktop->notification_busy());

    probe.tell_wm(win, "_NET_WM_STATE", kAdd, static_cast<long>(probe.atom("_NET_WM_STATE_FULLSCREEN")), 0, kFromPager);
    ASSERT_TRUE(probe.await([&] { return desktop->notification_busy() && desktop->window_rect(win) == Rect{0, 0, 1280, 800}; }))
        << "never became full screen";
    EXPECT_EQ(desktop->nearest_monitor(win)->full, (Rect{0, 0, 1280, 800}));

    probe.tell_wm(win, "_NET_WM_STATE", kRemove, static_cast<long>(probe.atom("_NET_WM_STATE_FULLSCREEN")), 0, kFromPager);
    ASSERT_TRUE(probe.await([&] { return !desktop->notification_busy(); }));
}

// Some window managers leave a closed window's id as the active one: it counts as no window, and a window
// named active afterwards is followed again.
TEST_F(LinuxDesktopOnX, AnActiveWindowThatIsGoneCountsAsNoneUntilAnotherIsNamed) {
    Display* dpy = probe.display();
    const Window root = DefaultRootWindow(dpy);
    auto name_active = [&](Window win) {
        const auto value = static_cast<long>(win);
        XChangeProperty(dpy, root, probe.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        XSync(dpy, False);
    };
    const auto self = static_cast<std::uint32_t>(getpid());
    // Windows that are never mapped, so that the window manager leaves the property to the test.
    const Window closed = probe.create(10, 10, 50, 50, "dayglass-probe", "DayglassProbe");
    name_active(closed);
    ASSERT_TRUE(probe.await([&] { return desktop->foreground_window() == platform::ForegroundWindow{closed, self}; }));

    XDestroyWindow(dpy, closed);
    XSync(dpy, False);
    EXPECT_EQ(desktop->foreground_window(), (platform::ForegroundWindow{closed, 0}));  // found gone
    EXPECT_EQ(desktop->foreground_window(), std::nullopt);
    EXPECT_FALSE(desktop->notification_busy());

    const Window next = keep(probe.create(10, 10, 50, 50, "dayglass-probe", "DayglassProbe"));
    name_active(next);
    EXPECT_TRUE(probe.await([&] { return desktop->foreground_window() == platform::ForegroundWindow{next, self}; }));
    XDeleteProperty(dpy, root, probe.atom("_NET_ACTIVE_WINDOW"));
    XSync(dpy, False);
}

TEST_F(LinuxDesktopOnX, DocksReserveTheirEdgeOfTheWorkAreaAndReportTheTaskbarClass) {
    const Window win = open_window(200, 200, 320, 240);
    ASSERT_TRUE(desktop->nearest_monitor(win).has_value());
    EXPECT_EQ(desktop->nearest_monitor(win)->work_area, (Rect{0, 0, 1280, 800}));

    const Window dock = open_window(0, 0, 1280, 30, [&](Window w) {
        probe.set_type(w, "_NET_WM_WINDOW_TYPE_DOCK");
        const long strut[12] = {0, 0, 30, 0, 0, 0, 0, 0, 0, 1279, 0, 0};  // top edge, 30 pixels, full width
        XChangeProperty(probe.display(), w, probe.atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(strut), 12);
    });
    ASSERT_TRUE(probe.await([&] {
        const auto m = desktop->nearest_monitor(win);
        return m && m->work_area == Rect{0, 30, 1280, 800};
    })) << "the work area never left out the dock";
    EXPECT_EQ(desktop->nearest_monitor(win)->full, (Rect{0, 0, 1280, 800}));
    EXPECT_EQ(desktop->window_class(dock), platform::kTaskbarWindowClass);

    const Window background = keep(probe.create(0, 0, 1280, 800, "desktop", "Desktop"));
    probe.set_type(background, "_NET_WM_WINDOW_TYPE_DESKTOP");
    XSync(probe.display(), False);
    EXPECT_EQ(desktop->window_class(background), platform::kDesktopWindowClass);

    const Window unnamed = XCreateSimpleWindow(probe.display(), DefaultRootWindow(probe.display()), 0, 0, 10, 10, 0, 0, 0);
    XSync(probe.display(), False);
    EXPECT_EQ(desktop->window_class(unnamed), "");
    XDestroyWindow(probe.display(), unnamed);
    XSync(probe.display(), False);
    EXPECT_EQ(desktop->window_class(unnamed), std::nullopt);  // gone
    EXPECT_EQ(desktop->window_rect(unnamed), std::nullopt);
    EXPECT_EQ(desktop->nearest_monitor(unnamed), std::nullopt);
}

// The server knows which client made a window. Plain X programs (xlogo, xclock) do not name their process,
// and a sandboxed client writes _NET_WM_PID from inside its own process namespace: the server's answer wins.
TEST_F(LinuxDesktopOnX, WindowsReportTheProcessOfTheirClient) {
    const auto self = static_cast<std::uint32_t>(getpid());
    const std::pair<const char*, std::function<void(Window)>> cases[] = {
        {"names no process", [&](Window w) { XDeleteProperty(probe.display(), w, probe.atom("_NET_WM_PID")); }},
        {"names a process of its sandbox",
         [&](Window w) {
             const long inside_sandbox = 2;
             XChangeProperty(probe.display(), w, probe.atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                             reinterpret_cast<const unsigned char*>(&inside_sandbox), 1);
         }},
    };
    for (const auto& [what, prepare] : cases) {
        const Window win = open_window(150, 150, 240, 160, prepare);
        probe.tell_wm(win, "_NET_ACTIVE_WINDOW", kFromPager, CurrentTime);
        ASSERT_TRUE(probe.await([&] {
            const auto fg = desktop->foreground_window();
            return fg && fg->id == win;
        })) << what << ": the window manager never made the window active";
        EXPECT_EQ(desktop->foreground_window(), (platform::ForegroundWindow{win, self})) << what;
        EXPECT_EQ(desktop->window_process_id(win), self) << what;
    }

    // Not even mapped or named: still ours. Once destroyed, nobody's.
    const Window bare = XCreateSimpleWindow(probe.display(), DefaultRootWindow(probe.display()), 0, 0, 10, 10, 0, 0, 0);
    XSync(probe.display(), False);
    EXPECT_EQ(desktop->window_process_id(bare), self);
    XDestroyWindow(probe.display(), bare);
    XSync(probe.display(), False);
    EXPECT_EQ(desktop->window_process_id(bare), 0U);
}

TEST_F(LinuxDesktopOnX, IdleTimeStartsAgainAtInput) {
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    ASSERT_TRUE(XTestQueryExtension(probe.display(), &event, &error, &major, &minor));
    XTestFakeRelativeMotionEvent(probe.display(), 5, 5, CurrentTime);
    XSync(probe.display(), False);
    EXPECT_LE(desktop->idle_seconds(), 2U);
}

TEST_F(LinuxDesktopOnX, AnswersQueriesFromSeveralThreadsAtOnce) {
    const Window win = open_window(50, 50, 200, 100);
    ASSERT_TRUE(probe.await([&] { return desktop->window_rect(win).has_value(); }));
    std::vector<std::thread> threads;
    threads.reserve(4);
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                (void)desktop->foreground_window();
                if (desktop->window_class(win) != "DayglassProbe") ++wrong;
                if (!desktop->nearest_monitor(win)) ++wrong;
                (void)desktop->notification_busy();
                (void)desktop->idle_seconds();
                (void)desktop->session_locked();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

// Screen-saver and session-manager services of our own on the private session bus.
class FakeSessionServices {
public:
    std::atomic<bool> active{false};
    std::atomic<bool> inhibited{false};
    std::atomic<int> questions{0};  // calls answered

    // Changes the state and announces it as the real services do (the screen saver's inhibitors have no signal).
    void set_active(bool value) {
        active = value;
        emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
             g_variant_new("(b)", value));
    }
    void set_inhibited(bool value) {
        inhibited = value;
        emit("/org/gnome/SessionManager", "org.gnome.SessionManager", value ? "InhibitorAdded" : "InhibitorRemoved",
             g_variant_new("(o)", "/org/gnome/SessionManager/Inhibitor1"));
    }

    FakeSessionServices() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address != nullptr) {
            conn_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (conn_ == nullptr) {
            g_main_context_pop_thread_default(context_);
            ADD_FAILURE() << (error != nullptr ? error->message : "no session bus");
            if (error != nullptr) g_error_free(error);
            return;
        }
        node_ = g_dbus_node_info_new_for_xml(
            "<node>"
            " <interface name='org.freedesktop.ScreenSaver'>"
            "  <method name='GetActive'><arg type='b' direction='out'/></method>"
            "  <method name='HasInhibit'><arg type='b' direction='out'/></method>"
            " </interface>"
            " <interface name='org.gnome.SessionManager'>"
            "  <method name='IsInhibited'><arg type='u' direction='in'/><arg type='b' direction='out'/></method>"
            " </interface>"
            "</node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {&FakeSessionServices::on_call, nullptr, nullptr, {}};
        saver_id_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/ScreenSaver", node_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
        session_id_ = g_dbus_connection_register_object(conn_, "/org/gnome/SessionManager", node_->interfaces[1],
                                                        &vtable, this, nullptr, nullptr);
        g_main_context_pop_thread_default(context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }

    ~FakeSessionServices() {
        if (conn_ != nullptr) {
            release("org.freedesktop.ScreenSaver");
            release("org.gnome.SessionManager");
            g_dbus_connection_unregister_object(conn_, saver_id_);
            g_dbus_connection_unregister_object(conn_, session_id_);
        }
        g_main_loop_quit(loop_);
        if (thread_.joinable()) thread_.join();
        if (conn_ != nullptr) g_object_unref(conn_);
        if (node_ != nullptr) g_dbus_node_info_unref(node_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool own(const char* name) { return name_call("RequestName", g_variant_new("(su)", name, 4U)) == 1; }
    void release(const char* name) { name_call("ReleaseName", g_variant_new("(s)", name)); }

private:
    void emit(const char* path, const char* interface, const char* signal, GVariant* args) {
        g_dbus_connection_emit_signal(conn_, nullptr, path, interface, signal, args, nullptr);
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    }

    guint32 name_call(const char* method, GVariant* args) {
        GVariant* reply = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply == nullptr) return 0;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return result;
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeSessionServices*>(self_ptr);
        ++self->questions;
        bool answer = false;
        if (g_strcmp0(method, "GetActive") == 0) {
            answer = self->active;
        } else if (g_strcmp0(method, "HasInhibit") == 0) {
            answer = self->inhibited;
        } else if (g_strcmp0(method, "IsInhibited") == 0) {
            guint32 flags = 0;
            g_variant_get(params, "(u)", &flags);
            answer = (flags & 8U) != 0 && self->inhibited;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", answer));
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint saver_id_ = 0;
    guint session_id_ = 0;
    std::thread thread_;
};

// Asks until the answer is true; each call waits for its answer within the bus call limit, which a heavily
// loaded machine can exceed now and then (the answer is then "no").
bool eventually(const std::function<bool()>& ask) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ask())
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
}

TEST(LinuxDesktop, SessionServicesReportInhibitedIdleAndTheScreenSaver) {
    auto desktop = platform::make_linux_desktop();
    // Nothing on the bus answers yet.
    EXPECT_FALSE(desktop->notification_busy());
    EXPECT_FALSE(desktop->session_locked());

    for (const char* service : {"org.freedesktop.ScreenSaver", "org.gnome.SessionManager"}) {
        SCOPED_TRACE(service);
        const bool is_screen_saver = g_strcmp0(service, "org.freedesktop.ScreenSaver") == 0;
        FakeSessionServices services;
        ASSERT_TRUE(services.own(service));
        EXPECT_FALSE(desktop->notification_busy());
        services.set_inhibited(true);
        EXPECT_TRUE(eventually([&] { return desktop->notification_busy(); }));
        services.set_inhibited(false);
        EXPECT_TRUE(eventually([&] { return !desktop->notification_busy(); }));
        services.set_active(true);
        if (is_screen_saver) {
            EXPECT_TRUE(eventually([&] { return desktop->session_locked(); }));
        } else {
            EXPECT_FALSE(desktop->session_locked());
        }
        services.set_active(false);
        EXPECT_TRUE(eventually([&] { return !desktop->session_locked(); }));
        services.inhibited = true;
        services.release(service);
        EXPECT_TRUE(eventually([&] { return !desktop->notification_busy(); }));  // the service left: not busy
    }
}

// The lock state is asked once and then only after the screen saver announces a change: a change it does not
// announce is not seen, and asking again and again costs no call.
TEST(LinuxDesktop, TheLockStateIsKeptUntilTheScreenSaverAnnouncesAChange) {
    FakeSessionServices services;
    ASSERT_TRUE(services.own("org.freedesktop.ScreenSaver"));
    auto desktop = platform::make_linux_desktop();
    EXPECT_FALSE(desktop->session_locked());
    const int asked = services.questions;
    EXPECT_GE(asked, 1);
    services.active = true;  // not announced
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(desktop->session_locked());
    EXPECT_EQ(services.questions, asked);

    services.set_active(true);
    EXPECT_TRUE(eventually([&] { return desktop->session_locked(); }));
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(desktop->session_locked());
    EXPECT_EQ(services.questions, asked + 1);

    services.release("org.freedesktop.ScreenSaver");  // the service leaves: not locked
    EXPECT_TRUE(eventually([&] { return !desktop->session_locked(); }));
}

}  // namespace
