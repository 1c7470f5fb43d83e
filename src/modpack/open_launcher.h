// Opening the official Minecraft Launcher with the pack's profile selected. The game itself is
// started from there, not by this program.
#pragma once

#include <string>

#include "desktop/app_handle.h"
#include "modpack/manifest.h"
#include "support/result.h"

namespace pvl::modpack {

// After the manifest is loaded: the launcher profiles written again (12-second client), then
// "minecraft://" handed to the desktop's handler; answers "Minecraft Launcher opened.".
Result<std::string> open_minecraft_launcher(desktop::AppHandle& app,
                                            const QuenrikManifest& manifest);

// The command `open_minecraft_launcher`: loads the manifest afresh, then as above.
Result<std::string> open_minecraft_launcher(desktop::AppHandle& app);

// The command's answer as the dispatcher hands it to the page: a JSON string.
Result<std::string> open_minecraft_launcher_answer(desktop::AppHandle& app);

}  // namespace pvl::modpack
