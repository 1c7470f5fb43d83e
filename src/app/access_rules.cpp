/*
 * Declares in code the permission manifests of the built-in services and the one capability for
 * the window "main", then resolves them with desktop::resolve_access. Most manifests come from
 * per_operation, which gives every listed operation an allow- and a deny-definition. Only the
 * allows of its first list enter the service's default set; the second list is defined but not
 * granted by default. The "core" manifest is only a set naming the core services' defaults.
 * main_capability names each service's default, so the window may call exactly the union of those
 * default sets.
 */
#include "app/access_rules.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "app/app_context.h"

namespace pvl::app {

namespace {

using desktop::PermissionDefinition;
using desktop::PermissionManifest;
using Names = std::initializer_list<std::string_view>;

// Identifiers use hyphens where operations use underscores. For example, "remove_listener" yields
// the permission "allow-remove-listener", while the operation it allows stays "remove_listener".
std::string kebab(std::string_view operation) {
    std::string out(operation);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// An allow- and a deny-permission per operation; the default set allows `granted`.
PermissionManifest per_operation(std::string name, Names granted, Names others = {}) {
    PermissionManifest m{.name = std::move(name)};
    // Both lists get definitions, granted first, so every operation named here can later be
    // referenced explicitly to allow or deny it.
    for (Names names : {granted, others}) {
        for (std::string_view op : names) {
            m.definitions.push_back(
                {.identifier = "allow-" + kebab(op), .allow = {std::string(op)}});
            m.definitions.push_back({.identifier = "deny-" + kebab(op), .deny = {std::string(op)}});
        }
    }
    // Only the first list enters the default set. For example, per_operation("process", {"exit",
    // "restart"}) yields four definitions and the default set {"allow-exit", "allow-restart"}.
    for (std::string_view op : granted)
        m.default_set.push_back("allow-" + kebab(op));
    return m;
}

}  // namespace

std::vector<PermissionManifest> permission_manifests() {
    std::vector<PermissionManifest> m;
    // "core" has no definitions of its own. Its set members contain colons, so the resolver
    // follows each into that core manifest's default, and "core:default" grants all nine.
    m.push_back(
        {.name = "core",
         .default_set = {"core:path:default", "core:event:default", "core:window:default",
                         "core:webview:default", "core:app:default", "core:image:default",
                         "core:resources:default", "core:menu:default", "core:tray:default"}});
    // The second list holds app operations that are defined but outside the default set, so
    // main_capability does not grant them.
    m.push_back(per_operation(
        "core:app",
        {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
         "shell_version", "supports_multiple_windows", "version"},
        {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
         "remove_data_store", "set_app_theme", "set_dock_visibility"}));
    m.push_back(per_operation("core:event", {"emit", "emit_to", "listen", "unlisten"}));
    m.push_back(per_operation("core:image", {"from_bytes", "from_path", "new", "rgba", "size"}));
    m.push_back(per_operation("core:menu", {"append",
                                            "create_default",
                                            "get",
                                            "insert",
                                            "is_checked",
                                            "is_enabled",
                                            "items",
                                            "new",
                                            "popup",
                                            "prepend",
                                            "remove",
                                            "remove_at",
                                            "set_accelerator",
                                            "set_as_app_menu",
                                            "set_as_help_menu_for_nsapp",
                                            "set_as_window_menu",
                                            "set_as_windows_menu_for_nsapp",
                                            "set_checked",
                                            "set_enabled",
                                            "set_icon",
                                            "set_text",
                                            "text"}));
    m.push_back(per_operation("core:path", {"basename", "dirname", "extname", "is_absolute", "join",
                                            "normalize", "resolve", "resolve_directory"}));
    m.push_back(per_operation("core:resources", {"close"}));
    m.push_back(per_operation(
        "core:tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
    // Only the web-view queries and the devtools toggle are granted. Creating, moving, resizing,
    // showing, hiding or closing web views is defined but not granted.
    m.push_back(per_operation(
        "core:webview",
        {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
        {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
         "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
         "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
         "webview_hide", "webview_show"}));
    // Only queries, plus the maximise toggle of the title bar's double click.
    m.push_back(per_operation(
        "core:window",
        {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
         "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
         "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
         "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
         "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
         "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
         "scale_factor",       "scene_identifier",   "theme",           "title"},
        {"center",
         "close",
         "create",
         "destroy",
         "hide",
         "maximize",
         "minimize",
         "request_user_attention",
         "set_always_on_bottom",
         "set_always_on_top",
         "set_background_color",
         "set_badge_count",
         "set_badge_label",
         "set_closable",
         "set_content_protected",
         "set_cursor_grab",
         "set_cursor_icon",
         "set_cursor_position",
         "set_cursor_visible",
         "set_decorations",
         "set_effects",
         "set_enabled",
         "set_focus",
         "set_focusable",
         "set_fullscreen",
         "set_icon",
         "set_ignore_cursor_events",
         "set_max_size",
         "set_maximizable",
         "set_min_size",
         "set_minimizable",
         "set_overlay_icon",
         "set_position",
         "set_progress_bar",
         "set_resizable",
         "set_shadow",
         "set_simple_fullscreen",
         "set_size",
         "set_size_constraints",
         "set_skip_taskbar",
         "set_theme",
         "set_title",
         "set_title_bar_style",
         "set_visible_on_all_workspaces",
         "show",
         "start_dragging",
         "start_resize_dragging",
         "toggle_maximize",
         "unmaximize",
         "unminimize"}));

    // open_url and reveal_item_in_dir are granted; open_path is only defined.
    PermissionManifest opener =
        per_operation("opener", {"open_url", "reveal_item_in_dir"}, {"open_path"});
    opener.definitions.push_back(
        {.identifier = "allow-default-urls",
         .scope_allow = {{"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}}});
    // Putting it in the default set is what makes "opener:default" carry the scope. Without it,
    // open_url would be granted but every URL refused, since the allow scope would be empty.
    opener.default_set.push_back("allow-default-urls");
    m.push_back(std::move(opener));

    m.push_back(per_operation("process", {"exit", "restart"}));
    // From shell only "open" is granted; execute, spawn, kill and stdin_write stay ungranted.
    m.push_back(per_operation("shell", {"open"}, {"execute", "kill", "spawn", "stdin_write"}));
    m.push_back(
        per_operation("store", {"clear", "delete", "entries", "get", "get_store", "has", "keys",
                                "length", "load", "reload", "reset", "save", "set", "values"}));
    m.push_back(per_operation("updater", {"check", "download", "download_and_install", "install"}));
    return m;
}

// With a Local context, these grants apply only to pages whose origin equals the application's
// own, in windows whose label matches "main".
desktop::Capability main_capability() {
    return {.context = desktop::Grant::Context::Local,
            .windows = {"main"},
            .permissions = {"core:default", "opener:default", "process:default", "shell:default",
                            "store:default", "updater:default"}};
}

// Fails when resolve_access refuses the tables, for example on a duplicate manifest name or a set
// member naming an unknown permission. The manifests are temporaries, and the returned rules keep
// their own strings, not pointers into them.
Result<desktop::AccessRules> build_access_rules() {
    return desktop::resolve_access(permission_manifests(), {main_capability()});
}

}  // namespace pvl::app
