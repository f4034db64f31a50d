// The behavioural suite on the GTK backend, inside a private desktop.
#include "gtk/gtk_testing.hpp"
#include "support/behaviour_suite.hpp"

namespace webshell::testing {
namespace {

struct GtkHarness {
    static constexpr Backend kBackend = Backend::Gtk;
    // Calls the command from the window's page through window.__WEBSHELL__, as the page's own script would.
    static Answer invoke(const AppHandle&, const Window& window, std::string cmd, Json args) {
        if (auto loaded = detail::testing::wait_page_loaded(window, 20s); !loaded) return base::Error{loaded.error()};
        auto r = detail::testing::run_page_script(window, R"(
            try {
                return { ok: true, value: await window.__WEBSHELL__.core.invoke(args.cmd, args.args) };
            } catch (e) {
                return { ok: false, error: e, type: typeof e };
            })",
                                                  Json{{"cmd", cmd}, {"args", args}}, 20s);
        if (!r) return base::Error{"script: " + r.error()};
        if ((*r)["ok"] == true) return (*r)["value"];
        EXPECT_EQ((*r)["type"], "string");
        return base::Error{(*r)["error"].get<std::string>()};
    }
    static base::Result<bool> request_close(const AppHandle&, const Window& window) {
        return detail::testing::request_close(window);
    }
    static base::Status minimize(const AppHandle&, const Window& window) { return detail::testing::iconify(window); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, Behaviour, GtkHarness);

}  // namespace
}  // namespace webshell::testing
