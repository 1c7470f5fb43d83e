// The pages' event listeners, by event name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pvl::desktop {

class EventRegistry {
  public:
    struct Target {
        std::string webview_label;
        std::uint64_t handler;   // the page's callback id
        std::uint64_t event_id;  // what the page passes back to stop listening
    };

    // Letters, digits, "-", "/", ":" and "_"; not empty.
    static bool valid_name(std::string_view event);

    std::uint64_t listen(const std::string& event, const std::string& webview_label,
                         std::uint64_t handler);
    void unlisten(std::string_view event, std::uint64_t event_id);
    // In the order the listeners were added.
    std::vector<Target> targets(std::string_view event) const;
    void drop_webview(std::string_view webview_label);

  private:
    struct Listener {
        std::string event;
        Target target;
    };
    std::vector<Listener> listeners_;
    std::uint64_t next_id_ = 0;
};

}  // namespace pvl::desktop
