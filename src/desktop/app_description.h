// What the shell is built from: identity, windows, icon, page settings, access rules, service
// settings and the embedded page. Built once at start-up and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/access.h"
#include "desktop/embedded_files.h"
#include "support/semver.h"

namespace pvl::desktop {

struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";  // a page of the embedded files
    std::string title = "app";
    double width = 800, height = 600;
    std::optional<double> x, y;
    bool center = false;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false, focus = true, focusable = true, visible = true;
    bool decorations = true, transparent = false;
    bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
    bool skip_taskbar = false, content_protected = false, shadow = true;
    std::optional<std::string> theme;  // none: follow the desktop
    bool drag_drop_enabled = true, zoom_hotkeys_enabled = false, incognito = false;
    bool javascript_disabled = false;
};

struct PackageInfo {
    std::string product_name;
    semver::Version version;
    std::string authors;
    std::string description;
    std::string crate_name;  // the package's file-system name
};

struct WindowIcon {
    std::span<const std::uint8_t> rgba;
    int width = 0, height = 0;
};

struct SecuritySettings {
    std::optional<std::string> csp;      // none: no policy header, HTML served as built
    std::optional<std::string> dev_csp;  // same for development
    bool freeze_prototype = false;
    bool asset_protocol = false;
    bool isolation = false;
};

struct AppDescription {
    PackageInfo package;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    // The window's icon in every size the desktop may pick from, smallest first.
    std::vector<WindowIcon> window_icons;
    SecuritySettings security;
    // Settings per built-in service as JSON text (only the self-updater has any).
    std::map<std::string, std::string> service_settings;
    AccessRules access;
    EmbeddedTable assets;
};

}  // namespace pvl::desktop
