/* The engine's floor for the start-up benchmark: a bare GTK window with one web view that
 * serves the same built page from a folder under the same custom scheme, with nothing else. It
 * allows WebDriver so that both programs are measured the same way.
 *
 *   bare_window <dist folder>
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char *dist;
static WebKitWebView *view;

static void serve(WebKitURISchemeRequest *request, gpointer data) {
    (void)data;
    const char *path = webkit_uri_scheme_request_get_path(request);
    if (!path || !*path || g_str_equal(path, "/")) path = "/index.html";
    char *file = g_build_filename(dist, path, NULL);
    char *contents = NULL;
    gsize length = 0;
    if (!g_file_get_contents(file, &contents, &length, NULL)) {
        g_free(file);
        file = g_build_filename(dist, "index.html", NULL);
        g_file_get_contents(file, &contents, &length, NULL);
    }
    const char *type = g_str_has_suffix(file, ".js")     ? "text/javascript"
                       : g_str_has_suffix(file, ".css")  ? "text/css"
                       : g_str_has_suffix(file, ".png")  ? "image/png"
                       : g_str_has_suffix(file, ".svg")  ? "image/svg+xml"
                       : g_str_has_suffix(file, ".mp3")  ? "audio/mpeg"
                                                         : "text/html";
    GInputStream *stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)length);
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_free(file);
}

static WebKitWebView *hand_over(WebKitAutomationSession *session, gpointer data) {
    (void)session;
    (void)data;
    return view;
}

static void automation_started(WebKitWebContext *ctx, WebKitAutomationSession *session,
                               gpointer data) {
    (void)ctx;
    (void)data;
    g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over), NULL);
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    dist = argv[1];
    gtk_init(NULL, NULL);
    WebKitWebContext *ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, "pvl", serve, NULL, NULL);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, "pvl");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "pvl");
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(automation_started), NULL);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                        "is-controlled-by-automation", TRUE, NULL));
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    webkit_web_view_load_uri(view, "pvl://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
