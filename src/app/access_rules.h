// The permissions of the built-in services and the one capability given to the window "main";
// build_access_rules (app_context.h) resolves them into the rules the shell checks.
#pragma once

#include <vector>

#include "desktop/access.h"

namespace pvl::app {

// One manifest per built-in service, the core services under "core:".
std::vector<desktop::PermissionManifest> permission_manifests();

// Pages of the application's own origin in the window "main": the default sets of every
// service, nothing denied.
desktop::Capability main_capability();

}  // namespace pvl::app
