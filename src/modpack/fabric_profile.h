// The pack's place in the official Minecraft Launcher: Fabric's version profile in the launcher's
// "versions" folder, and the pack's own entry in "launcher_profiles.json", selected.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "modpack/launcher_profile.h"
#include "modpack/manifest.h"
#include "support/http.h"
#include "support/json_reader.h"
#include "support/result.h"

namespace pvl::modpack {

struct FabricLoaderInfo {
    std::string version;
    std::optional<bool> stable;  // null or absent: not stable
};

struct FabricLoaderEntry {
    FabricLoaderInfo loader;
};

inline json::RecordSchema<FabricLoaderInfo> json_record(json::Tag<FabricLoaderInfo>) {
    using I = FabricLoaderInfo;
    return json::record<I>("FabricLoaderInfo", json::field("version", &I::version),
                           json::field("stable", &I::stable));
}

inline json::RecordSchema<FabricLoaderEntry> json_record(json::Tag<FabricLoaderEntry>) {
    using E = FabricLoaderEntry;
    return json::record<E>("FabricLoaderEntry", json::field("loader", &E::loader));
}

// The manifest's loader version when it has one that is not blank (trimmed; no request), else the
// first stable loader Fabric lists for the Minecraft version, else the first one listed.
Result<std::string> resolve_fabric_loader_version(const http::Client& client,
                                                  const std::string& minecraft_version,
                                                  const std::optional<std::string>& loader_version);

// The loader chosen from Fabric's list of loaders for a Minecraft version (the body as received):
// the first stable one, else the first one listed.
Result<std::string> pick_fabric_loader_version(std::string_view body,
                                               const std::string& minecraft_version);

// The version id of Fabric's version profile (the profile's text), which names its folder.
Result<std::string> fabric_profile_version_id(std::string_view text);

// Fetches Fabric's version profile, then stores it with store_fabric_launcher_profile
// (launcher_profile.h), keeping in launcher_files_keep_dir(). Both requests come before anything
// is written.
Result<void> install_fabric_launcher_profile(const http::Client& client,
                                             const QuenrikManifest& manifest,
                                             const std::filesystem::path& install_dir);

}  // namespace pvl::modpack
