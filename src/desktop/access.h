// Which built-in operations ("plugin:<service>|<operation>") the pages may call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge.h"
#include "support/result.h"

namespace pvl::desktop {

struct Grant {
    enum class Context { Local, Remote };
    Context context = Context::Local;
    // Remote grants only: globs over the calling page's origin.
    std::vector<std::string> remote_origins;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;

    bool operator==(const Grant&) const = default;
};

struct UrlScopeEntry {
    std::string url;  // glob over the whole URL

    bool operator==(const UrlScopeEntry&) const = default;
};

struct AccessRules {
    // Full operation name to its grants.
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
    // The URL opener's global scope.
    std::vector<UrlScopeEntry> opener_allow;
    std::vector<UrlScopeEntry> opener_deny;
};

// --- the source form the rules are resolved from --------------------------------------------

// One permission of a service: the operations it allows or denies, and scope entries.
struct PermissionDefinition {
    std::string identifier;  // "allow-version"
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::vector<UrlScopeEntry> scope_allow;
    std::vector<UrlScopeEntry> scope_deny;
};

// A service's permissions and its one set "default". Set members name the manifest's own
// definitions ("allow-version") or another manifest's permission or set ("core:app:default").
struct PermissionManifest {
    std::string name;  // "core:app", "opener"
    std::vector<PermissionDefinition> definitions;
    std::vector<std::string> default_set;
};

// What one group of pages is given: qualified permission or set names ("core:default",
// "shell:allow-open"), for the windows and web views whose labels match the patterns.
struct Capability {
    Grant::Context context = Grant::Context::Local;
    std::vector<std::string> remote_origins;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions;
};

// The table of allowed and denied operations and the global scopes the capabilities give. A
// reference to a missing manifest or permission, an empty pattern, or a scope for a service
// other than the URL opener is refused.
Result<AccessRules> resolve_access(const std::vector<PermissionManifest>& manifests,
                                   const std::vector<Capability>& capabilities);

// --- questions asked of the rules -----------------------------------------------------------

// "*" matches any run of characters, "/" included, "?" exactly one; everything else stands for
// itself, case-sensitive; the pattern must cover the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether `grant` covers a call from `caller`: local grants cover only pages of `app_origin`,
// remote grants only pages of other origins that match one of theirs; then a web-view or
// window pattern must match the caller's label.
bool grant_applies(const Grant& grant, const Caller& caller, std::string_view app_origin);

// The grants under which the built-in operation `full_name` may run for `caller`, or
// "Command {} not allowed by ACL". A grant of the denied table that applies refuses the call
// whatever is allowed.
Result<std::vector<const Grant*>> admit(const AccessRules& rules, std::string_view full_name,
                                        const Caller& caller, std::string_view app_origin);

// Whether the URL opener may open `url` (with the program `with`, when one is named): it must
// match an allowed entry and no denied one, and no program may be named since no entry names
// one. Refused: "Not allowed to open url {url}" followed by " with {program}" when named.
Result<void> check_open_url(const AccessRules& rules, std::string_view url,
                            const std::optional<std::string>& with);

}  // namespace pvl::desktop
