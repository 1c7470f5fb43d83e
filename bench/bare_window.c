/* The engine's floor for the start-up benchmark: a bare GTK window with one web view showing a
 * trivial page, served under a custom scheme as the launcher's page is, with nothing else. The
 * page mounts its root at once and notes when (its clock, in milliseconds since the epoch). It
 * allows WebDriver so that both programs are measured the same way.
 *
 *   bare_window
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head><body>"
    "<div id=\"root\"></div><script>"
    "document.getElementById('root').append(document.createElement('p'));"
    "window.pvlMountedAt = performance.timeOrigin + performance.now();"
    "</script></body></html>";

static WebKitWebView *view;

static void serve(WebKitURISchemeRequest *request, gpointer data) {
    (void)data;
    GInputStream *stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, NULL);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, sizeof page - 1);
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "text/html");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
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

int main(void) {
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
