// How the web view paints on a machine without a GPU.
#pragma once

#include <filesystem>
#include <functional>

namespace pvl::desktop {

using EnvironmentLookup = std::function<const char*(const char*)>;

// Whether the engine should paint on the CPU. With no GPU its GPU path runs on a software
// renderer and compiles its shaders on every first start (several CPU-seconds before the first
// frame); its CPU path draws the same pixels for a fraction. No GPU means no render node under
// `dri_dir` (a machine with a GPU has /dev/dri/renderD*), or Mesa told to render in software; a
// choice made in the environment for the engine stands. Nothing here starts EGL.
bool should_paint_on_cpu(const std::filesystem::path& dri_dir, const EnvironmentLookup& getenv);

// Applies the choice for this process and the engine's processes it starts. Before any thread
// but the main one runs: it changes the environment.
void choose_drawing_path();

}  // namespace pvl::desktop
