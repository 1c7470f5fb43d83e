/*
 * Tests should_paint_on_cpu, which decides from a DRI device folder and environment lookups
 * whether drawing should fall back to the CPU.
 */
#include "desktop/drawing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include <unistd.h>


namespace pvl::desktop {
namespace {

namespace fs = std::filesystem;

// The folders live under a temp root named by process id. "gpu" has a card and a renderD128 node,
// "card-only" only a card, "empty" nothing, and "missing" is never created.
TEST(DrawingPath, PaintsOnTheCpuOnlyWhereNoGpuIsThereAndNobodyChoseAlready) {
    const fs::path root = fs::temp_directory_path() / ("pvl-dri-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "gpu");
    fs::create_directories(root / "card-only");
    fs::create_directories(root / "empty");
    std::ofstream(root / "gpu" / "card0");
    std::ofstream(root / "gpu" / "renderD128");
    std::ofstream(root / "card-only" / "card0");

    struct Case {
        const char* dri;
        std::map<std::string, std::string> env;
        bool cpu;
    } cases[] = {
        {"gpu", {}, false},
        {"card-only", {}, true},  // a display controller with nothing to render on
        {"empty", {}, true},
        {"missing", {}, true},  // no /dev/dri at all: a virtual machine or a container
        {"gpu", {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true},
        {"gpu", {{"LIBGL_ALWAYS_SOFTWARE", "true"}}, true},
        {"gpu", {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, false},
        {"gpu", {{"LIBGL_ALWAYS_SOFTWARE", ""}}, false},
        {"missing", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, false},
        {"missing", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, false},  // already chosen
        {"gpu", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", ""}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}, false},
    };
    for (const auto& c : cases) {
        // Acts like getenv over the case's map, returning null for unset names so unset and empty
        // stay distinct.
        auto lookup = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(should_paint_on_cpu(root / c.dri, lookup), c.cpu) << c.dri << " " << c.env.size();
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace pvl::desktop
