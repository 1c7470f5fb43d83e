/* A stand-in for the desktop's settings portal on the session bus, for the window tests: it
 * answers Read of org.freedesktop.appearance color-scheme and, for each number read from
 * standard input (0 no preference, 1 dark, 2 light), changes the scheme and announces it with
 * SettingChanged. Prints "ready" once it owns its name. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Introspection for the single interface; main registers node->interfaces[0], which is this one. */
static const char kXml[] =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

/* Current scheme: returned by Read and replaced by each input line. */
static guint32 scheme = 0;
/* Set once in main; on_input emits the signal on it. */
static GDBusConnection *bus = NULL;

static void on_call(GDBusConnection *c, const char *sender, const char *path, const char *iface,
                    const char *method, GVariant *params, GDBusMethodInvocation *inv,
                    gpointer data) {
    const char *ns = NULL, *key = NULL;
    /* &s borrows the strings from params, so nothing is freed here. */
    g_variant_get(params, "(&s&s)", &ns, &key);
    if (strcmp(ns, "org.freedesktop.appearance") != 0 || strcmp(key, "color-scheme") != 0) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound",
                                                   "no such setting");
        return;
    }
    /* The portal's Read wraps the value in a second variant. */
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme))));
}

static gboolean on_input(GIOChannel *in, GIOCondition cond, gpointer data) {
    char *line = NULL;
    /* End of input or an error ends the loop, so closing the portal's standard input stops it. */
    if (g_io_channel_read_line(in, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
        g_main_loop_quit(data);
        return G_SOURCE_REMOVE;
    }
    /* A line that does not start with digits gives 0. */
    scheme = (guint32)strtoul(line, NULL, 10);
    g_free(line);
    g_dbus_connection_emit_signal(bus, NULL, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  NULL);
    /* Flushed before "changed" is printed, so the signal has been sent by the time the test reads
       that line. */
    g_dbus_connection_flush_sync(bus, NULL, NULL);
    printf("changed %u\n", scheme);
    fflush(stdout);
    return G_SOURCE_CONTINUE;
}

/* Runs once the name is acquired; a test waits for "ready" before using the portal. */
static void on_name(GDBusConnection *c, const char *name, gpointer data) {
    printf("ready\n");
    fflush(stdout);
}

int main(int argc, char **argv) {
    /* An optional first argument sets the starting scheme. */
    if (argc > 1)
        scheme = (guint32)strtoul(argv[1], NULL, 10);
    GError *error = NULL;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (!bus) {
        fprintf(stderr, "fake portal: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kXml, NULL);
    static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL};
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                      node->interfaces[0], &vtable, NULL, NULL, NULL);
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop",
                                 G_BUS_NAME_OWNER_FLAGS_NONE, on_name, NULL, NULL, NULL);
    /* Descriptor 0 is standard input; watching G_IO_HUP as well lets the end of input reach
       on_input. */
    GIOChannel *in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_input, loop);
    g_main_loop_run(loop);
    return 0;
}
