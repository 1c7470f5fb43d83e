/*
 * Assembles the compiled-in AppDescription. It combines the package identity (with the version
 * parsed from the build), the single window "main", development and bundle paths, window icons
 * from linked RGBA arrays, the updater's JSON settings and the resolved access rules, together
 * with the embedded files passed in. It fails when the version, the development URL or the access
 * rules do not parse or resolve, checked in that order.
 */
#include "app/app_context.h"

#include "config/build_settings.h"
#include "support/json.h"
#include "support/url.h"

// Raw RGBA pixel arrays with C linkage; each must hold size*size*4 bytes for the size it is paired
// with below.
extern "C" const std::uint8_t pvl_window_icon_32_rgba[];
extern "C" const std::uint8_t pvl_window_icon_64_rgba[];
extern "C" const std::uint8_t pvl_window_icon_128_rgba[];
extern "C" const std::uint8_t pvl_window_icon_256_rgba[];

namespace pvl::app {

std::string updater_settings_json() {
    json::Value settings = json::Object{
        {"endpoints", json::Array{build::kReleaseEndpoint}},
        {"pubkey", build::kUpdatePubkey},
        {"windows", json::Object{{"installMode", "passive"}}},
    };
    // One release endpoint, the update public key, and the passive install mode for Windows.
    return json::write_compact(settings);
}

Result<desktop::AppDescription> build_app_context(desktop::EmbeddedTable assets) {
    desktop::AppDescription d{.assets = std::move(assets)};

    auto version = semver::Version::parse(build::kVersion);
    if (!version)
        return version.take_error();
    d.package = {.product_name = kProductName,
                 .version = version.value(),
                 .authors = "Play Veskor",
                 .description = "Play Veskor Launcher",
                 .crate_name = "play-veskor-launcher"};
    d.identifier = build::kAppIdentifier;

    desktop::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = kProductName;
    main.width = 1100;
    main.height = 720;
    d.windows.push_back(main);

    d.dev_url = "http://127.0.0.1:1420/";
    // The development URL is only validated here and stored as text; a malformed constant makes
    // the whole description fail.
    if (auto parsed = url::Url::parse(d.dev_url); !parsed) {
        return err("invalid development server address: " + parsed.error());
    }
    d.frontend_dist = "../dist";
    d.bundle_icons = {"icons/32x32.png",      "icons/64x64.png", "icons/128x128.png",
                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
                      "icons/icon.png"};
    // Every packaged size up to 256, so that a task switcher at twice the scale has a sharp one.
    using Icon = std::pair<const std::uint8_t*, int>;
    for (auto [pixels, size] :
         {Icon{pvl_window_icon_32_rgba, 32}, Icon{pvl_window_icon_64_rgba, 64},
          Icon{pvl_window_icon_128_rgba, 128}, Icon{pvl_window_icon_256_rgba, 256}}) {
        d.window_icons.push_back(
            {std::span<const std::uint8_t>(pixels, std::size_t(size) * size * 4), size, size});
    }
    d.service_settings["updater"] = updater_settings_json();

    auto access = build_access_rules();
    if (!access)
        return access.take_error();
    d.access = std::move(access.value());
    return d;
}

}  // namespace pvl::app
