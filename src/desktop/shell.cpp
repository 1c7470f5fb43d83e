/*
 * Runs the desktop shell: GTK and the registered services are set up first, then a GtkApplication
 * whose activation builds one GTK window with a WebKit view for each window marked for creation,
 * all showing pages served from the application's own URI scheme. Pages talk to the shell through
 * two script message handlers. The "pvl" bridge routes calls to the program's command handler, or,
 * once the access rules admit them, to core or registered services by name. The session-key
 * handler is answered by the SessionKeeper. Answers and events pass through a PageQueue and reach
 * each page in batches tied to the document that asked, and ShellState ends the process itself
 * with _Exit.
 */
#include "desktop/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "desktop/access.h"
#include "desktop/asset_protocol.h"
#include "desktop/bridge_message.h"
#include "desktop/core_services.h"
#include "desktop/drawing.h"
#include "desktop/event_registry.h"
#include "desktop/gobject_ptr.h"
#include "desktop/main_thread.h"
#include "desktop/page_queue.h"
#include "desktop/paths.h"
#include "desktop/process.h"
#include "desktop/session_key.h"
#include "desktop/theme.h"
#include "desktop/url_opener.h"
#include "support/json.h"
#include "support/text.h"
#include "support/worker_pool.h"

// Defined only by the test build of the program: when it answers true, the web views accept
// being driven through the web engine's WebDriver.
extern "C" __attribute__((weak)) bool pvl_automation_enabled();

namespace pvl::desktop {

namespace {

// The weak symbol's address is null when no definition is linked in, so it is tested before the
// call; in such a build automation stays off.
bool automation_enabled() {
    return pvl_automation_enabled && pvl_automation_enabled();
}

std::string origin_of(const char* uri) {
    if (!uri)
        return "null";
    std::string_view u(uri);
    auto scheme_end = u.find("://");
    if (scheme_end == std::string_view::npos)
        return "null";
    // The authority ends at the first path, query or fragment sign after "://"; when there is
    // none, npos makes substr keep the whole rest.
    auto host_end = u.find_first_of("/?#", scheme_end + 3);
    return text::to_lower_ascii(u.substr(0, host_end));
}

}  // namespace

// What the builder gathers until run hands it to ShellState; program is filled from
// own_program_file() when the builder is made and is what a restart starts.
struct ShellBuilder::Parts {
    std::vector<std::unique_ptr<Service>> services;
    CommandHandler command_handler;
    std::string program = own_program_file();
};

// Everything the running shell owns. Lives until the process exits.
class ShellState final : public ShellApi, public AppHandle, public CoreHost {
  public:
    // The keeper is built with its keyring here, but it does not ask the keyring anything until
    // the application's startup signal calls keeper_.start().
    ShellState(AppDescription description, std::vector<std::unique_ptr<Service>> services,
               CommandHandler handler, std::string program)
        : description_(std::move(description)),
          services_(std::move(services)),
          command_handler_(std::move(handler)),
          program_(std::move(program)),
          keeper_(make_secret_service_keyring(description_.identifier)) {
        // A raw pointer is kept before ownership moves into core_, so load, destroy and delivery
        // code can reach the event service directly; core_ lives as long as the state, so the
        // pointer stays valid.
        auto events = make_event_service(*this);
        event_service_ = events.get();
        core_.push_back(make_app_service(*this));
        core_.push_back(std::move(events));
        core_.push_back(make_path_service(*this));
        core_.push_back(make_window_service(*this));
        core_.push_back(make_webview_service(*this));
        // These four names get services from make_unavailable_service; sitting in core_, they are
        // asked before any registered service of the same name.
        for (std::string_view name : {"image", "menu", "tray", "resources"})
            core_.push_back(make_unavailable_service(name));
    }

    // --- ShellApi
    const AppDescription& description() const override { return description_; }
    AppHandle& app() override { return *this; }
    // The status is kept for run to return after the loop ends; before the application exists,
    // only the status is recorded.
    void exit(int status) override {
        exit_status_ = status;
        if (app_)
            g_application_quit(G_APPLICATION(app_.get()));
    }
    // Quits with status 0; after the windows are torn down, run starts program_ again and ends
    // this process.
    void restart() override {
        restart_ = true;
        exit(0);
    }
    void call_page_callback(const std::string& webview_label, std::uint64_t document,
                            std::uint64_t callback_id, std::string payload_json) override {
        // Page callbacks go through the queue like bridge answers, with the answer flag false, and
        // carry the document number so a page that has reloaded meanwhile does not get them.
        enqueue(PageQueue::Callback{webview_label, document, callback_id, std::move(payload_json),
                                    false});
    }
    std::vector<std::string> window_labels() const override {
        std::vector<std::string> labels;
        // Comes out in the map's sorted label order, listing only windows still open, since a
        // destroyed window leaves views_.
        for (const auto& [label, _] : views_)
            labels.push_back(label);
        return labels;
    }

    // --- AppHandle
    void emit(std::string_view event, std::string payload_json) override {
        // Queued with no target: the event service decides at delivery which listeners it reaches.
        enqueue(PageQueue::Event{std::string(event), std::move(payload_json), std::nullopt});
    }
    Result<std::filesystem::path> app_data_dir() const override {
        return desktop::app_data_dir(description_.identifier);
    }

    // --- CoreHost
    ShellApi& shell() override { return *this; }
    EventRegistry& events() override { return events_; }
    void queue_event(std::string event, std::string payload_json,
                     std::optional<EventTarget> to) override {
        enqueue(PageQueue::Event{std::move(event), std::move(payload_json), std::move(to)});
    }
    void send_to_page(std::string_view webview_label, std::uint64_t callback_id,
                      std::string_view payload_json) override {
        // Goes straight into the view's batch, past the queue and its document check; an unknown
        // label drops the payload. It is sent at the next send_batch.
        if (auto it = views_.find(std::string(webview_label)); it != views_.end())
            it->second.batch.add(callback_id, payload_json, false);
    }
    GtkWindow* gtk_window(std::string_view label) override {
        auto it = views_.find(std::string(label));
        // Null for a label with no open window, so callers must check.
        return it == views_.end() ? nullptr : GTK_WINDOW(it->second.window);
    }
    WebKitWebView* web_view(std::string_view label) override {
        auto it = views_.find(std::string(label));
        return it == views_.end() ? nullptr : it->second.view;
    }

    [[noreturn]] void run();

  private:
    struct View {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        // Renewed from queue_.new_document each time a load starts; answers carry it, and
        // deliver_queued drops those for another document.
        std::uint64_t document = 0;  // the document it shows, as the queue counts them
        PageBatch batch;
    };
    // Passed as signal user data so a handler knows which view it serves; the ones connected with
    // g_signal_connect_data are deleted when that handler's closure goes.
    struct ViewBinding {
        ShellState* state;
        std::string label;
    };

    Result<void> initialize_services();
    Result<void> create_window(const WindowConfig& config);
    WebKitWebContext* web_context();
    void handle_message(const std::string& webview_label, JSCValue* value,
                        WebKitScriptMessageReply* reply);
    void handle_key_request(const std::string& webview_label, JSCValue* value,
                            WebKitScriptMessageReply* reply);
    void handle_invoke(Invoke call);
    void enqueue(PageQueue::Item item);
    void deliver_queued();
    void send_batch(const std::string& label);
    void serve_asset_request(WebKitURISchemeRequest* request);
    bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

    static void on_activate(GtkApplication*, gpointer self);

    AppDescription description_;
    std::vector<std::unique_ptr<Service>> services_;
    // The shell's own services, asked before the registered ones.
    std::vector<std::unique_ptr<Service>> core_;
    // Points into core_, which owns the event service.
    EventService* event_service_ = nullptr;
    CommandHandler command_handler_;
    std::string program_;  // what a restart starts
    // The page's protected storage is the shell's own, not one of the registered services.
    SessionKeeper keeper_;
    GObjectPtr<GtkApplication> app_;
    GObjectPtr<WebKitWebContext> context_;
    // Keyed by window label; an entry leaves when its window is destroyed.
    std::map<std::string, View> views_;
    EventRegistry events_;
    PageQueue queue_;
    int exit_status_ = 0;
    bool restart_ = false;
    // Set by on_activate when a window cannot be made; run checks it after the loop and ends the
    // process with it.
    std::string setup_error_;
};

ShellBuilder::ShellBuilder() : parts_(std::make_unique<Parts>()) {}
ShellBuilder::~ShellBuilder() = default;

ShellBuilder& ShellBuilder::add_service(std::unique_ptr<Service> service) {
    parts_->services.push_back(std::move(service));
    return *this;
}

ShellBuilder& ShellBuilder::set_command_handler(CommandHandler handler) {
    parts_->command_handler = std::move(handler);
    return *this;
}

void ShellBuilder::run(AppDescription description) {
    // The drawing path is chosen before GTK is initialised in state->run.
    choose_drawing_path();
    // Lives for the rest of the process: worker tasks may still refer to it when the loop ends.
    auto* state = new ShellState(std::move(description), std::move(parts_->services),
                                 std::move(parts_->command_handler), std::move(parts_->program));
    state->run();
}

void ShellState::run() {
    // Docks match a window to its desktop entry, which is named after the identifier, by the
    // Wayland app id and by the X class and instance. GTK takes them from the program name,
    // which would otherwise be the executable's file name (the test twin's differs again), and
    // writes the class with a capital unless told one; its windows, the hidden group leader
    // among them, get theirs as the display opens. (The leader is named after the application
    // name, so that stays the program name: finding the window by its title finds only it.)
    g_set_prgname(description_.identifier.c_str());
    // GTK wants writable argv strings, so copies are made; gtk_init_check may rewrite argc and
    // argv as it consumes the --class option.
    std::string program_name = description_.identifier;
    std::string class_option = "--class=" + description_.identifier;
    // For an identifier "org.example.app" the arguments are "org.example.app" and
    // "--class=org.example.app".
    char* gtk_args[] = {program_name.data(), class_option.data(), nullptr};
    int gtk_argc = 2;
    char** gtk_argv = gtk_args;
    if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
        fatal_exit(
            "error while running Play Veskor Launcher: failed to initialise GTK: cannot open "
            "display");
    }
    // Runs after GTK is up and before the application exists; the first service that fails ends
    // the process, its name in front of its error.
    if (auto r = initialize_services(); !r) {
        fatal_exit("error while running Play Veskor Launcher: " + r.error());
    }
    // Several instances may run side by side; a unique application would hand a second start
    // over to the first.
    app_.reset(gtk_application_new(description_.identifier.c_str(), G_APPLICATION_NON_UNIQUE));
    g_signal_connect(app_.get(), "activate", G_CALLBACK(&ShellState::on_activate), this);
    // A keyring may take seconds right after login; the page loads meanwhile and waits for it.
    // Started once the application has its session bus connection, which the keyring's look-up
    // then shares: without a bus, only one attempt to find or start one holds up the window.
    g_signal_connect(app_.get(), "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                         static_cast<ShellState*>(self)->keeper_.start();
                     }),
                     this);

    // With argc 0 and no argv, GApplication parses no command line of its own.
    int status = g_application_run(G_APPLICATION(app_.get()), 0, nullptr);
    // A window that could not be made is reported only here, since on_activate can only quit the
    // loop.
    if (!setup_error_.empty())
        fatal_exit("Failed to setup app: " + setup_error_);
    // A nonzero status from the loop wins over the one given to exit.
    if (status == 0)
        status = exit_status_;

    // A window GTK has destroyed already (closed by the user) has left views_ on its own.
    std::vector<GtkWidget*> open;
    for (auto& [label, view] : views_)
        open.push_back(view.window);
    for (GtkWidget* window : open)
        gtk_widget_destroy(window);
    views_.clear();
    if (restart_) {
        // Ending quietly when nothing new starts would look as if the launcher vanished.
        if (auto started = start_again(program_); !started)
            fatal_exit("Unable to restart Play Veskor Launcher: " + started.error());
        status = 0;
    }
    // _Exit does not flush stdio buffers, so both are flushed by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    // Tasks still running are abandoned, not awaited.
    std::_Exit(status);
}

Result<void> ShellState::initialize_services() {
    // Services initialise in registration order; after the first failure the rest are not
    // initialised, and its error comes back as "name: error".
    for (auto& service : services_) {
        if (auto r = service->initialize(*this); !r) {
            return err(std::string(service->name()) + ": " + r.error());
        }
    }
    return {};
}

void ShellState::on_activate(GtkApplication*, gpointer self) {
    auto* state = static_cast<ShellState*>(self);
    // Windows are made in description order, only those marked create; the first failure stores
    // its error and quits, leaving the later windows unmade.
    for (const auto& config : state->description_.windows) {
        if (!config.create)
            continue;
        if (auto r = state->create_window(config); !r) {
            state->setup_error_ = r.error();
            g_application_quit(G_APPLICATION(state->app_.get()));
            return;
        }
    }
}

WebKitWebContext* ShellState::web_context() {
    // Made by the first window and shared by all later ones.
    if (context_)
        return context_.get();
    auto data_dir = desktop::app_data_dir(description_.identifier);
    auto cache_dir = desktop::app_cache_dir(description_.identifier);
    // Site data goes under "webview" in the data and cache folders; when either folder cannot be
    // found, an ephemeral manager keeps everything in memory.
    GObjectPtr<WebKitWebsiteDataManager> manager(
        data_dir && cache_dir
            ? webkit_website_data_manager_new(
                  "base-data-directory", (data_dir.value() / "webview").c_str(),
                  "base-cache-directory", (cache_dir.value() / "webview").c_str(), nullptr)
            : webkit_website_data_manager_new_ephemeral());
    context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    WebKitWebContext* ctx = context_.get();

    // Every request on kAppScheme is answered by serve_asset_request; the security manager also
    // treats the scheme as secure and CORS-enabled.
    webkit_web_context_register_uri_scheme(
        ctx, std::string(kAppScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<ShellState*>(self)->serve_asset_request(request);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kAppScheme).c_str());

    if (automation_enabled()) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(
            ctx, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                auto* state = static_cast<ShellState*>(self);
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info,
                                                 state->description_.package.product_name.c_str());
                const auto& v = state->description_.package.version;
                webkit_application_info_set_version(info, v.major, v.minor, v.patch);
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                // The automation session drives the existing "main" view instead of a new one;
                // with no window labelled "main" open, it gets null.
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
                                     auto* state = static_cast<ShellState*>(self);
                                     auto it = state->views_.find("main");
                                     return it == state->views_.end() ? nullptr : it->second.view;
                                 }),
                                 state);
            }),
            this);
    }
    return ctx;
}

Result<void> ShellState::create_window(const WindowConfig& config) {
    WebKitWebContext* ctx = web_context();

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // Failing here returns before any window exists.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                                "pvl", nullptr)) {
        return err("the page bridge could not be registered");
    }
    // Owned by the content manager's signal; names the web view its messages come from.
    auto* binding = new ViewBinding{this, config.label};
    g_signal_connect_data(
        content.get(), "script-message-with-reply-received::pvl",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) -> gboolean {
            auto* b = static_cast<ViewBinding*>(data);
            b->state->handle_message(b->label, value, reply);
            // Returning TRUE tells WebKit that the handler takes care of the reply.
            return TRUE;
        }),
        binding, [](gpointer data, GClosure*) { delete static_cast<ViewBinding*>(data); },
        GConnectFlags(0));
    // Beside the bridge, so that the access rules of the built-in services stay as they are.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content.get(), kSessionKeyHandler, nullptr)) {
        return err("the session key's handler could not be registered");
    }
    g_signal_connect_data(
        content.get(),
        (std::string("script-message-with-reply-received::") + kSessionKeyHandler).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) -> gboolean {
            auto* b = static_cast<ViewBinding*>(data);
            b->state->handle_key_request(b->label, value, reply);
            return TRUE;
        }),
        new ViewBinding{this, config.label},
        [](gpointer data, GClosure*) { delete static_cast<ViewBinding*>(data); }, GConnectFlags(0));

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    // Developer tools and console output to stdout are on only when automation is.
    webkit_settings_set_enable_developer_extras(settings.get(), automation_enabled());
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(),
                                                                automation_enabled());
    webkit_settings_set_enable_javascript(settings.get(), !config.javascript_disabled);
    // The page is ours and its music starts from the player's own controls.
    GObjectPtr<WebKitWebsitePolicies> policies(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                     content.get(), "settings", settings.get(), "website-policies", policies.get(),
                     "is-controlled-by-automation", automation_enabled() ? TRUE : FALSE, nullptr));
    if (!view)
        return err("the web view could not be created");

    // View and window share the kPageGround colour; if the text does not parse, ground stays all
    // zero, that is transparent black.
    GdkRGBA ground{};
    gdk_rgba_parse(&ground, kPageGround);
    webkit_web_view_set_background_color(view, &ground);

    GtkWidget* window = gtk_application_window_new(app_.get());
    GtkWindow* w = GTK_WINDOW(window);
    GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    const std::string rule = std::string("window { background-color: ") + kPageGround + "; }";
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_window_set_title(w, config.title.c_str());
    gtk_window_set_default_size(w, static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_resizable(w, config.resizable);
    gtk_window_set_decorated(w, config.decorations);
    gtk_window_set_deletable(w, config.closable);
    gtk_window_set_keep_above(w, config.always_on_top);
    gtk_window_set_keep_below(w, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
    gtk_window_set_accept_focus(w, config.focusable);
    gtk_window_set_focus_on_map(w, config.focus);
    if (config.center)
        gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    // A position is applied only when both x and y are given.
    if (config.x && config.y)
        gtk_window_move(w, static_cast<int>(*config.x), static_cast<int>(*config.y));
    // A missing minimum side counts as 0 and a missing maximum as G_MAXINT16 (32767); for example
    // only max_width 800 gives a maximum of 800 by 32767.
    if (config.min_width || config.min_height || config.max_width || config.max_height) {
        GdkGeometry geometry{};
        int hints = 0;
        if (config.min_width || config.min_height) {
            geometry.min_width = static_cast<int>(config.min_width.value_or(0));
            geometry.min_height = static_cast<int>(config.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (config.max_width || config.max_height) {
            geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT16));
            geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT16));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(w, nullptr, &geometry, GdkWindowHints(hints));
    }
    // The pixels stay in the executable: the pictures only point at them.
    std::vector<GObjectPtr<GdkPixbuf>> icons;
    GList* icon_list = nullptr;
    for (const WindowIcon& icon : description_.window_icons) {
        // An icon needs width * height * 4 bytes of RGBA: 16 by 16 needs 1024; icons with no width
        // or too few bytes are skipped.
        if (icon.width <= 0 || icon.rgba.size() < static_cast<size_t>(icon.width * icon.height * 4))
            continue;
        // The pixbuf points into description_'s bytes, which live as long as the state; icons
        // drops its references at the end of this method, while the window keeps references of its
        // own.
        icons.emplace_back(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                    icon.width, icon.height, icon.width * 4,
                                                    nullptr, nullptr));
        icon_list = g_list_append(icon_list, icons.back().get());
    }
    if (icon_list) {
        gtk_window_set_icon_list(w, icon_list);
        g_list_free(icon_list);
    }
    // A theme of "dark" gives the dark theme and any other value the light one; with none, the
    // desktop's theme is followed.
    if (config.theme) {
        apply_window_theme(*config.theme == "dark");
    } else {
        follow_desktop_theme();
    }

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The entry starts with document 0 and an empty batch until the first load starts.
    views_[config.label] = View{window, view};

    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                         return static_cast<ShellState*>(self)->decide_policy(decision, type);
                     }),
                     this);
    // Only the start of a load matters: it drops the label's listeners, gives the view a new
    // document number, empties its batch and retries delivery.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         // A new document has none of the old one's listeners or callbacks.
                         if (event != WEBKIT_LOAD_STARTED)
                             return;
                         auto* b = static_cast<ViewBinding*>(data);
                         b->state->event_service_->drop_webview(b->label);
                         if (auto it = b->state->views_.find(b->label);
                             it != b->state->views_.end()) {
                             it->second.document = b->state->queue_.new_document(b->label);
                             it->second.batch.reset();
                             // Deliveries may be held for the old document's script.
                             b->state->deliver_queued();
                         }
                     }),
                     binding);
    // The widgets are gone once GTK has destroyed the window (closing it does); nothing may
    // reach them through views_ after that.
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
            // The window check keeps the destroy of an older window with the same label from
            // removing the entry of the window that replaced it.
            auto* b = static_cast<ViewBinding*>(data);
            auto it = b->state->views_.find(b->label);
            if (it == b->state->views_.end() || it->second.window != widget)
                return;
            b->state->event_service_->drop_webview(b->label);
            b->state->views_.erase(it);
            b->state->deliver_queued();
        }),
        new ViewBinding{this, config.label},
        [](gpointer data, GClosure*) { delete static_cast<ViewBinding*>(data); }, GConnectFlags(0));
    if (automation_enabled()) {
        // In automation, a page's window.close() reaches the view's close signal and destroys the
        // window.
        g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    }

    if (config.fullscreen)
        gtk_window_fullscreen(w);
    if (config.maximized)
        gtk_window_maximize(w);
    std::string scripts;
    // Only the registered services' page scripts are joined, in registration order, and injected
    // into the top frame at document start, before the page's own scripts run.
    for (const auto& service : services_)
        scripts += service->page_script();
    WebKitUserScript* script =
        webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
    // For a config url "index.html" the view loads kAppOrigin followed by "/index.html".
    webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/" + config.url).c_str());
    if (config.visible)
        gtk_widget_show_all(window);
    return {};
}

void ShellState::handle_message(const std::string& webview_label, JSCValue* value,
                                WebKitScriptMessageReply* reply) {
    // The reply only says whether the call was taken. Its answer travels with the events and
    // channel messages to the page, behind what was produced before it: a reply would overtake
    // them.
    auto acknowledge = [reply, value](std::string_view envelope) {
        JSCValue* text = jsc_value_new_string(jsc_value_get_context(value),
                                              std::string(envelope).c_str());
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
    };
    // The error envelope carries kMalformedBridgeMessage as a JSON string under "err".
    const std::string malformed =
        json::write_compact(json::Value(std::string(kMalformedBridgeMessage)));

    auto view = views_.find(webview_label);
    // A message that is not a string, or one from a view no longer in views_, gets the malformed
    // answer and nothing runs.
    if (!jsc_value_is_string(value) || view == views_.end()) {
        acknowledge("{\"err\":" + malformed + "}");
        return;
    }
    GCharPtr raw(jsc_value_to_string(value));
    auto message = parse_bridge_message(raw.get());
    if (!message) {
        acknowledge("{\"err\":" + malformed + "}");
        return;
    }

    Invoke call;
    // A call without a callback wants no answer.
    if (message->callback) {
        // The label and document are captured when the call arrives, so an answer that comes after
        // a reload is queued for the old document and dropped at delivery.
        call.responder = Responder([this, webview_label, document = view->second.document,
                                    id = *message->callback](bool ok, std::string text) {
            // The ok text must already be JSON: "42" gives {"ok":42}, while an error text "no" is
            // quoted, giving {"err":"no"}.
            std::string envelope = ok ? "{\"ok\":" + text + "}"
                                      : "{\"err\":" + json::write_compact(json::Value(text)) + "}";
            enqueue(PageQueue::Callback{webview_label, document, id, std::move(envelope), true});
        });
    }
    call.caller.window_label = webview_label;
    call.caller.webview_label = webview_label;
    // The origin comes from the view's current URI and is what admit checks for "plugin:"
    // commands.
    call.caller.origin = origin_of(webkit_web_view_get_uri(view->second.view));
    call.caller.document = view->second.document;
    call.name = std::move(message->cmd);
    call.args_json = std::move(message->args_json);
    // The acknowledgement is returned before the command runs, so the message is answered even
    // when the command throws.
    acknowledge(R"({"queued":true})");
    // A service or command that throws (out of memory, most likely) answers an error; the
    // program goes on. An answer already given stays: a responder answers once.
    const Responder responder = call.responder;
    const std::string name = call.name;
    try {
        handle_invoke(std::move(call));
    } catch (const std::exception& e) {
        responder.reject("Command " + name + " failed: " + e.what());
    } catch (...) {
        responder.reject("Command " + name + " failed.");
    }
}

// Only the application's own pages get the key, each document once: a script that runs after
// the page's own session module finds it taken.
void ShellState::handle_key_request(const std::string& webview_label, JSCValue* value,
                                    WebKitScriptMessageReply* reply) {
    auto view = views_.find(webview_label);
    // Own only when the view still exists and its current origin equals kAppOrigin exactly.
    const bool own =
        view != views_.end() && origin_of(webkit_web_view_get_uri(view->second.view)) == kAppOrigin;
    // A message that is not a string leaves request null and is answered absent below.
    GCharPtr request(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
    // Held until the answer, which may wait for the keyring (and a prompt of its own).
    auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    auto answer = [context, reply](std::string json) {
        JSCValue* text = jsc_value_new_string(context, json.c_str());
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    };
    if (!own || !request) {
        answer(R"({"state":"absent"})");
        return;
    }
    // The holder is label and document, for example "main#3"; a reload gives a new holder, which
    // may have the key once more.
    keeper_.ask(request.get(), webview_label + "#" + std::to_string(view->second.document),
                std::move(answer));
}

void ShellState::enqueue(PageQueue::Item item) {
    // Delivery is posted to the main loop through post_to_main only when push returns true.
    if (queue_.push(std::move(item)))
        post_to_main([this] { deliver_queued(); });
}

// One turn of the main loop delivers everything queued so far: each page gets its items in
// queue order, in as few scripts as its answers allow (held while every page is busy).
void ShellState::deliver_queued() {
    // Every open view's batch is handed to take_deliverable, which picks what may go now.
    std::vector<const PageBatch*> batches;
    for (const auto& [label, view] : views_)
        batches.push_back(&view.batch);
    for (auto& item : take_deliverable(queue_, batches)) {
        if (auto* event = std::get_if<PageQueue::Event>(&item)) {
            event_service_->deliver(event->name, event->payload_json,
                                    event->to ? &*event->to : nullptr);
            continue;
        }
        auto& callback = std::get<PageQueue::Callback>(item);
        auto it = views_.find(callback.webview);
        // A callback reaches its view's batch only while that view still shows the document it was
        // made for; otherwise it is dropped.
        if (it != views_.end() && it->second.document == callback.document)
            it->second.batch.add(callback.id, callback.payload_json, callback.answer);
    }
    // Each view then sends what its batch holds.
    for (auto& [label, view] : views_)
        send_batch(label);
}

void ShellState::send_batch(const std::string& label) {
    auto it = views_.find(label);
    if (it == views_.end())
        return;
    std::uint64_t ticket = 0;
    // Gives nothing when the batch has nothing to send now; the ticket names what was sent, for
    // done later.
    auto batch = it->second.batch.next(ticket);
    if (!batch)
        return;
    // A GVariant string must be UTF-8; the payloads are, unless a producer slipped.
    gchar* valid = g_utf8_validate(batch->data(), static_cast<gssize>(batch->size()), nullptr)
                       ? nullptr
                       : g_utf8_make_valid(batch->data(), static_cast<gssize>(batch->size()));
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "batch",
                          g_variant_new_string(valid ? valid : batch->c_str()));
    g_free(valid);
    const std::string_view body = PageBatch::function_body();
    struct Sent {
        ShellState* state;
        std::string label;
        std::uint64_t ticket;
    };
    // The batch function runs with the text as its "batch" argument; any error is ignored, and
    // whatever the outcome the ticket is marked done and delivery tried again.
    webkit_web_view_call_async_javascript_function(
        it->second.view, body.data(), static_cast<gssize>(body.size()),
        g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value)
                g_object_unref(value);
            auto it = sent->state->views_.find(sent->label);
            if (it != sent->state->views_.end())
                it->second.batch.done(sent->ticket);
            sent->state->deliver_queued();
        },
        new Sent{this, label, ticket});
}

void ShellState::handle_invoke(Invoke call) {
    // Built up front because name's prefix is cut off further down.
    const std::string not_found = "Command " + call.name + " not found";
    std::string_view name = call.name;
    // The program's own commands are its business; the access rules cover the built-in ones.
    if (!name.starts_with("plugin:")) {
        // Names without "plugin:" go to the program's command handler; with no handler, or one
        // that returns false, the call is answered not found.
        if (!command_handler_ || !command_handler_(call, *this))
            call.responder.reject(not_found);
        return;
    }
    // Access is checked on the full name, prefix included, before it is split up.
    if (auto admitted = admit(description_.access, name, call.caller, kAppOrigin); !admitted) {
        call.responder.reject(admitted.error());
        return;
    }
    // Seven is the length of "plugin:"; for "plugin:store|get" the service is "store" and the
    // operation "get".
    name.remove_prefix(7);
    auto bar = name.find('|');
    if (bar == std::string_view::npos) {
        call.responder.reject(not_found);
        return;
    }
    std::string_view service = name.substr(0, bar), operation = name.substr(bar + 1);
    // Core services come first, then the registered ones; the first whose name matches and whose
    // handle returns true ends the search, otherwise not found.
    for (auto* group : {&core_, &services_}) {
        for (auto& s : *group) {
            if (s->name() == service && s->handle(operation, call))
                return;
        }
    }
    call.responder.reject(not_found);
}

void ShellState::serve_asset_request(WebKitURISchemeRequest* request) {
    // Errors in this domain use code 1 for a missing URI and 2 for a missing HTTP method.
    static const GQuark domain = g_quark_from_static_string("pvl-asset-protocol");
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri) {
        GError* e = g_error_new_literal(domain, 1, "Could not get uri.");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    if (!webkit_uri_scheme_request_get_http_method(request)) {
        GError* e =
            g_error_new_literal(domain, 2, "Internal server error: could not create request.");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    // The reference keeps the request alive on the worker until the answer, posted back to the
    // main thread, releases it.
    g_object_ref(request);
    // Decompressing a track takes long enough to be felt on the main thread.
    support::WorkerPool::shared().submit([this, request, uri = std::string(uri)] {
        // Shared so the posted lambda can be copied while the response body is kept once.
        auto response =
            std::make_shared<AssetResponse>(serve_asset(description_.assets, kAppOrigin, uri));
        post_to_main([request, response] {
            // g_bytes_new copies the body, so the response may go once the stream is built.
            GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            WebKitURISchemeResponse* r =
                webkit_uri_scheme_response_new(stream, static_cast<gint64>(response->body.size()));
            webkit_uri_scheme_response_set_status(r, static_cast<guint>(response->status), nullptr);
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            for (const auto& [k, v] : response->headers) {
                soup_message_headers_append(headers, k.c_str(), v.c_str());
            }
            // The content type is taken from the response's own Content-Type header.
            webkit_uri_scheme_response_set_content_type(r,
                                                        response->header("Content-Type").c_str());
            // Takes the headers; they must carry the type themselves or fetch() sees none.
            webkit_uri_scheme_response_set_http_headers(r, headers);
            webkit_uri_scheme_request_finish_with_response(request, r);
            g_object_unref(r);
            g_object_unref(stream);
            g_bytes_unref(bytes);
            g_object_unref(request);
        });
    });
}

bool ShellState::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Decisions other than navigations and new windows, such as responses, return false and get
    // WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return false;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    // Own-origin and "about:" navigations proceed; a new-window request is always ignored, even
    // for an own page.
    const bool own = origin_of(uri.c_str()) == kAppOrigin || uri.starts_with("about:");
    if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return true;
    }
    // Only the application's own pages may reach the bridge; outside addresses go to the
    // desktop's handler instead.
    webkit_policy_decision_ignore(decision);
    std::string scheme = text::to_lower_ascii(uri.substr(0, uri.find(':')));
    // Only web, mail and phone addresses are handed to the desktop's handler, on a worker; any
    // other scheme is ignored without a word.
    if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
        support::WorkerPool::shared().submit([uri] { (void)open_with_default_handler(uri); });
    }
    return true;
}

}  // namespace pvl::desktop
