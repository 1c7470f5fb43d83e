// Where the pack lives, and the one rule that keeps names from outside inside a base folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_handle.h"
#include "modpack/manifest.h"
#include "support/result.h"

namespace pvl::modpack {

// `base` followed by the "/"-separated parts of `relative`: empty and "." parts are skipped;
// an absolute text is refused with "Manifest path must be relative: {}", a ".." part (or a name
// holding a NUL byte, which no file name can) with "Manifest path is not allowed: {}". Looks at
// text only: touches no disk and does not see symbolic links.
Result<std::filesystem::path> safe_join(const std::filesystem::path& base,
                                        std::string_view relative);

// The plain names that safe_join appends for `relative`, in order, or its refusal: two texts that
// name the same file ("./mods/a.jar", "mods//a.jar") give the same names.
Result<std::vector<std::string>> path_rule_names(std::string_view relative);

// The per-user data folder, "instances", then the manifest's gameId and channel, each joined by
// safe_join. Only a path: nothing is created or looked at.
Result<std::filesystem::path> quenrik_install_dir(const desktop::AppHandle& app,
                                                  const QuenrikManifest& manifest);

}  // namespace pvl::modpack
