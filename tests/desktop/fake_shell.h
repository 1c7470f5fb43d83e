// A shell without GTK for testing services: it records what the services ask of it.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "desktop/core_services.h"

namespace pvl::desktop::testing {

struct PageCallback {
    std::string webview;
    std::uint64_t id;
    std::string payload;
    std::uint64_t document = 0;  // for callbacks of the page's own calls
};

// The document of the page that call() calls from.
inline constexpr std::uint64_t kCallerDocument = 3;

class FakeShell final : public ShellApi, public AppHandle, public CoreHost {
  public:
    const AppDescription& description() const override { return description_; }
    AppHandle& app() override { return *this; }
    void exit(int status) override { exits.push_back(status); }
    void restart() override { ++restarts; }
    void call_page_callback(const std::string& webview_label, std::uint64_t document,
                            std::uint64_t callback_id, std::string payload_json) override {
        callbacks.push_back({webview_label, callback_id, std::move(payload_json), document});
    }
    std::vector<std::string> window_labels() const override { return {"main"}; }

    void emit(std::string_view, std::string) override {}
    Result<std::filesystem::path> app_data_dir() const override {
        if (data_dir.empty())
            return err("no data folder");
        return data_dir;
    }

    ShellApi& shell() override { return *this; }
    EventRegistry& events() override { return events_; }
    // Delivered at once through `event_service` when a test sets it.
    void queue_event(std::string event, std::string payload_json,
                     std::optional<EventTarget> to) override {
        if (event_service)
            event_service->deliver(event, payload_json, to ? &*to : nullptr);
    }
    void send_to_page(std::string_view webview_label, std::uint64_t callback_id,
                      std::string_view payload_json) override {
        callbacks.push_back(
            {std::string(webview_label), callback_id, std::string(payload_json)});
    }
    GtkWindow* gtk_window(std::string_view) override { return nullptr; }
    WebKitWebView* web_view(std::string_view) override { return nullptr; }

    // The package written out: g++ 12 warns that a member left out here may be used
    // uninitialized.
    AppDescription description_{.package = PackageInfo{}, .assets = EmbeddedTable({})};
    std::filesystem::path data_dir;
    std::vector<int> exits;
    int restarts = 0;
    std::vector<PageCallback> callbacks;
    EventService* event_service = nullptr;

  private:
    EventRegistry events_;
};

// One answer of a service, as the page would receive it.
struct Answer {
    bool ok = false;
    std::string text;
    bool handled = false;

    bool operator==(const Answer&) const = default;
};

inline Answer ok(std::string json) {
    return {true, std::move(json), true};
}
inline Answer error(std::string message) {
    return {false, std::move(message), true};
}

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
    if (!a.handled)
        return os << "(not handled)";
    return os << (a.ok ? "ok " : "err ") << a.text;
}

// Calls `operation` of `service` from the page of the window "main" and waits for its answer
// (services that hand work to the worker pool answer later).
inline Answer call(Service& service, std::string_view operation, std::string args_json = "{}",
                   std::chrono::seconds wait = std::chrono::seconds(10)) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Invoke invoke;
    invoke.name = "plugin:" + std::string(service.name()) + "|" + std::string(operation);
    invoke.args_json = std::move(args_json);
    invoke.caller = {"main", "main", "pvl://localhost", kCallerDocument};
    invoke.responder = Responder([promise](bool ok, std::string text) {
        promise->set_value({ok, std::move(text), true});
    });
    if (!service.handle(operation, invoke))
        return {};
    invoke.responder = Responder();
    if (future.wait_for(wait) != std::future_status::ready)
        return error("(no answer in time)");
    return future.get();
}

}  // namespace pvl::desktop::testing
