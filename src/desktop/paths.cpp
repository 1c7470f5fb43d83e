/*
 * Builds per-user data and cache folder paths for an application identifier. Each public function
 * passes its XDG variable and home-relative fallback to one helper. The helper only computes the
 * path and touches no disk.
 */
#include "desktop/paths.h"

#include <cstdlib>
#include <string>

namespace pvl::desktop {

namespace {

Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback,
                                      std::string_view identifier) {
    const char* xdg = std::getenv(variable);
    // Relative values are invalid by the XDG rules and ignored.
    if (xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / identifier;
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset, because joining it would give a relative path such as
    // ".local/share/<identifier>".
    if (!home || home[0] == '\0') {
        return err(std::string("no home folder: neither ") + variable + " nor HOME is set");
    }
    return std::filesystem::path(home) / fallback / identifier;
}

}  // namespace

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
    return xdg_dir("XDG_DATA_HOME", ".local/share", identifier);
}

Result<std::filesystem::path> app_cache_dir(std::string_view identifier) {
    return xdg_dir("XDG_CACHE_HOME", ".cache", identifier);
}

}  // namespace pvl::desktop
