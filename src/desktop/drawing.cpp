#include "desktop/drawing.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "desktop/process.h"

namespace pvl::desktop {

namespace {

constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

bool has_render_node(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (std::string_view(it->path().filename().c_str()).starts_with("renderD"))
            return true;
    }
    return false;
}

bool set_to_true(const char* value) {
    return value && *value && std::strcmp(value, "0") != 0 && std::strcmp(value, "false") != 0;
}

}  // namespace

bool should_paint_on_cpu(const std::filesystem::path& dri_dir, const EnvironmentLookup& getenv) {
    if (getenv(kCpuRendering))
        return false;  // the user's (or the engine's) own choice, left as it is
    if (set_to_true(getenv("LIBGL_ALWAYS_SOFTWARE")))
        return true;
    return !has_render_node(dri_dir);
}

void choose_drawing_path() {
    // Only for the engine: a browser or game launcher started from here has a GPU of its own to
    // look for, and a restarted launcher chooses again.
    if (should_paint_on_cpu("/dev/dri", [](const char* name) { return std::getenv(name); }))
        set_for_own_processes(kCpuRendering, "1");
}

}  // namespace pvl::desktop
