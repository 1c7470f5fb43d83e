/*
 * Keeps every listener as one vector entry in insertion order. Lookups and removals scan the
 * vector linearly, and erase_if keeps the survivors in order, so targets() reports listeners in
 * the order they subscribed.
 */
#include "desktop/event_registry.h"

#include <algorithm>

namespace pvl::desktop {

bool EventRegistry::valid_name(std::string_view event) {
    if (event.empty())
        return false;
    return std::all_of(event.begin(), event.end(), [](char c) {
        // ASCII only: "app:ready-2" passes, while "a b" or any non-ASCII byte fails.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

std::uint64_t EventRegistry::listen(const std::string& event, const std::string& webview_label,
                                    std::uint64_t handler) {
    // Ids start at 0 and grow by one per call and are never reused, so listening twice to one
    // event gives two separate listeners.
    std::uint64_t id = next_id_++;
    listeners_.push_back({event, {webview_label, handler, id}});
    return id;
}

void EventRegistry::unlisten(std::string_view event, std::uint64_t event_id) {
    // An id removes its listener only under the same event name; with a mismatched name the
    // listener stays.
    std::erase_if(listeners_, [&](const Listener& l) {
        return l.event == event && l.target.event_id == event_id;
    });
}

std::vector<EventRegistry::Target> EventRegistry::targets(std::string_view event) const {
    std::vector<Target> out;
    for (const auto& l : listeners_) {
        if (l.event == event)
            out.push_back(l.target);
    }
    return out;
}

void EventRegistry::drop_webview(std::string_view webview_label) {
    std::erase_if(listeners_,
                  [&](const Listener& l) { return l.target.webview_label == webview_label; });
}

}  // namespace pvl::desktop
