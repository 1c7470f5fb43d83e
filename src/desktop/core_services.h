// The shell's own services (app, event, path, window, webview, image, menu, tray, resources),
// which reach further into the shell than the registered services do.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/event_registry.h"
#include "desktop/shell.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace pvl::desktop {

// Whose events a listener hears, or to whom an event is sent.
struct EventTarget {
    enum class Kind { Any, AnyLabel, App, Window, Webview, WebviewWindow };
    Kind kind = Kind::Any;
    std::string label;

    // Whether a listener registered for `listener` hears an event sent to `sent`.
    static bool reaches(const EventTarget& sent, const EventTarget& listener);
};

// Main thread only, except where noted.
class CoreHost {
  public:
    virtual ~CoreHost() = default;
    virtual ShellApi& shell() = 0;
    virtual EventRegistry& events() = 0;
    // Any thread: queues an event behind everything already on its way to the pages; it reaches
    // the listeners of the moment it is delivered (all of them when `to` is none).
    virtual void queue_event(std::string event, std::string payload_json,
                             std::optional<EventTarget> to) = 0;
    // While queued items are delivered: the page's callback `callback_id` in the web view
    // `webview_label` is called with `payload_json`, after what was added before.
    virtual void send_to_page(std::string_view webview_label, std::uint64_t callback_id,
                              std::string_view payload_json) = 0;
    // nullptr when no window or web view has that label.
    virtual GtkWindow* gtk_window(std::string_view label) = 0;
    virtual WebKitWebView* web_view(std::string_view label) = 0;
};

class EventService : public Service {
  public:
    // Sends `payload_json` under `event` to the listeners that `to` reaches (all of them when
    // `to` is null), in the order they subscribed.
    virtual void deliver(std::string_view event, const std::string& payload_json,
                         const EventTarget* to) = 0;
    // A new document in that web view has none of the old one's listeners.
    virtual void drop_webview(std::string_view label) = 0;
};

std::unique_ptr<Service> make_app_service(CoreHost& host);
std::unique_ptr<EventService> make_event_service(CoreHost& host);
std::unique_ptr<Service> make_path_service(CoreHost& host);
std::unique_ptr<Service> make_window_service(CoreHost& host);
std::unique_ptr<Service> make_webview_service(CoreHost& host);
// Services with nothing behind them on this desktop: every operation answers so.
std::unique_ptr<Service> make_unavailable_service(std::string_view name);

}  // namespace pvl::desktop
