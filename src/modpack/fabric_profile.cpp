/*
 * Chooses the Fabric loader for the manifest's Minecraft version and fetches Fabric's version
 * profile for that pair, then passes it to store_fabric_launcher_profile. Every address is the
 * build's Fabric meta base plus a path, run through the URL parser. resolve_fabric_loader_version
 * sends a request only when the manifest names no non-blank loader, and it leaves the choice to
 * pick_fabric_loader_version. install_fabric_launcher_profile goes in a fixed order: check the
 * loader kind, resolve the loader, fetch the profile, read its id, then store. Any failing step
 * returns before the next one runs, so nothing is written unless both requests succeed.
 */
#include "modpack/fabric_profile.h"

#include "config/build_settings.h"
#include "modpack/launcher_dir.h"
#include "modpack/launcher_profile.h"
#include "support/json.h"
#include "support/text.h"
#include "support/url.h"

namespace pvl::modpack {

namespace {

namespace fs = std::filesystem;

// The address text through the URL parser, as a request would take it.
Result<std::string> fabric_url(const std::string& path) {
    // The path is appended as text before parsing, so a version string with URL-special characters
    // is read by the parser, not escaped. href() gives the address in the parser's normalized
    // form.
    auto parsed = url::Url::parse(std::string(build::kFabricMetaUrl) + path);
    if (!parsed)
        return err("builder error: " + parsed.error());
    return parsed->href();
}

}  // namespace

Result<std::string> resolve_fabric_loader_version(
    const http::Client& client, const std::string& minecraft_version,
    const std::optional<std::string>& loader_version) {
    if (loader_version) {
        // A loader version of only white space counts as absent and falls through to asking
        // Fabric.
        const std::string_view trimmed = trim_white_space(*loader_version);
        if (!trimmed.empty())
            return std::string(trimmed);
    }

    auto address = fabric_url("/v2/versions/loader/" + minecraft_version);
    if (!address)
        return err("Unable to load Fabric versions: " + address.error());
    auto response = client.fetch(http::Request::get(*address), http::ReadBody::if_success);
    // Checked in this order: a request that got no response at all, then a non-success status,
    // then any other failure, which is reported as a body that could not be read.
    if (!response && response.kind() == http::FailureKind::no_response)
        return err("Unable to load Fabric versions: " + response.error());
    if (response && !response->success())
        return err("Fabric versions endpoint returned HTTP " + http::status_text(response->status));
    if (!response)
        return err("Unable to parse Fabric versions: " + response.error());
    return pick_fabric_loader_version(response->body, minecraft_version);
}

Result<std::string> pick_fabric_loader_version(std::string_view body,
                                               const std::string& minecraft_version) {
    auto entries = json::parse_as<std::vector<FabricLoaderEntry>>(body);
    if (!entries)
        return err("Unable to parse Fabric versions: " + entries.error());
    if (entries->empty())
        return err(
            text::format("Fabric did not return a loader for Minecraft {}.", {minecraft_version}));
    // The first entry marked stable wins, in list order. For example, [{0.16, absent}, {0.15,
    // true}] gives 0.15, and with no stable entry it gives 0.16.
    for (const FabricLoaderEntry& entry : *entries) {
        if (entry.loader.stable.value_or(false))
            return entry.loader.version;
    }
    return entries->front().loader.version;
}

Result<std::string> fabric_profile_version_id(std::string_view text) {
    auto profile = json::parse(text);
    if (!profile)
        return err("Unable to parse Fabric profile JSON: " + profile.error());
    const json::Value* id_member = profile->find("id");
    // A missing id or one that is not a string fails, since the id names the profile's folder.
    if (!id_member || !id_member->is_string())
        return err("Fabric profile JSON did not include a version id.");
    return id_member->as_string();
}

Result<void> install_fabric_launcher_profile(const http::Client& client,
                                             const QuenrikManifest& manifest,
                                             const fs::path& install_dir) {
    if (!manifest.minecraft)
        return err("Quenrik manifest is missing Minecraft loader settings.");
    const QuenrikManifestMinecraft& minecraft = *manifest.minecraft;
    // The match is exact and case-sensitive, so "Fabric" is refused.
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
    // The id is read from the decoded text, while the stored profile is the raw body as received.
    auto id = fabric_profile_version_id(response->text());
    if (!id)
        return id.take_error();
    return store_fabric_launcher_profile(manifest, install_dir, *id, response->body,
                                         launcher_files_keep_dir());
}

}  // namespace pvl::modpack
