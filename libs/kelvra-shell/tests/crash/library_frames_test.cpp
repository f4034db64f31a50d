// Stack frames inside the sharing library, which the SDK loads from the descriptor it checked the bytes
// through: they name the library's file, as the frames of every other module do.
#include "kelvra/crash/entry_text.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "kelvra/sdk/client.hpp"
#include "kelvra/sdk/config.hpp"
#include "kelvra/sdk/libfile.hpp"
#include "kelvra/sdk/native.hpp"
#include "standins.hpp"

namespace {

using namespace kelvra;

TEST(LibraryFrames, AFrameInsideTheLoadedLibraryNamesItsFile) {
    const sdk::testing::TestSigner signer;
    const sdk::testing::TempDir temp;
    sdk::SdkConfig config;
    config.library_public_key = signer.public_key;
    sdk::configure(config);
    const auto library = sdk::library_folder(temp.path()) / "libcorvane.so";
    const auto bytes = sdk::testing::read_bytes(CORVANE_STANDIN_PATH);
    sdk::testing::write_bytes(library, bytes);
    sdk::testing::write_text(sdk::signature_path(library), signer.sign(bytes));

    sdk::ClientOptions options;
    options.api_key = "key-1";
    options.device_name = "Dayglass";
    options.storage_dir = temp.path();
    const auto client = *sdk::SdkClient::create(options);
    const auto initialized = client->initialize();
    ASSERT_TRUE(initialized.ok()) << initialized.error();
    ASSERT_EQ(sdk::loaded_library_path(), library);

    // RTLD_NOLOAD returns a handle only to a library already loaded, here by the SDK. The dlclose
    // right after dlsym drops only the reference this dlopen took.
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    void* inside = dlsym(module, "GetVersion_C");
    dlclose(module);
    ASSERT_NE(inside, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(inside, &info), 0);
    // The expected offset is the symbol's address minus the load base that dladdr reports for its
    // file.
    const auto offset = reinterpret_cast<std::uintptr_t>(inside) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);

    const std::array<void*, 1> addresses{inside};
    // The frame must name the file alone, libcorvane.so, without its folder.
    EXPECT_EQ(frame_lines(addresses), frame_line(0, "libcorvane.so", offset));
    client->shutdown_session();
}

}  // namespace
