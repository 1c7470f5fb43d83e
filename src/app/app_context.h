// The compiled-in application description.
#pragma once

#include "desktop/app_description.h"
#include "support/result.h"

namespace pvl::app {

inline constexpr char kProductName[] = "Play Veskor Launcher";

// Joins the identity, the window "main", the page settings, the icons, the access rules and
// the self-update settings with the embedded files. Does no input or output.
Result<desktop::AppDescription> build_app_context(desktop::EmbeddedTable assets);

// The access rules granted to the window "main".
Result<desktop::AccessRules> build_access_rules();

// The self-updater's settings object as JSON text.
std::string updater_settings_json();

}  // namespace pvl::app
