// "plugin:event": the pages' event listeners and the events pages send each other.
#include <map>

#include "desktop/core_services.h"
#include "desktop/service_args.h"

namespace pvl::desktop {

namespace {

using Kind = EventTarget::Kind;

// Maps the kind names accepted in JSON targets to their enum values; read_target compares the
// given name with every entry, exactly and case-sensitively.
constexpr std::pair<std::string_view, Kind> kKinds[] = {
    {"Any", Kind::Any},       {"AnyLabel", Kind::AnyLabel}, {"App", Kind::App},
    {"Window", Kind::Window}, {"Webview", Kind::Webview},   {"WebviewWindow", Kind::WebviewWindow},
};

// Any and App targets carry no label; all other kinds, AnyLabel included, must name one.
bool labelled(Kind k) {
    return k != Kind::Any && k != Kind::App;
}

// {"kind": "Any"} or {"kind": "Window", "label": "main"} and the like.
Result<EventTarget> read_target(const ServiceArgs& args, const json::Value& value) {
    const json::Value* kind = value.find("kind");
    if (!kind || !kind->is_string())
        return args.refuse("target", "a target needs a kind");
    EventTarget target;
    bool known = false;
    for (const auto& [name, k] : kKinds) {
        if (kind->as_string() == name) {
            target.kind = k;
            known = true;
        }
    }
    if (!known) {
        return args.refuse("target", "unknown variant `" + kind->as_string() +
                                         "`, expected one of `Any`, `AnyLabel`, `App`, `Window`, "
                                         "`Webview`, `WebviewWindow`");
    }
    // For Any and App a label member in the JSON is ignored, so target.label keeps its default.
    if (labelled(target.kind)) {
        const json::Value* label = value.find("label");
        if (!label || !label->is_string())
            return args.refuse("target",
                               "a target of kind " + kind->as_string() + " needs a label");
        target.label = label->as_string();
    }
    return target;
}

Result<std::string> read_event_name(const ServiceArgs& args) {
    auto event = args.take<std::string>("event");
    if (!event)
        return event.take_error();
    // The name is checked on unlisten and emit as well, so a bad name is rejected before the id or
    // payload is looked at.
    if (!EventRegistry::valid_name(*event)) {
        return err("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    return event;
}

class EventServiceImpl final : public EventService {
  public:
    explicit EventServiceImpl(CoreHost& host) : host_(host) {}
    std::string_view name() const override { return "event"; }

    bool handle(std::string_view operation, Invoke& call) override {
        ServiceArgs args(operation, call.args_json);
        // Placeholder error: every handled branch overwrites it, and unknown operations return
        // false before it could be sent.
        Result<std::string> answer = err("");
        if (operation == "listen") {
            answer = listen(args, call.caller);
        } else if (operation == "unlisten") {
            answer = unlisten(args);
        } else if (operation == "emit" || operation == "emit_to") {
            answer = emit(args, operation == "emit_to");
        } else {
            return false;
        }
        if (answer)
            call.responder.resolve(std::move(answer.value()));
        else
            call.responder.reject(answer.error());
        return true;
    }

    // Runs while the shell delivers its queue, so each page gets its share in queue order.
    void deliver(std::string_view event, const std::string& payload_json,
                 const EventTarget* to) override {
        // Every registered handler for the event is visited; with no target (`to` null) each one
        // receives it.
        for (const auto& target : host_.events().targets(event)) {
            if (to) {
                auto it = listeners_.find(target.event_id);
                // A handler this service holds no entry for is checked as a default-constructed
                // target.
                EventTarget heard = it == listeners_.end() ? EventTarget{} : it->second.target;
                if (!EventTarget::reaches(*to, heard))
                    continue;
            }
            json::Writer w;
            w.begin_object();
            w.key("event");
            w.string(event);
            w.key("id");
            w.number(target.event_id);
            w.key("payload");
            // The object is left open when taken, so the payload text and the closing brace are
            // appended by hand, giving event, id, then payload; an empty payload is sent as null.
            std::string text = w.take();
            // Spliced in as it came, so the payload keeps its member order.
            text += payload_json.empty() ? "null" : payload_json;
            text += "}";
            host_.send_to_page(target.webview_label, target.handler, text);
        }
    }

    void drop_webview(std::string_view label) override {
        host_.events().drop_webview(label);
        // The registry's entries and this service's stored targets for the page are dropped
        // together, so no target of the removed page is kept in listeners_.
        std::erase_if(listeners_, [&](const auto& entry) { return entry.second.webview == label; });
    }

  private:
    struct Listener {
        std::string webview;
        EventTarget target;
    };

    Result<std::string> listen(const ServiceArgs& args, const Caller& caller) {
        auto event = read_event_name(args);
        if (!event)
            return event.take_error();
        EventTarget target;
        // A missing or null target leaves the default-constructed target in place.
        if (const json::Value* t = args.find("target"); t && !t->is_null()) {
            auto read = read_target(args, *t);
            if (!read)
                return read.take_error();
            target = std::move(read.value());
        }
        auto handler = args.take<std::uint64_t>("handler");
        if (!handler)
            return handler.take_error();
        // The registry assigns the id; the same id keys listeners_, so deliver can look up this
        // listener's target.
        std::uint64_t id = host_.events().listen(*event, caller.webview_label, *handler);
        listeners_[id] = {caller.webview_label, std::move(target)};
        return std::to_string(id);
    }

    Result<std::string> unlisten(const ServiceArgs& args) {
        auto event = read_event_name(args);
        if (!event)
            return event.take_error();
        auto id = args.take<std::uint64_t>("eventId");
        if (!id)
            return id.take_error();
        host_.events().unlisten(*event, *id);
        // Erasing an id that listeners_ does not hold does nothing.
        listeners_.erase(*id);
        return std::string("null");
    }

    Result<std::string> emit(const ServiceArgs& args, bool targeted) {
        std::optional<EventTarget> to;
        if (targeted) {
            auto t = args.require("target");
            if (!t)
                return t.take_error();
            // The target is read before the event name, so a bad target is reported first.
            auto read = read_target(args, **t);
            if (!read)
                return read.take_error();
            to = std::move(read.value());
        }
        auto event = read_event_name(args);
        if (!event)
            return event.take_error();
        const json::Value* payload = args.find("payload");
        // Behind whatever else is on its way to the pages, and ahead of this call's answer.
        host_.queue_event(std::move(*event), payload ? json::write_compact(*payload) : "null",
                          std::move(to));
        return std::string("null");
    }

    CoreHost& host_;
    std::map<std::uint64_t, Listener> listeners_;
};

}  // namespace

// Any on either side matches everything; AnyLabel matches any labelled kind with the same label;
// otherwise kind and label must both be equal. For example, sent {Window, "main"} reaches
// listeners {AnyLabel, "main"} and {Window, "main"}, but not {Webview, "main"}.
bool EventTarget::reaches(const EventTarget& sent, const EventTarget& listener) {
    if (sent.kind == Kind::Any || listener.kind == Kind::Any)
        return true;
    if (sent.kind == Kind::AnyLabel)
        return labelled(listener.kind) && listener.label == sent.label;
    if (listener.kind == Kind::AnyLabel)
        return labelled(sent.kind) && sent.label == listener.label;
    return sent.kind == listener.kind && sent.label == listener.label;
}

std::unique_ptr<EventService> make_event_service(CoreHost& host) {
    return std::make_unique<EventServiceImpl>(host);
}

}  // namespace pvl::desktop
