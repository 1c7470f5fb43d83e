// Installing a verified update package by the kind of the running copy: a deb or rpm through the
// system's package tool (pkexec first, then sudo with a password asked for in a dialog), an
// AppImage by replacing the running file. Programs are looked up on PATH.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace pvl::update {

inline constexpr std::string_view kDebFailed = "Failed to install .deb package";
inline constexpr std::string_view kPackageFailed = "Failed to install package";
inline constexpr std::string_view kAuthFailed = "Authentication failed or was cancelled";
inline constexpr std::string_view kNotSameMount =
    "temp directory is not on the same mount point as the AppImage";

// `bundle_type` is "deb", "rpm" or "appimage"; `appimage` is the running AppImage file (only for
// that kind).
Result<void> install_package(const std::filesystem::path& package, std::string_view bundle_type,
                             const std::filesystem::path& appimage = {});

}  // namespace pvl::update
