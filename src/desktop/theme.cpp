/*
 * Makes GTK's light or dark preference follow the desktop's colour-scheme setting, read from the
 * settings portal on the session bus. follow_desktop_theme first records GTK's own default, then
 * reads the current scheme asynchronously and subscribes to later changes. Both paths pass the
 * value to apply_scheme, which maps it onto apply_window_theme and uses own_default_dark when the
 * desktop states no preference.
 */
#include "desktop/theme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

namespace pvl::desktop {

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";

// What GTK's own settings chose before the desktop's preference was applied: "no preference"
// goes back to it.
bool own_default_dark = false;

// color-scheme: 0 no preference, 1 prefer dark, 2 prefer light.
void apply_scheme(GVariant* value) {
    // The value can arrive wrapped in more than one variant layer. Each pass takes the inner value
    // and releases the outer one, so this function owns what is left.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        guint32 scheme = g_variant_get_uint32(value);
        // Scheme 1 gives dark and 2 gives light. 0, or any unknown number, falls back to
        // own_default_dark.
        apply_window_theme(scheme == 1 || (scheme != 2 && own_default_dark));
    }
    if (value)
        g_variant_unref(value);
}

}  // namespace

void apply_window_theme(bool dark) {
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
}

void follow_desktop_theme() {
    // Repeated calls do nothing, so GTK's default is read only once, before any portal value
    // overrides it, and no second subscription is added.
    static bool started = false;
    if (started)
        return;
    started = true;
    if (GtkSettings* settings = gtk_settings_get_default()) {
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        own_default_dark = dark;
    }
    GError* error = nullptr;
    // Only look at a bus that is already there; never start one.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS"))
        return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return;
    }
    g_dbus_connection_call(
        bus, kPortal, kPath, kSettings, "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            // The reply is null on error, on a missing portal or after the 2000 ms timeout; the
            // theme then stays as it is.
            if (!reply)
                return;
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            g_variant_unref(reply);
            apply_scheme(value);
        },
        nullptr);
    g_dbus_connection_signal_subscribe(
        bus, kPortal, kSettings, "SettingChanged", kPath, "org.freedesktop.appearance",
        G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, gpointer) {
            const char* ns = nullptr;
            const char* key = nullptr;
            GVariant* value = nullptr;
            // The handler owns value and must release it on both branches.
            g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
            if (std::strcmp(key, "color-scheme") == 0) {
                apply_scheme(value);
            } else if (value) {
                g_variant_unref(value);
            }
        },
        nullptr, nullptr);
    // The connection stays open for the rest of the run to receive changes.
}

}  // namespace pvl::desktop
