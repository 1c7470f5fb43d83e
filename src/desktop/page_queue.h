// Everything the back end sends to its pages (events, callback-channel messages, command
// answers) travels one ordered path: items enter the queue from any thread in the order they are
// produced, and the main thread takes all of them at once, one turn of the main loop each, and
// hands every page its share as one script.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/core_services.h"

namespace pvl::desktop {

class PageQueue {
  public:
    // An event for whoever listens when it is delivered.
    struct Event {
        std::string name;
        std::string payload_json;
        std::optional<EventTarget> to;  // none: every listener
    };
    // A call of one page's callback. `document` names the document the callback belongs to; a
    // page that has loaded a new document since does not get it.
    struct Callback {
        std::string webview;
        std::uint64_t document = 0;
        std::uint64_t id = 0;
        std::string payload_json;
        // Command answers settle promises on the page, whose continuations run only once the
        // script that delivered them has ended; nothing produced after an answer may reach the
        // page before they have run.
        bool answer = false;
    };
    using Item = std::variant<Event, Callback>;

    // Any thread. True when the queue was empty: the caller then arranges one take() on the
    // main thread; later pushes join that delivery.
    bool push(Item item);
    // Main thread: everything pushed so far, in order.
    std::vector<Item> take();

    // The document a page shows now (any thread), and a new one when it starts loading another.
    std::uint64_t document(std::string_view webview) const;
    std::uint64_t new_document(const std::string& webview);

  private:
    mutable std::mutex mutex_;
    std::vector<Item> items_;
    std::map<std::string, std::uint64_t, std::less<>> documents_;
};

// One page's share of what is delivered: its callback calls in order, joined into one batch, a
// JSON array of [callback id, payload] pairs, which function_body() (an asynchronous function of
// one argument, `batch`) runs on the page. While the page still runs the last one sent, new calls
// wait and go out together in the next; an answer ends a batch.
class PageBatch {
  public:
    static std::string_view function_body();
    // `payload_json` is JSON text; empty stands for null.
    void add(std::uint64_t callback_id, std::string_view payload_json, bool answer);
    // The batch to run now, or nothing when nothing waits or the page is still busy with the
    // last one. `ticket` is handed back to done().
    std::optional<std::string> next(std::uint64_t& ticket);
    // The page has run the script of `ticket`.
    void done(std::uint64_t ticket);
    // A new document: what waits was meant for the old one.
    void reset();
    bool busy() const { return in_flight_; }

  private:
    struct Script {
        std::string text;
        bool closed = false;  // ends with an answer
    };
    std::vector<Script> waiting_;
    bool in_flight_ = false;
    std::uint64_t ticket_ = 0;
};

// Main thread: what one turn of the main loop hands out. While every page still runs its last
// batch nothing could go out, so nothing is taken: the queue stays non-empty, producers find a
// delivery already due and do not wake the main loop again for each item, and the page's end of
// its batch delivers everything at once.
template <class Pages>
std::vector<PageQueue::Item> take_deliverable(PageQueue& queue, const Pages& batches) {
    bool all_busy = !batches.empty();
    for (const PageBatch* batch : batches)
        all_busy = all_busy && batch->busy();
    if (all_busy)
        return {};
    return queue.take();
}

}  // namespace pvl::desktop
