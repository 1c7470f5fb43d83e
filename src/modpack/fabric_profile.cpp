#include "modpack/fabric_profile.h"

#include <system_error>

#include "config/build_settings.h"
#include "modpack/files.h"
#include "modpack/install_dir.h"
#include "modpack/launcher_dir.h"
#include "support/json.h"
#include "support/text.h"
#include "support/url.h"

namespace pvl::modpack {

namespace {

namespace fs = std::filesystem;

constexpr char kDefaultJavaArgs[] = "-Xmx6G -Xms2G";

// The address text through the URL parser, as a request would take it.
Result<std::string> fabric_url(const std::string& path) {
    auto parsed = url::Url::parse(std::string(build::kFabricMetaUrl) + path);
    if (!parsed)
        return err("builder error: " + parsed.error());
    return parsed->href();
}

json::Value pack_entry(const QuenrikManifest& manifest, const std::string& version_id,
                       const fs::path& install_dir) {
    std::string java_args = kDefaultJavaArgs;
    json::Array game_args;
    if (manifest.launch) {
        if (const auto& jvm = manifest.launch->jvm_args) {
            java_args.clear();
            for (std::size_t i = 0; i < jvm->size(); ++i) {
                if (i > 0)
                    java_args += ' ';
                java_args += (*jvm)[i];
            }
        }
        if (const auto& game = manifest.launch->game_args) {
            for (const std::string& arg : *game)
                game_args.emplace_back(arg);
        }
    }
    json::Value java_major = nullptr;
    if (manifest.minecraft && manifest.minecraft->java_major)
        java_major = *manifest.minecraft->java_major;
    return json::Object{
        {"name", manifest.display_name},
        {"type", "custom"},
        {"lastVersionId", version_id},
        {"gameDir", path_text(install_dir)},
        {"javaArgs", java_args},
        {"playVeskorJavaMajor", std::move(java_major)},
        {"playVeskorGameArgs", std::move(game_args)},
    };
}

}  // namespace

Result<std::string> resolve_fabric_loader_version(
    const http::Client& client, const std::string& minecraft_version,
    const std::optional<std::string>& loader_version) {
    if (loader_version) {
        const std::string_view trimmed = trim_white_space(*loader_version);
        if (!trimmed.empty())
            return std::string(trimmed);
    }

    auto address = fabric_url("/v2/versions/loader/" + minecraft_version);
    if (!address)
        return err("Unable to load Fabric versions: " + address.error());
    auto response = client.fetch(http::Request::get(*address), http::ReadBody::if_success);
    if (!response && response.kind() == http::FailureKind::no_response)
        return err("Unable to load Fabric versions: " + response.error());
    if (response && !response->success())
        return err("Fabric versions endpoint returned HTTP " + http::status_text(response->status));
    if (!response)
        return err("Unable to parse Fabric versions: " + response.error());
    auto entries = json::parse_as<std::vector<FabricLoaderEntry>>(response->body);
    if (!entries)
        return err("Unable to parse Fabric versions: " + entries.error());
    if (entries->empty())
        return err(
            text::format("Fabric did not return a loader for Minecraft {}.", {minecraft_version}));
    for (const FabricLoaderEntry& entry : *entries) {
        if (entry.loader.stable.value_or(false))
            return entry.loader.version;
    }
    return entries->front().loader.version;
}

Result<void> install_fabric_launcher_profile(const http::Client& client,
                                             const QuenrikManifest& manifest,
                                             const fs::path& install_dir) {
    if (!manifest.minecraft)
        return err("Quenrik manifest is missing Minecraft loader settings.");
    const QuenrikManifestMinecraft& minecraft = *manifest.minecraft;
    if (minecraft.loader != "fabric") {
        return err(
            text::format("Unsupported Quenrik loader: {}. Expected fabric.", {minecraft.loader}));
    }
    auto loader =
        resolve_fabric_loader_version(client, minecraft.version, minecraft.loader_version);
    if (!loader)
        return loader.take_error();

    auto address =
        fabric_url("/v2/versions/loader/" + minecraft.version + "/" + *loader + "/profile/json");
    if (!address)
        return err("Unable to download Fabric profile: " + address.error());
    auto response = client.fetch(http::Request::get(*address), http::ReadBody::if_success);
    if (!response && response.kind() == http::FailureKind::no_response)
        return err("Unable to download Fabric profile: " + response.error());
    if (response && !response->success())
        return err("Fabric profile endpoint returned HTTP " + http::status_text(response->status));
    if (!response)
        return err("Unable to read Fabric profile: " + response.error());
    auto profile = json::parse(response->text());
    if (!profile)
        return err("Unable to parse Fabric profile JSON: " + profile.error());
    const json::Value* id_member = profile->find("id");
    if (!id_member || !id_member->is_string())
        return err("Fabric profile JSON did not include a version id.");
    const std::string& id = id_member->as_string();

    auto launcher_dir = primary_minecraft_launcher_dir();
    if (!launcher_dir)
        return launcher_dir.take_error();
    auto version_dir = safe_join(*launcher_dir / "versions", id);
    if (!version_dir)
        return version_dir.take_error();
    std::error_code ec;
    fs::create_directories(*version_dir, ec);
    if (ec)
        return err("Unable to create Fabric version folder: " + ec.message());
    // Stored as the service sent it, byte for byte.
    if (auto stored = write_whole_file(*version_dir / (id + ".json"), response->body); !stored)
        return err("Unable to write Fabric version profile: " + stored.error());

    const fs::path profiles_file = *launcher_dir / "launcher_profiles.json";
    json::Value root;
    if (exists_following_links(profiles_file)) {
        auto bytes = read_whole_file(profiles_file);
        if (!bytes)
            return err("Unable to read Minecraft launcher profiles: " + bytes.error());
        if (!text::is_valid_utf8(*bytes)) {
            return err(
                "Unable to read Minecraft launcher profiles: stream did not contain valid UTF-8");
        }
        auto parsed = json::parse(*bytes);
        if (!parsed)
            return err("Unable to parse Minecraft launcher profiles: " + parsed.error());
        root = std::move(parsed).value();
    }
    if (!root.is_object())
        root = json::Object{
            {"profiles", json::Object{}}, {"settings", json::Object{}}, {"version", 3}};
    if (const json::Value* profiles = root.find("profiles"); !profiles || !profiles->is_object())
        root["profiles"] = json::Object{};
    root["profiles"][kLauncherProfileId] = pack_entry(manifest, id, install_dir);
    root["selectedProfile"] = kLauncherProfileId;

    const std::string text = json::write_pretty(root) + "\n";
    if (auto written = replace_file_atomically(profiles_file, text); !written)
        return err("Unable to write Minecraft launcher profile: " + written.error());
    return {};
}

}  // namespace pvl::modpack
