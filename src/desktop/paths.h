// The desktop's per-user folders.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace pvl::desktop {

// XDG_DATA_HOME when it is an absolute path, else HOME/.local/share, joined with `identifier`.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);
// XDG_CACHE_HOME when absolute, else HOME/.cache, joined with `identifier`.
Result<std::filesystem::path> app_cache_dir(std::string_view identifier);

}  // namespace pvl::desktop
