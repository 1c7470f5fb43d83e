/*
 * Tests the access checks that decide whether a page may call a command. glob_match matches labels
 * and URLs, and admit weighs allowed and denied grants for one caller. resolve_access builds those
 * grant tables from permission manifests and capabilities, and check_open_url applies the URL
 * opener's allow and deny lists. Grants come from the local() helper and manifests from
 * manifest(). One test feeds resolved rules straight back into admit, so both halves are checked
 * together.
 */
#include "desktop/access.h"

#include <gtest/gtest.h>

namespace pvl::desktop {
namespace {

// The application's own origin, passed to admit as the local origin; the cases expect a Local
// grant to refuse callers whose origin is "null" or an https address.
constexpr std::string_view kApp = "pvl://localhost";

TEST(GlobMatch, CoversTheWholeTextWithStarAcrossSlashesAndQuestionMarkForOne) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    } cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "Main", false},
        {"https://*", "https://www.veskor.example/news?id=3#top", true},
        {"https://*", "https://", true},
        {"https://*", "http://www.veskor.example/", false},
        {"https://*", "HTTPS://www.veskor.example/", false},
        {"https://*", " https://www.veskor.example/", false},
        {"*.example/*", "https://a.example/b/c", true},
        {"a*b*c", "a-b-x-c", true},
        {"a*b*c", "a-c-b", false},
        {"*", "", true},
        {"", "", true},
        {"", "x", false},
        {"tel:?", "tel:1", true},
        {"tel:?", "tel:", false},
        {"tel:?", "tel:12", false},
        {"?*?", "ab", true},
        {"?*?", "a", false},
        {"**x", "yyx", true},
        // A "*" in the text is text, not a second wildcard to be matched literally.
        {"https://*", "https://*x", true},
        {"a*", "a*b", true},
        {"??*?", "m*ab", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    }
}

// Builds a Local-context grant from window patterns and optional web view patterns, in the form
// resolve_access is expected to produce and compare equal with.
Grant local(std::vector<std::string> windows, std::vector<std::string> webviews = {}) {
    return {.context = Grant::Context::Local,
            .window_patterns = std::move(windows),
            .webview_patterns = std::move(webviews)};
}

// The "views" grant has only a web view pattern, so a caller whose second label is "panel-1" is
// admitted though its window "w" matches nothing, while main is refused. The remote origin pattern
// must cover the whole origin, so a longer host ending in ".evil" is refused. For "two", only one
// of the two grants applies to main, and the expected count of 1 shows that admit returns just the
// grants that apply.
TEST(Admit, MatchesContextThenWebViewOrWindowLabel) {
    AccessRules rules;
    rules.allowed["plugin:a|local"] = {local({"main"})};
    rules.allowed["plugin:a|views"] = {local({}, {"panel-*"})};
    rules.allowed["plugin:a|remote"] = {Grant{.context = Grant::Context::Remote,
                                              .remote_origins = {"https://*.veskor.example"},
                                              .window_patterns = {"*"}}};
    rules.allowed["plugin:a|two"] = {local({"other"}), local({"main"})};

    const Caller main{"main", "main", std::string(kApp)};
    const Caller remote{"main", "main", "https://news.veskor.example"};
    struct Case {
        std::string_view name;
        Caller caller;
        // The number of grants admit should return; zero means the call must fail with the ACL
        // message.
        std::size_t grants;  // 0: refused
    } cases[] = {
        {"plugin:a|local", main, 1},
        {"plugin:a|local", {"second", "second", std::string(kApp)}, 0},
        {"plugin:a|local", remote, 0},
        {"plugin:a|local", {"main", "main", "null"}, 0},
        {"plugin:a|views", {"w", "panel-1", std::string(kApp)}, 1},
        {"plugin:a|views", main, 0},
        {"plugin:a|remote", remote, 1},
        {"plugin:a|remote", main, 0},
        {"plugin:a|remote", {"main", "main", "https://veskor.example.evil"}, 0},
        {"plugin:a|two", main, 1},
        {"plugin:a|missing", main, 0},
    };
    for (const auto& c : cases) {
        auto admitted = admit(rules, c.name, c.caller, kApp);
        // The refusal message is the same whether the command has no entry at all
        // ("plugin:a|missing") or has entries of which none applies.
        if (c.grants == 0) {
            ASSERT_FALSE(admitted) << c.name << " from " << c.caller.origin;
            EXPECT_EQ(admitted.error(), "Command " + std::string(c.name) + " not allowed by ACL");
        } else {
            ASSERT_TRUE(admitted) << c.name << ": " << admitted.error();
            EXPECT_EQ(admitted->size(), c.grants) << c.name;
        }
    }
}

// An applying denied grant overrides the allowed one even though the allowed window pattern "*"
// matches every label: main passes, "second" is refused.
TEST(Admit, AnApplyingDeniedGrantRefusesWhateverIsAllowed) {
    AccessRules rules;
    rules.allowed["plugin:a|op"] = {local({"*"})};
    rules.denied["plugin:a|op"] = {local({"second"})};
    EXPECT_TRUE(admit(rules, "plugin:a|op", {"main", "main", std::string(kApp)}, kApp));
    EXPECT_FALSE(admit(rules, "plugin:a|op", {"second", "second", std::string(kApp)}, kApp));
}

// The braces fill in order the manifest name, its permission definitions and its default set.
PermissionManifest manifest(std::string name, std::vector<PermissionDefinition> defs,
                            std::vector<std::string> default_set) {
    return {std::move(name), std::move(defs), std::move(default_set)};
}

// The default set of core names those of core:a and core:b, and core:b names core:a:allow-x a
// second time. The expected result still holds one grant per command. Command names keep only the
// last part of the manifest name, so "core:a" gives "plugin:a|x". In the opener definition the
// fourth and fifth members are URL allow and deny scopes. They land in opener_allow and
// opener_deny, and allow-web adds no command entry.
TEST(ResolveAccess, ExpandsNestedSetsIntoOneGrantPerOperation) {
    std::vector<PermissionManifest> manifests = {
        manifest("core", {}, {"core:a:default", "core:b:default"}),
        manifest("core:a", {{"allow-x", {"x"}}, {"deny-x", {}, {"x"}}, {"allow-y", {"y"}}},
                 {"allow-x", "allow-y"}),
        // Names allow-x of core:a a second time through another path.
        manifest("core:b", {{"allow-z", {"z"}}}, {"allow-z", "core:a:allow-x"}),
        manifest("opener",
                 {{"allow-open-url", {"open_url"}},
                  {"allow-web", {}, {}, {{"https://*"}}, {{"https://bad.example/*"}}}},
                 {"allow-open-url", "allow-web"}),
    };
    // One capability for window "main"; the explicit deny permission is listed next to the two
    // default sets.
    Capability main{.windows = {"main"},
                    .permissions = {"core:default", "opener:default", "core:a:deny-x"}};
    auto rules = resolve_access(manifests, {main});
    ASSERT_TRUE(rules) << rules.error();

    std::vector<std::string> allowed;
    // The expected names are in sorted order, which is the order rules->allowed iterates in here.
    for (const auto& [name, grants] : rules->allowed) {
        allowed.push_back(name);
        EXPECT_EQ(grants, std::vector<Grant>{local({"main"})}) << name;
    }
    EXPECT_EQ(allowed, (std::vector<std::string>{"plugin:a|x", "plugin:a|y", "plugin:b|z",
                                                 "plugin:opener|open_url"}));
    ASSERT_EQ(rules->denied.size(), 1u);
    EXPECT_EQ(rules->denied.begin()->first, "plugin:a|x");
    EXPECT_EQ(rules->opener_allow, std::vector<UrlScopeEntry>{{"https://*"}});
    EXPECT_EQ(rules->opener_deny, std::vector<UrlScopeEntry>{{"https://bad.example/*"}});
    // The deny permission wins over the default set's allow.
    EXPECT_FALSE(admit(*rules, "plugin:a|x", {"main", "main", std::string(kApp)}, kApp));
    EXPECT_TRUE(admit(*rules, "plugin:a|y", {"main", "main", std::string(kApp)}, kApp));
}

// Each case is a single capability that must make resolve_access fail with a message naming the
// problem. The problems are an unknown name inside a default set and a service prefix with no
// manifest. Others are a name with no service prefix and a scope on a permission outside the URL
// opener. The last two are an empty window label and a capability naming no window at all.
TEST(ResolveAccess, RefusesWhatCannotBeResolved) {
    std::vector<PermissionManifest> manifests = {
        manifest("store", {{"allow-get", {"get"}}}, {"allow-get", "allow-missing"}),
        manifest("core:path", {{"allow-url", {}, {}, {{"https://*"}}}}, {}),
        manifest("loop", {}, {"loop:default"}),
    };
    struct Case {
        std::vector<std::string> windows;
        std::vector<std::string> permissions;
        std::string error;
    } cases[] = {
        {{"main"}, {"store:default"}, "unknown permission store:allow-missing"},
        {{"main"}, {"nowhere:default"}, "the permission nowhere:default names an unknown service"},
        {{"main"}, {"default"}, "the permission default names no service"},
        {{"main"},
         {"core:path:allow-url"},
         "the permission core:path:allow-url has a scope, which only the URL opener reads"},
        {{""}, {"store:allow-get"}, "a capability has an empty label or origin pattern"},
        {{}, {"store:allow-get"}, "a capability must name at least one window or web view"},
    };
    for (const auto& c : cases) {
        auto rules =
            resolve_access(manifests, {{.windows = c.windows, .permissions = c.permissions}});
        ASSERT_FALSE(rules) << c.error;
        EXPECT_EQ(rules.error(), c.error);
    }
    // A set that names itself ends, having granted nothing.
    auto looped =
        resolve_access(manifests, {{.windows = {"main"}, .permissions = {"loop:default"}}});
    ASSERT_TRUE(looped) << looped.error();
    EXPECT_TRUE(looped->allowed.empty());
}

// A URL must match an allow entry and no deny entry. Any call naming a program ("browser") is
// refused even for an allowed URL, and "with" plus the program is added to the message. Empty
// rules allow nothing.
TEST(CheckOpenUrl, NeedsAnAllowedAndNoDeniedEntryAndNoNamedProgram) {
    AccessRules rules;
    rules.opener_allow = {{"https://*"}};
    rules.opener_deny = {{"https://bad.example/*"}};
    EXPECT_TRUE(check_open_url(rules, "https://good.example/", std::nullopt));
    EXPECT_EQ(check_open_url(rules, "https://bad.example/x", std::nullopt).error(),
              "Not allowed to open url https://bad.example/x");
    EXPECT_EQ(check_open_url(rules, "https://good.example/", "browser").error(),
              "Not allowed to open url https://good.example/ with browser");
    EXPECT_FALSE(check_open_url(AccessRules{}, "https://good.example/", std::nullopt));
}

}  // namespace
}  // namespace pvl::desktop
