// Installing a verified update package by the kind of the running copy: a deb through our
// install helper, run as root, which installs it with apt-get (that brings the package's
// dependencies, installs nothing when they cannot be had and waits for a held dpkg lock); an rpm
// through rpm. Both run through pkexec, else through sudo with a password asked for in a dialog.
// An AppImage replaces the running file. A deb or rpm is installed only when it is our package
// at the offered version, newer than the running one: the launcher checks that before it asks
// for authorisation, and the helper again on its own copy of the package, in a folder only root
// can write. Every program is run by its absolute path with an environment of our own making.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/build_settings.h"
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
    std::filesystem::path install_helper = build::kInstallHelper;
    std::filesystem::path apt_get = "/usr/bin/apt-get";
    std::filesystem::path dpkg_deb = "/usr/bin/dpkg-deb";
    std::filesystem::path dpkg_query = "/usr/bin/dpkg-query";
    std::filesystem::path rpm = "/usr/bin/rpm";
};

// `bundle_type` is "deb", "rpm" or "appimage"; `appimage` is the running AppImage file (only for
// that kind).
Result<void> install_package(const std::filesystem::path& package, std::string_view bundle_type,
                             const Expected& expected, const std::filesystem::path& appimage = {},
                             const Programs& programs = {});

// The line of a failed tool's output that names the cause: the unmet dependencies that apt-get
// lists on its standard output, else its last error ("E: ...") on standard error, else the last
// line there.
std::string failure_cause(std::string_view out, std::string_view err);

// The install helper's work, as root: `package` is copied into a new folder under `temp_root`
// that only root can write, checked there to be our package at `version`, newer than the
// installed one, and installed with apt-get, whose output goes to ours. Answers apt-get's exit
// status, or why nothing was installed.
Result<int> install_as_root(const std::filesystem::path& package, std::string_view version,
                            const std::filesystem::path& temp_root = "/tmp",
                            const Programs& programs = {});

// `root` with every link resolved, when no other user can rename anything on its path: every
// folder up to the root is ours or root's, and one that others can write to is sticky. A file
// kept in it can be handed to another program by its path.
Result<std::filesystem::path> private_temp_root(const std::filesystem::path& root);

}  // namespace pvl::update
