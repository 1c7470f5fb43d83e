// Installing a verified update package by the kind of the running copy: a deb through apt-get
// (which brings the package's dependencies, installs nothing when they cannot be had and waits
// for a held dpkg lock), an rpm through rpm, both run through pkexec, else through sudo with a
// password asked for in a dialog; an AppImage by replacing the running file. A deb or rpm is
// installed only when it is our package at the offered version, newer than the running one.
// Every program is run by its absolute path with an environment of our own making.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/semver.h"

namespace pvl::update {

inline constexpr std::string_view kDebFailed = "Failed to install .deb package";
inline constexpr std::string_view kPackageFailed = "Failed to install package";
inline constexpr std::string_view kAuthFailed = "Authentication failed or was cancelled";
inline constexpr std::string_view kNotSameMount =
    "temp directory is not on the same mount point as the AppImage";

// How long apt-get waits for a dpkg lock that another program holds (unattended upgrades at
// login, a package manager left open) before it gives up.
inline constexpr int kLockWaitSeconds = 300;

// What a downloaded package must be.
struct Expected {
    std::string name;          // our package's name
    semver::Version offered;   // the version the release manifest offered
    semver::Version running;   // the version of this copy
};

// The name and version a package file gives for itself.
struct PackageIdentity {
    std::string name;
    std::string version;
};

// Nothing when `found` is our package at the offered version and newer than the running one;
// else the reason it is refused.
std::optional<std::string> refuse_package(const PackageIdentity& found, const Expected& expected);

// Where the programs are; tests point them at stand-ins.
struct Programs {
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    std::filesystem::path sudo = "/usr/bin/sudo";
    std::filesystem::path zenity = "/usr/bin/zenity";
    std::filesystem::path kdialog = "/usr/bin/kdialog";
    std::filesystem::path env = "/usr/bin/env";
    std::filesystem::path apt_get = "/usr/bin/apt-get";
    std::filesystem::path dpkg_deb = "/usr/bin/dpkg-deb";
    std::filesystem::path rpm = "/usr/bin/rpm";
};

// `bundle_type` is "deb", "rpm" or "appimage"; `appimage` is the running AppImage file (only for
// that kind).
Result<void> install_package(const std::filesystem::path& package, std::string_view bundle_type,
                             const Expected& expected, const std::filesystem::path& appimage = {},
                             const Programs& programs = {});

}  // namespace pvl::update
