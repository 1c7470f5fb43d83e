// The self-updater service with its parts replaceable, for tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop/shell.h"
#include "desktop/updater.h"

namespace pvl::desktop {

struct UpdaterOptions {
    // Default: this copy (Target::running with the description's version).
    std::optional<updater::Target> target;
    // Default: updater::install_package with the running AppImage from APPIMAGE.
    std::function<Result<void>(const std::filesystem::path& package, std::string_view bundle_type)>
        install;
    // Where downloads are kept until installed. Default: the system's temporary folder.
    std::filesystem::path temp_root;
};

std::unique_ptr<Service> make_updater_service(UpdaterOptions options);

}  // namespace pvl::desktop
