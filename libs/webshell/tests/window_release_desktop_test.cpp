// A window hidden for its release delay gives its page and web view up, the web engine's processes end, and the
// engine's code pages are given back, and the next show loads the page anew, with its page API.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>

#include "gtk/gtk_testing.hpp"
#include "gtk/resident_code.hpp"
#include "webshell/app.hpp"
#include "webshell_test_assets.hpp"

using namespace webshell;
using namespace std::chrono_literals;
namespace t = webshell::detail::testing;

namespace {

// The processes this one started (the web engine's), read from every thread's list of children.
std::string children() {
    std::string all;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (dirent* task = ::readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            std::ifstream in(std::string("/proc/self/task/") + task->d_name + "/children");
            std::string line;
            std::getline(in, line);
            all += line;
        }
        ::closedir(tasks);
    }
    return all;
}

// Kilobytes of the web engine's library resident in this process now.
std::size_t engine_code_resident_kb() {
    std::ifstream in("/proc/self/smaps");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t total = 0;
    for (const auto& mapping : webshell::detail::parse_smaps(text)) {
        if (mapping.path.find("/libwebkit2gtk-") != std::string::npos) total += mapping.resident_kb;
    }
    return total;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return done();
}

Json page(const Window& window, const std::string& script) {
    auto r = t::run_page_script(window, script, Json::object(), 30s);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.value_or(nullptr);
}

// The checks, on a thread of their own while the loop runs; the application ends whatever they find.
void release_and_show_again(const AppHandle& handle) {
    WindowConfig w;
    w.label = "main";
    w.visible = false;
    w.release_hidden_after = 200ms;
    auto window = handle.create_window(w);
    ASSERT_TRUE(window.ok()) << window.error();
    ASSERT_TRUE(t::wait_page_loaded(*window, 30s).ok());
    ASSERT_TRUE(window->show().ok());
    page(*window, "window.marker = 1; return null;");
    EXPECT_NE(children(), "") << "the web engine runs while the page is shown";
    const std::size_t shown_kb = engine_code_resident_kb();

    // Hidden for longer than the delay: the page goes, and with the last view the engine's processes.
    ASSERT_TRUE(window->hide().ok());
    EXPECT_TRUE(eventually([&] { return !t::holds_page(*window).value_or(true); }));
    EXPECT_TRUE(eventually([] { return children().empty(); })) << children();
    EXPECT_FALSE(t::wait_page_loaded(*window, 1s).ok());
    // A little later the engine's code pages are given back too.
    EXPECT_TRUE(eventually([&] { return engine_code_resident_kb() < shown_kb / 4; }))
        << engine_code_resident_kb() << " kB of " << shown_kb << " kB still resident";

    // Shown again: a fresh page, which reaches the application as before.
    ASSERT_TRUE(window->show().ok());
    ASSERT_TRUE(t::wait_page_loaded(*window, 30s).ok());
    EXPECT_EQ(page(*window, "return window.marker === undefined;"), Json(true));
    EXPECT_EQ(page(*window, "return await window.__WEBSHELL__.core.invoke('ping', {});"), Json("pong"));
    EXPECT_NE(children(), "");
}

}  // namespace

TEST(WindowRelease, AHiddenWindowLetsTheEngineGoAndLoadsItsPageAgainWhenShown) {
    Builder builder;
    builder.backend(Backend::Gtk).commands([](const AppHandle&, Invoke& call) {
        if (call.command() != "ping") return false;
        call.resolve("pong");
        return true;
    });
    AppConfig config;
    config.assets = &webshell_test_assets();
    auto app = builder.build(config);
    if (!app.ok()) GTEST_SKIP() << app.error();
    AppHandle handle = app->handle();
    std::thread worker([&] {
        release_and_show_again(handle);
        handle.exit(0);
    });
    EXPECT_EQ(app->run(), 0);
    worker.join();
}
