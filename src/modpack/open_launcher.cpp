#include "modpack/open_launcher.h"

#include <chrono>

#include "desktop/url_opener.h"
#include "modpack/fabric_profile.h"
#include "modpack/install_dir.h"
#include "support/http.h"
#include "support/json.h"

namespace pvl::modpack {

namespace {

constexpr std::chrono::milliseconds kProfileSetupTimeout{12'000};

}  // namespace

Result<std::string> open_minecraft_launcher(desktop::AppHandle& app,
                                            const QuenrikManifest& manifest) {
    auto install_dir = quenrik_install_dir(app, manifest);
    if (!install_dir)
        return install_dir.take_error();
    auto client = http::Client::create(kProfileSetupTimeout);
    if (!client)
        return err("Unable to create Minecraft profile setup client: " + client.error());
    // Set up before opening, so the launcher starts with the pack's entry already selected.
    if (auto set_up = install_fabric_launcher_profile(*client, manifest, *install_dir); !set_up)
        return set_up.take_error();
    // The handler's own complaint would mean nothing to the player; the remedy does.
    if (!desktop::open_with_default_handler("minecraft://")) {
        return err(
            "Unable to open Minecraft Launcher. Install it, then open Minecraft Launcher once so "
            "your system registers it.");
    }
    return std::string("Minecraft Launcher opened.");
}

Result<std::string> open_minecraft_launcher(desktop::AppHandle& app) {
    auto manifest = load_quenrik_manifest();
    if (!manifest)
        return manifest.take_error();
    return open_minecraft_launcher(app, *manifest);
}

Result<std::string> open_minecraft_launcher_answer(desktop::AppHandle& app) {
    auto answer = open_minecraft_launcher(app);
    if (!answer)
        return answer.take_error();
    return json::write_compact(json::Value(*answer));
}

}  // namespace pvl::modpack
