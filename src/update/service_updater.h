// "plugin:updater", the self-updater as a built-in service of the desktop shell; start-up
// registers it. Its parts are replaceable for tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop/shell.h"
#include "update/updater.h"
#include "update/updater_install.h"

namespace pvl::update {

struct UpdaterOptions {
    // Default: this copy (Target::running with the description's version).
    std::optional<Target> target;
    // Default: install_package with the running AppImage from APPIMAGE.
    std::function<Result<void>(const std::filesystem::path& package, std::string_view bundle_type,
                               const Expected& expected)>
        install;
    // Where downloads are kept until installed. Default: the system's temporary folder.
    std::filesystem::path temp_root;
};

// check, download, install and download_and_install against the configured release endpoint,
// with packages verified against the configured minisign key.
std::unique_ptr<desktop::Service> make_updater_service(UpdaterOptions options = {});

}  // namespace pvl::update
