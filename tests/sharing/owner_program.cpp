// A small program on the shell for the owner-election test: started with a product slug and a display name,
// it runs the shell headless with a sharing key until it is ended. The test prepares its consent and names
// the folder of the machine-wide owner lock (DAYGLASS_SHARING_LOCK_FOLDER).
#include "kelvra/early_start.hpp"
#include "kelvra/service_config.hpp"
#include "kelvra/shell_config.hpp"
#include "webshell/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <slug> <display name>\n", argv[0]);
        return 2;
    }
    const std::string slug = argv[1];
    const std::string name = argv[2];
    // The test's folder for the machine-wide owner lock, so that tests never contend for the machine's.
    kelvra::ServiceConfig services;
    if (const char* folder = std::getenv("DAYGLASS_SHARING_LOCK_FOLDER")) services.sharing_lock_folder = folder;
    kelvra::publish_service_config(std::move(services));
    kelvra::ShellConfig config;
    config.slug = slug;
    config.display_name = name;
    config.sdk_api_key = "owner-election-test-key";
    kelvra::StartContext context;
    context.backend = webshell::Backend::Headless;
    context.redirect_output = false;
    webshell::Builder builder = kelvra::early_start(config, std::move(context));
    webshell::AppConfig app_config;
    app_config.identifier = "test.kelvra." + slug;
    app_config.product_name = name;
    app_config.version = "0.0.1";
    auto app = builder.build(std::move(app_config));
    if (!app.ok()) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    // The sharing threads may still be ending their step: the application is left in place, as the product does.
    std::exit(app->run());
}
