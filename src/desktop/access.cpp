/*
 * Turns permission manifests and capabilities into AccessRules, then answers questions about those
 * rules at call time. resolve_access indexes the manifests by name. A Resolver then walks each
 * capability's permission references, expanding "default" sets recursively and recording one Grant
 * per operation in the allowed or denied table, plus the opener's URL scopes. At call time, admit
 * consults the denied table before the allowed one, and grant_applies matches a caller's origin
 * and labels with glob_match. check_open_url tests a URL against the opener scopes.
 */
#include "desktop/access.h"

#include <algorithm>
#include <set>

namespace pvl::desktop {

namespace {

struct ManifestIndex {
    std::map<std::string, const PermissionManifest*, std::less<>> by_name;

    const PermissionManifest* find(std::string_view name) const {
        auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : it->second;
    }
};

// The service the page addresses: the core services drop their "core:" prefix.
std::string_view service_of(std::string_view manifest) {
    // "core:app" becomes "app", so its operations are keyed as "plugin:app|version"; other names
    // pass unchanged.
    return manifest.starts_with("core:") ? manifest.substr(5) : manifest;
}

class Resolver {
  public:
    Resolver(const ManifestIndex& index, AccessRules& rules) : index_(index), rules_(rules) {}

    Result<void> grant(const Capability& capability) {
        if (capability.windows.empty() && capability.webviews.empty())
            return err("a capability must name at least one window or web view");
        for (const auto* patterns :
             {&capability.windows, &capability.webviews, &capability.remote_origins}) {
            for (const auto& p : *patterns) {
                if (p.empty())
                    return err("a capability has an empty label or origin pattern");
            }
        }
        grant_ = Grant{capability.context, capability.remote_origins, capability.windows,
                       capability.webviews};
        // visited_ is cleared per capability. A permission reached twice within one capability is
        // expanded once, which also stops cycles between sets, while a later capability expands it
        // again under its own grant.
        visited_.clear();
        for (const auto& reference : capability.permissions) {
            if (auto r = expand_qualified(reference); !r)
                return r;
        }
        return {};
    }

  private:
    Result<void> expand_qualified(std::string_view reference) {
        // The last colon splits service from identifier: "core:app:default" gives manifest
        // "core:app" and id "default".
        auto colon = reference.rfind(':');
        if (colon == std::string_view::npos)
            return err("the permission " + std::string(reference) + " names no service");
        const PermissionManifest* manifest = index_.find(reference.substr(0, colon));
        if (!manifest)
            return err("the permission " + std::string(reference) + " names an unknown service");
        return expand(*manifest, reference.substr(colon + 1));
    }

    Result<void> expand(const PermissionManifest& manifest, std::string_view id) {
        std::string qualified = manifest.name + ":" + std::string(id);
        if (!visited_.insert(qualified).second)
            return {};
        // Members without a colon name definitions of the same manifest; members with one are
        // resolved afresh through the index, as in core's set.
        if (id == "default") {
            for (const auto& member : manifest.default_set) {
                auto r = member.find(':') == std::string::npos ? expand(manifest, member)
                                                               : expand_qualified(member);
                if (!r)
                    return r;
            }
            return {};
        }
        auto def = std::find_if(manifest.definitions.begin(), manifest.definitions.end(),
                                [&](const PermissionDefinition& d) { return d.identifier == id; });
        if (def == manifest.definitions.end())
            return err("unknown permission " + qualified);
        return apply(manifest, *def);
    }

    Result<void> apply(const PermissionManifest& manifest, const PermissionDefinition& def) {
        const std::string service(service_of(manifest.name));
        for (const auto& op : def.allow)
            add(rules_.allowed, "plugin:" + service + "|" + op);
        for (const auto& op : def.deny)
            add(rules_.denied, "plugin:" + service + "|" + op);
        // Scopes go into global lists shared by all grants, not into a Grant; a scope on any
        // service but the opener fails the whole resolution.
        if (def.scope_allow.empty() && def.scope_deny.empty())
            return {};
        if (service != "opener")
            return err("the permission " + manifest.name + ":" + def.identifier +
                       " has a scope, which only the URL opener reads");
        add_scope(rules_.opener_allow, def.scope_allow);
        add_scope(rules_.opener_deny, def.scope_deny);
        return {};
    }

    // One grant per operation and capability, however many of its permissions name it.
    void add(std::map<std::string, std::vector<Grant>, std::less<>>& table, std::string name) {
        // table[name] creates an empty list on first use; the find keeps a capability from being
        // added twice when several permissions name the same operation.
        auto& grants = table[std::move(name)];
        if (std::find(grants.begin(), grants.end(), grant_) == grants.end())
            grants.push_back(grant_);
    }

    static void add_scope(std::vector<UrlScopeEntry>& scope,
                          const std::vector<UrlScopeEntry>& entries) {
        for (const auto& e : entries) {
            if (std::find(scope.begin(), scope.end(), e) == scope.end())
                scope.push_back(e);
        }
    }

    const ManifestIndex& index_;
    AccessRules& rules_;
    Grant grant_;
    std::set<std::string, std::less<>> visited_;
};

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return glob_match(p, text); });
}

bool any_applies(const std::vector<Grant>& grants, const Caller& caller,
                 std::string_view app_origin) {
    return std::any_of(grants.begin(), grants.end(),
                       [&](const Grant& g) { return grant_applies(g, caller, app_origin); });
}

}  // namespace

Result<AccessRules> resolve_access(const std::vector<PermissionManifest>& manifests,
                                   const std::vector<Capability>& capabilities) {
    ManifestIndex index;
    for (const auto& m : manifests) {
        // A repeated manifest name is refused rather than letting one manifest shadow the other.
        if (!index.by_name.emplace(m.name, &m).second)
            return err("the permissions of " + m.name + " are given twice");
    }
    AccessRules rules;
    Resolver resolver(index, rules);
    for (const auto& capability : capabilities) {
        if (auto r = resolver.grant(capability); !r)
            return r.take_error();
    }
    return rules;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    // Where the last "*" stood and how much of the text it has taken so far.
    std::size_t star = std::string_view::npos, star_text = 0;
    // Matching with backtracking to the last "*": on a mismatch, that star takes one more text
    // character and matching resumes after it. Example: pattern "a*c" against "abxc". The star
    // takes "" and then "b" and fails twice; with "bx" taken, "c" matches and the text ends.
    while (t < text.size()) {
        // "*" first: a text holding a "*" of its own must not take the pattern's as a literal.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool grant_applies(const Grant& grant, const Caller& caller, std::string_view app_origin) {
    // Local means the caller's origin equals app_origin exactly. Local grants refuse all other
    // origins; remote grants refuse local pages and any origin matching none of their patterns.
    const bool local = caller.origin == app_origin;
    if (grant.context == Grant::Context::Local
            ? !local
            : local || !any_match(grant.remote_origins, caller.origin)) {
        return false;
    }
    // A matching web-view label suffices even when no window pattern matches, and the other way
    // round.
    return any_match(grant.webview_patterns, caller.webview_label) ||
           any_match(grant.window_patterns, caller.window_label);
}

Result<std::vector<const Grant*>> admit(const AccessRules& rules, std::string_view full_name,
                                        const Caller& caller, std::string_view app_origin) {
    const Error refused = err("Command " + std::string(full_name) + " not allowed by ACL");
    // Deny wins: any applying denied grant refuses the call before the allowed table is consulted.
    if (auto denied = rules.denied.find(full_name);
        denied != rules.denied.end() && any_applies(denied->second, caller, app_origin)) {
        return refused;
    }
    std::vector<const Grant*> applying;
    if (auto allowed = rules.allowed.find(full_name); allowed != rules.allowed.end()) {
        for (const auto& g : allowed->second) {
            if (grant_applies(g, caller, app_origin))
                applying.push_back(&g);
        }
    }
    if (applying.empty())
        return refused;
    // The pointers refer into rules.allowed and stay valid only while rules is unchanged.
    return applying;
}

Result<void> check_open_url(const AccessRules& rules, std::string_view url,
                            const std::optional<std::string>& with) {
    auto matches = [&](const std::vector<UrlScopeEntry>& scope) {
        return std::any_of(scope.begin(), scope.end(),
                           [&](const UrlScopeEntry& e) { return glob_match(e.url, url); });
    };
    // A named program is always refused, as is a URL that matches no allow entry or that matches
    // any deny entry.
    if (!with && matches(rules.opener_allow) && !matches(rules.opener_deny))
        return {};
    return err("Not allowed to open url " + std::string(url) + (with ? " with " + *with : ""));
}

}  // namespace pvl::desktop
