// Which built-in operations ("plugin:<service>|<operation>") the pages may call.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge.h"

namespace pvl::desktop {

struct Grant {
    enum class Context { Local, Remote };
    Context context = Context::Local;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
};

struct UrlScopeEntry {
    std::string url;  // glob over the whole URL
};

struct AccessRules {
    // Full operation name to its grants.
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
    // The URL opener's global scope.
    std::vector<UrlScopeEntry> opener_allow;
    std::vector<UrlScopeEntry> opener_deny;
};

}  // namespace pvl::desktop
