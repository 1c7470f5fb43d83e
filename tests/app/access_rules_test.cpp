/*
 * Checks the built access rules for the window "main": the exact set of operations it may call
 * from the app's own origin, the URL scope for opening links, and that every allowed operation
 * reaches a service that answers it. rules() builds the rules once and shares them across the
 * tests. desktop::admit and check_open_url are tested against them, and the last test wires the
 * named services to a FakeShell and calls each allowed operation through them.
 */
#include "app/access_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "app/app_context.h"
#include "desktop/fake_shell.h"
#include "desktop/services.h"
#include "update/service_updater.h"

namespace pvl::app {
namespace {

using desktop::Caller;
using desktop::Grant;
using desktop::kAppOrigin;

// Built on the first call and kept; a build failure is recorded as a test failure and empty rules
// are used, so later expectations fail rather than crash.
const desktop::AccessRules& rules() {
    static const desktop::AccessRules r = [] {
        auto built = build_access_rules();
        EXPECT_TRUE(built) << built.error();
        return built ? std::move(built.value()) : desktop::AccessRules{};
    }();
    return r;
}

TEST(AccessRules, AllowExactlyTheOperationsOfThePageOnceEachForTheWindowMain) {
    // Each service maps to a space-separated list of its operations; the full names take the form
    // "plugin:<service>|<operation>".
    const std::map<std::string, std::string> expected = {
        {"app",
         "bundle_type identifier name register_listener remove_listener shell_version "
         "supports_multiple_windows version"},
        {"event", "emit emit_to listen unlisten"},
        {"image", "from_bytes from_path new rgba size"},
        {"menu",
         "append create_default get insert is_checked is_enabled items new popup prepend remove "
         "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp "
         "set_as_window_menu set_as_windows_menu_for_nsapp set_checked set_enabled set_icon "
         "set_text text"},
        {"opener", "open_url reveal_item_in_dir"},
        {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
        {"process", "exit restart"},
        {"resources", "close"},
        {"shell", "open"},
        {"store",
         "clear delete entries get get_store has keys length load reload reset save set values"},
        {"tray",
         "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template "
         "set_menu set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip "
         "set_visible"},
        {"updater", "check download download_and_install install"},
        {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
        {"window",
         "activity_name available_monitors current_monitor cursor_position get_all_windows "
         "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
         "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized "
         "is_minimizable is_minimized is_resizable is_visible monitor_from_point "
         "outer_position outer_size primary_monitor scale_factor scene_identifier theme title"},
    };
    std::vector<std::string> names;
    for (const auto& [service, ops] : expected) {
        std::istringstream words(ops);
        for (std::string op; words >> op;)
            names.push_back("plugin:" + service + "|" + op);
    }
    // Sorting lets the list compare element by element with the names read from the rules; 115 is
    // the number of operation words above.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 115u);

    std::vector<std::string> allowed;
    // Every allowed name must carry exactly this one grant: local context, limited to the window
    // pattern "main".
    const Grant main{.context = Grant::Context::Local, .window_patterns = {"main"}};
    for (const auto& [name, grants] : rules().allowed) {
        allowed.push_back(name);
        EXPECT_EQ(grants, std::vector<Grant>{main}) << name;
    }
    EXPECT_EQ(allowed, names);
    // Nothing is denied, and links may be opened only by the mailto, tel, http and https patterns.
    EXPECT_TRUE(rules().denied.empty());
    EXPECT_EQ(rules().opener_allow, (std::vector<desktop::UrlScopeEntry>{
                                        {"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}}));
    EXPECT_TRUE(rules().opener_deny.empty());
}

TEST(AccessRules, AdmitByOperationOriginAndWindow) {
    // Both callers claim the window "main"; only their origin differs.
    const Caller page{"main", "main", std::string(kAppOrigin)};
    const Caller remote{"main", "main", "https://www.veskor.example"};
    struct Case {
        std::string_view name;
        Caller caller;
        bool admitted;
    } cases[] = {
        {"plugin:window|title", page, true},
        {"plugin:window|set_title", page, false},
        {"plugin:window|close", page, false},
        {"plugin:app|version", page, true},
        {"plugin:app|app_hide", page, false},
        {"plugin:store|load", page, true},
        {"plugin:event|listen", page, true},
        {"plugin:opener|open_url", page, true},
        {"plugin:opener|open_path", page, false},
        {"plugin:shell|open", page, true},
        {"plugin:shell|execute", page, false},
        {"plugin:updater|download_and_install", page, true},
        {"plugin:process|restart", page, true},
        {"plugin:webview|create_webview_window", page, false},
        {"plugin:app|version", remote, false},
        {"plugin:event|listen", remote, false},
        {"plugin:opener|open_url", {"main", "main", "pvl://localhost.evil"}, false},
        {"plugin:process|exit", {"main", "main", "null"}, false},
        {"plugin:app|version", {"main2", "main2", std::string(kAppOrigin)}, false},
        {"plugin:window|title|x", page, false},
        {"plugin:", page, false},
    };
    // Refused are operations missing from the list, any origin other than the app's (a lookalike,
    // a web origin or "null"), another window name, an extra bar segment and an empty operation,
    // all with the same message.
    for (const auto& c : cases) {
        auto admitted = desktop::admit(rules(), c.name, c.caller, kAppOrigin);
        EXPECT_EQ(admitted.ok(), c.admitted) << c.name << " from " << c.caller.origin;
        if (!admitted) {
            EXPECT_EQ(admitted.error(), "Command " + std::string(c.name) + " not allowed by ACL");
        }
    }
}

TEST(AccessRules, OpenerScope) {
    struct Case {
        std::string_view url;
        std::optional<std::string> with;
        std::string refusal;  // empty: allowed
    } cases[] = {
        {"https://www.veskor.example/news?id=1", std::nullopt, ""},
        {"http://127.0.0.1:8080/", std::nullopt, ""},
        {"mailto:support@veskor.example", std::nullopt, ""},
        {"tel:+4912345", std::nullopt, ""},
        {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
        {"HTTPS://www.veskor.example/", std::nullopt,
         "Not allowed to open url HTTPS://www.veskor.example/"},
        {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
        {"minecraft://", std::nullopt, "Not allowed to open url minecraft://"},
        {"https://www.veskor.example/", "some-browser",
         "Not allowed to open url https://www.veskor.example/ with some-browser"},
    };
    for (const auto& c : cases) {
        auto checked = desktop::check_open_url(rules(), c.url, c.with);
        // An allowed URL maps to the empty string, so one comparison covers both outcomes.
        EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << c.url;
    }
}

// Every admitted operation reaches a service that answers it, even without a window to ask.
TEST(AccessRules, EveryAdmittedOperationIsAnswered) {
    // The shell carries the built rules and a temporary data directory; image, menu, tray and
    // resources get unavailable services, which must still answer every operation.
    desktop::testing::FakeShell shell;
    shell.description_.access = rules();
    shell.description_.identifier = "example.veskor.launcher";
    shell.data_dir = std::filesystem::temp_directory_path() / "pvl-access-rules-test";
    std::vector<std::unique_ptr<desktop::Service>> services;
    services.push_back(desktop::make_app_service(shell));
    services.push_back(desktop::make_event_service(shell));
    services.push_back(desktop::make_path_service(shell));
    services.push_back(desktop::make_window_service(shell));
    services.push_back(desktop::make_webview_service(shell));
    for (std::string_view name : {"image", "menu", "tray", "resources"})
        services.push_back(desktop::make_unavailable_service(name));
    services.push_back(desktop::make_process_service());
    services.push_back(update::make_updater_service());
    services.push_back(desktop::make_opener_service());
    services.push_back(desktop::make_shell_open_service());
    services.push_back(desktop::make_store_service());
    for (auto& s : services)
        ASSERT_TRUE(s->initialize(shell));

    for (const auto& [name, grants] : rules().allowed) {
        // substr(7) drops the seven characters of "plugin:", leaving for example "window|title",
        // which is split at the bar.
        std::string_view rest = std::string_view(name).substr(7);
        auto bar = rest.find('|');
        std::string_view service = rest.substr(0, bar), operation = rest.substr(bar + 1);
        // A default Answer counts as unhandled, so a name that no service claims fails the handled
        // check.
        desktop::testing::Answer answer;
        for (auto& s : services) {
            if (s->name() == service)
                answer = desktop::testing::call(*s, operation);
        }
        EXPECT_TRUE(answer.handled) << name;
        // These two texts mark an operation that ended without answering or ran out of time.
        EXPECT_NE(answer.text, "The command ended without an answer.") << name;
        EXPECT_NE(answer.text, "(no answer in time)") << name;
    }
    std::filesystem::remove_all(shell.data_dir);
}

}  // namespace
}  // namespace pvl::app
