// The choice between GPU compositing and painting on the CPU, from render nodes laid out in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtk/gpu.hpp"

namespace webshell::detail {
namespace {

namespace fs = std::filesystem;

class RenderNodes : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("webshell-gpu-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "dev");
        fs::create_directories(root_ / "sys");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A device node (a plain file stands in) and, when `driver` is not empty, its sysfs driver link.
    void node(const std::string& name, const std::string& driver) {
        std::ofstream(root_ / "dev" / name).put('\n');
        if (driver.empty()) return;
        fs::create_directories(root_ / "sys" / name / "device");
        fs::create_directories(root_ / "drivers" / driver);
        fs::create_directory_symlink(root_ / "drivers" / driver, root_ / "sys" / name / "device" / "driver");
    }
    bool hardware() const { return has_hardware_render_node(root_ / "dev", root_ / "sys"); }

    fs::path root_;
};

TEST_F(RenderNodes, NoFolderOrNoRenderNodeIsNoGpu) {
    EXPECT_FALSE(has_hardware_render_node(root_ / "missing", root_ / "sys"));
    node("card0", "i915");  // a primary node alone does not render
    EXPECT_FALSE(hardware());
}

TEST_F(RenderNodes, SoftwareDriversDoNotCount) {
    node("renderD128", "vgem");
    node("renderD129", "vkms");
    node("renderD130", "");  // no driver to be seen
    EXPECT_FALSE(hardware());
    node("renderD131", "amdgpu");
    EXPECT_TRUE(hardware());
}

TEST(GpuCompositing, NeedsDirectRenderingAHardwareNodeAndNoForcedSoftware) {
    struct Case {
        GpuFacts facts;
        bool gpu;
    };
    const std::vector<Case> cases = {
        {{.software_forced = false, .server_has_dri = true, .hardware_render_node = true}, true},
        {{.software_forced = true, .server_has_dri = true, .hardware_render_node = true}, false},
        {{.software_forced = false, .server_has_dri = false, .hardware_render_node = true}, false},  // Xvfb on a GPU
        {{.software_forced = false, .server_has_dri = true, .hardware_render_node = false}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gpu_compositing(c.facts), c.gpu) << c.facts.software_forced << c.facts.server_has_dri
                                                   << c.facts.hardware_render_node;
    }
}

}  // namespace
}  // namespace webshell::detail
