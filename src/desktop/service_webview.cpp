// "plugin:webview": where the page's web views are, answered from GTK in physical pixels.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/core_services.h"
#include "desktop/service_args.h"

namespace pvl::desktop {

namespace {

// Reports where the page's web views are and toggles their inspector, finding each view by label
// through the CoreHost. The host must outlive this service, since only a reference is kept.
class WebviewService final : public Service {
  public:
    explicit WebviewService(CoreHost& host) : host_(host) {}
    std::string_view name() const override { return "webview"; }

    bool handle(std::string_view operation, Invoke& call) override {
        // Any other name returns false, and the call is not answered here.
        if (operation != "get_all_webviews" && operation != "webview_position" &&
            operation != "webview_size" && operation != "internal_toggle_devtools") {
            return false;
        }
        ServiceArgs args(operation, call.args_json);
        auto answer = answer_for(operation, args, call.caller);
        if (answer)
            call.responder.resolve(std::move(answer.value()));
        else
            call.responder.reject(answer.error());
        return true;
    }

  private:
    Result<std::string> answer_for(std::string_view op, const ServiceArgs& args,
                                   const Caller& caller) {
        if (op == "get_all_webviews") {
            // Each window holds one web view of the same label.
            json::Writer w;
            w.begin_array();
            for (const auto& label : host_.shell().window_labels()) {
                w.begin_object();
                w.key("label");
                w.string(label);
                w.key("windowLabel");
                w.string(label);
                w.end_object();
            }
            w.end_array();
            return w.take();
        }
        // A "label" that is present but not a string is rejected before any lookup.
        auto label = args.take<std::optional<std::string>>("label");
        if (!label)
            return label.take_error();
        // With no "label", the calling web view is meant, so a page can ask about itself without
        // arguments.
        const std::string& wanted = label->value_or(caller.webview_label);
        WebKitWebView* view = host_.web_view(wanted);
        if (!view)
            return err("There is no web view labelled " + wanted + ".");
        GtkWidget* widget = GTK_WIDGET(view);
        // GTK sizes are logical, and multiplying by the widget's scale factor makes them physical.
        // An 800x600 view at scale 2 answers 1600x1200.
        const int scale = gtk_widget_get_scale_factor(widget);
        json::Writer w;
        if (op == "webview_size") {
            w.begin_object();
            w.key("width");
            w.number(gtk_widget_get_allocated_width(widget) * scale);
            w.key("height");
            w.number(gtk_widget_get_allocated_height(widget) * scale);
            w.end_object();
            return w.take();
        }
        if (op == "webview_position") {
            int x = 0, y = 0;
            GtkWidget* top = gtk_widget_get_toplevel(widget);
            // The position is relative to the view's toplevel window. A view that is itself the
            // toplevel answers 0,0.
            if (top != widget)
                gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
            w.begin_object();
            w.key("x");
            w.number(x * scale);
            w.key("y");
            w.number(y * scale);
            w.end_object();
            return w.take();
        }
        // internal_toggle_devtools
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        // Developer extras decide whether the inspector can be used at all. Without them the
        // toggle is refused rather than ignored.
        if (!webkit_settings_get_enable_developer_extras(settings))
            return err("The developer tools are not available in this build of the launcher.");
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
        // Whether the inspector is open is read from its own web view, so repeated calls alternate
        // between closing and showing it.
        if (webkit_web_inspector_get_web_view(inspector))
            webkit_web_inspector_close(inspector);
        else
            webkit_web_inspector_show(inspector);
        return std::string("null");
    }

    CoreHost& host_;
};

}  // namespace

std::unique_ptr<Service> make_webview_service(CoreHost& host) {
    return std::make_unique<WebviewService>(host);
}

}  // namespace pvl::desktop
