// "plugin:window": what the page may ask about its windows, answered from GTK. Positions and
// sizes are in physical pixels (GTK's logical ones times the scale factor).
#include <gtk/gtk.h>

#include <algorithm>

#include "desktop/core_services.h"
#include "desktop/service_args.h"
#include "support/text.h"

namespace pvl::desktop {

namespace {

// Writes {"x":..,"y":..} with the numbers as given. Callers scale them to physical pixels first.
void write_position(json::Writer& w, int x, int y) {
    w.begin_object();
    w.key("x");
    w.number(x);
    w.key("y");
    w.number(y);
    w.end_object();
}

void write_size(json::Writer& w, int width, int height) {
    w.begin_object();
    w.key("width");
    w.number(width);
    w.key("height");
    w.number(height);
    w.end_object();
}

// Writes one monitor as JSON, or null for a null monitor. Geometry and work area are multiplied by
// the monitor's own scale factor, so a 1920x1080 logical monitor at scale 2 writes size 3840x2160.
void write_monitor(json::Writer& w, GdkMonitor* monitor) {
    if (!monitor) {
        w.null();
        return;
    }
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    w.begin_object();
    w.key("name");
    // The model string is the only name used. A monitor that reports none gets a null name.
    if (const char* model = gdk_monitor_get_model(monitor))
        w.string(model);
    else
        w.null();
    w.key("size");
    write_size(w, geometry.width * scale, geometry.height * scale);
    w.key("position");
    write_position(w, geometry.x * scale, geometry.y * scale);
    w.key("workArea");
    w.begin_object();
    w.key("position");
    write_position(w, work.x * scale, work.y * scale);
    w.key("size");
    write_size(w, work.width * scale, work.height * scale);
    w.end_object();
    w.key("scaleFactor");
    w.number(static_cast<double>(scale));
    w.end_object();
}

std::string position_answer(int x, int y) {
    json::Writer w;
    write_position(w, x, y);
    return w.take();
}

std::string size_answer(int width, int height) {
    json::Writer w;
    write_size(w, width, height);
    return w.take();
}

// Used for single-monitor answers. A null monitor becomes the text "null".
std::string monitor_answer(GdkMonitor* monitor) {
    json::Writer w;
    write_monitor(w, monitor);
    return w.take();
}

std::string bool_answer(bool b) {
    return b ? "true" : "false";
}

// Wraps the default display as a Result, so callers can reject with a sentence when GTK has no
// display.
Result<GdkDisplay*> display() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d)
        return err("There is no display to ask.");
    return d;
}

// The theme is dark when the prefer-dark setting is on or the theme name ends in "-dark" in any
// case, as in "Adwaita-Dark". With no settings object the answer is light.
bool dark_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return false;
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
    bool dark = prefer_dark || (theme && text::to_lower_ascii(theme).ends_with("-dark"));
    // g_object_get hands back its own copy of the theme name, which is freed here.
    g_free(theme);
    return dark;
}

class WindowService final : public Service {
  public:
    explicit WindowService(CoreHost& host) : host_(host) {}
    std::string_view name() const override { return "window"; }

    // An empty answer from answer_for means the operation is unknown, so handle returns false and
    // leaves the call unanswered. Every other answer resolves or rejects.
    bool handle(std::string_view operation, Invoke& call) override {
        ServiceArgs args(operation, call.args_json);
        auto answer = answer_for(operation, args, call.caller);
        if (!answer)
            call.responder.reject(answer.error());
        else if (!answer->empty())
            call.responder.resolve(std::move(answer.value()));
        else
            return false;
        return true;
    }

  private:
    // An empty answer: no such operation.
    Result<std::string> answer_for(std::string_view op, const ServiceArgs& args,
                                   const Caller& caller) {
        // These two names are known but always rejected, so they end in a rejection rather than in
        // the unknown case.
        if (op == "activity_name" || op == "scene_identifier")
            return err(unavailable_text("window", op));
        if (op == "get_all_windows") {
            json::Writer w;
            w.begin_array();
            for (const auto& label : host_.shell().window_labels())
                w.string(label);
            w.end_array();
            return w.take();
        }
        // The theme is answered as a JSON string, "dark" or "light", quoted by json_string.
        if (op == "theme")
            return json_string(dark_theme() ? "dark" : "light");
        // These operations need only a display, not a window. Without a display each of them is
        // rejected.
        if (op == "available_monitors" || op == "primary_monitor" || op == "cursor_position" ||
            op == "monitor_from_point") {
            auto d = display();
            if (!d)
                return d.take_error();
            return display_answer(op, args, *d);
        }
        static constexpr std::string_view kWindowOps[] = {
            "current_monitor",  "inner_position", "inner_size",     "internal_toggle_maximize",
            "is_always_on_top", "is_closable",    "is_decorated",   "is_enabled",
            "is_focused",       "is_fullscreen",  "is_maximizable", "is_maximized",
            "is_minimizable",   "is_minimized",   "is_resizable",   "is_visible",
            "outer_position",   "outer_size",     "scale_factor",   "title"};
        // Names outside the list return the empty answer that marks an unknown operation.
        if (std::find(std::begin(kWindowOps), std::end(kWindowOps), op) == std::end(kWindowOps))
            return std::string();
        auto label = args.take<std::optional<std::string>>("label");
        if (!label)
            return label.take_error();
        // Without a "label", the window that holds the calling web view is meant.
        const std::string& wanted = label->value_or(caller.window_label);
        GtkWindow* window = host_.gtk_window(wanted);
        if (!window)
            return err("There is no window labelled " + wanted + ".");
        return window_answer(op, window, wanted);
    }

    Result<std::string> display_answer(std::string_view op, const ServiceArgs& args,
                                       GdkDisplay* d) {
        if (op == "available_monitors") {
            json::Writer w;
            w.begin_array();
            for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
                write_monitor(w, gdk_display_get_monitor(d, i));
            w.end_array();
            return w.take();
        }
        if (op == "primary_monitor") {
            GdkMonitor* primary = gdk_display_get_primary_monitor(d);
            // Without a primary one X11 reports the first.
            if (!primary && gdk_display_get_n_monitors(d) > 0)
                primary = gdk_display_get_monitor(d, 0);
            // With no monitors at all, primary stays null and the answer is JSON null.
            return monitor_answer(primary);
        }
        if (op == "cursor_position") {
            GdkSeat* seat = gdk_display_get_default_seat(d);
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer)
                return err("There is no pointer on this display.");
            int x = 0, y = 0;
            // The pointer position is in logical pixels, so it is scaled by the monitor under it,
            // or by 1 when none is found there.
            gdk_device_get_position(pointer, nullptr, &x, &y);
            GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
            int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
            return position_answer(x * scale, y * scale);
        }
        // monitor_from_point
        auto x = args.take<double>("x");
        if (!x)
            return x.take_error();
        auto y = args.take<double>("y");
        if (!y)
            return y.take_error();
        // The point is taken in physical pixels and tested against each monitor's scaled geometry
        // with half-open bounds. For a monitor at x 0, width 1920, scale 1, x 1919.5 is inside and
        // x 1920 is not. The first match wins, and no match answers null.
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            const int scale = gdk_monitor_get_scale_factor(m);
            GdkRectangle g;
            gdk_monitor_get_geometry(m, &g);
            if (*x >= g.x * scale && *x < (g.x + g.width) * scale && *y >= g.y * scale &&
                *y < (g.y + g.height) * scale) {
                return monitor_answer(m);
            }
        }
        return std::string("null");
    }

    Result<std::string> window_answer(std::string_view op, GtkWindow* window,
                                      const std::string& label) {
        GtkWidget* widget = GTK_WIDGET(window);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        // A window not yet on screen has no GdkWindow. Its state is taken as empty, so the
        // state-based flags below answer false for it.
        const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        const int scale = gtk_widget_get_scale_factor(widget);
        const WindowConfig* config = nullptr;
        // The last configuration with this label wins. With none, the maximizable and minimizable
        // checks count as allowed.
        for (const auto& c : host_.shell().description().windows) {
            if (c.label == label)
                config = &c;
        }

        if (op == "title") {
            const char* title = gtk_window_get_title(window);
            // A window without a title answers the empty string rather than null.
            return json_string(title ? title : "");
        }
        if (op == "scale_factor") {
            json::Writer w;
            w.number(static_cast<double>(scale));
            return w.take();
        }
        if (op == "inner_size") {
            int width = 0, height = 0;
            // gtk_window_get_size gives a logical size, which is scaled like every other answer
            // here.
            gtk_window_get_size(window, &width, &height);
            return size_answer(width * scale, height * scale);
        }
        if (op == "inner_position" || op == "outer_position" || op == "outer_size") {
            // Positions and outer size need the window on screen, so a window without a GdkWindow
            // is rejected here. current_monitor below answers null for the same case.
            if (!gdk)
                return err("The window " + label + " is not on the screen yet.");
            if (op == "inner_position") {
                int x = 0, y = 0;
                // The origin is the window's top-left on screen. The outer values come from the
                // frame extents, which include the window manager's decorations.
                gdk_window_get_origin(gdk, &x, &y);
                return position_answer(x * scale, y * scale);
            }
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            return op == "outer_size" ? size_answer(frame.width * scale, frame.height * scale)
                                      : position_answer(frame.x * scale, frame.y * scale);
        }
        if (op == "current_monitor") {
            if (!gdk)
                return std::string("null");
            return monitor_answer(
                gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk));
        }
        if (op == "internal_toggle_maximize") {
            // A window that isn't resizable is left alone, and the call still answers null.
            if (gtk_window_get_resizable(window)) {
                if (gtk_window_is_maximized(window))
                    gtk_window_unmaximize(window);
                else
                    gtk_window_maximize(window);
            }
            return std::string("null");
        }
        // Each remaining listed operation has a branch below, so value stays false only when that
        // branch finds the flag off.
        bool value = false;
        if (op == "is_always_on_top")
            value = state & GDK_WINDOW_STATE_ABOVE;
        else if (op == "is_closable")
            value = gtk_window_get_deletable(window);
        else if (op == "is_decorated")
            value = gtk_window_get_decorated(window);
        else if (op == "is_enabled")
            value = gtk_widget_get_sensitive(widget);
        else if (op == "is_focused")
            value = gtk_window_is_active(window);
        else if (op == "is_fullscreen")
            value = state & GDK_WINDOW_STATE_FULLSCREEN;
        // GTK knows no separate maximise and minimise switches; the configuration has them.
        else if (op == "is_maximizable")
            value = gtk_window_get_resizable(window) && (!config || config->maximizable);
        else if (op == "is_minimizable")
            value = !config || config->minimizable;
        else if (op == "is_maximized")
            value = gtk_window_is_maximized(window);
        else if (op == "is_minimized")
            value = state & GDK_WINDOW_STATE_ICONIFIED;
        else if (op == "is_resizable")
            value = gtk_window_get_resizable(window);
        else if (op == "is_visible")
            value = gtk_widget_get_visible(widget);
        return bool_answer(value);
    }

    CoreHost& host_;
};

}  // namespace

std::unique_ptr<Service> make_window_service(CoreHost& host) {
    return std::make_unique<WindowService>(host);
}

}  // namespace pvl::desktop
