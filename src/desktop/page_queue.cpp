#include "desktop/page_queue.h"

namespace pvl::desktop {

namespace {

// Every page's calls are its batch, one JSON text handed over as the function's argument and read
// with JSON.parse: payloads never pass through the script parser, which reads a large object
// literal (a check's answer over thousands of files) many times slower, and the body stays one
// constant text. The registry the page's bridge keeps under this name calls each handler in turn
// and keeps a throwing one from stopping the rest. The promise returned settles only after the
// work the calls have queued on the page (its rendering) has had its turn, so that the next batch
// carries everything that came meanwhile instead of a render per few items.
constexpr std::string_view kFunctionBody =
    "var r=window.__PVL_IPC__;if(r){var b=JSON.parse(batch);"
    "for(var i=0;i<b.length;i++)r.callback(b[i][0],b[i][1]);}"
    "return new Promise(function(settle){var c=new MessageChannel();"
    "c.port1.onmessage=function(){c.port1.close();settle()};c.port2.postMessage(0)})";

}  // namespace

bool PageQueue::push(Item item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    return items_.size() == 1;
}

std::vector<PageQueue::Item> PageQueue::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
}

std::uint64_t PageQueue::document(std::string_view webview) const {
    std::lock_guard lock(mutex_);
    auto it = documents_.find(webview);
    return it == documents_.end() ? 0 : it->second;
}

std::uint64_t PageQueue::new_document(const std::string& webview) {
    std::lock_guard lock(mutex_);
    return ++documents_[webview];
}

std::string_view PageBatch::function_body() { return kFunctionBody; }

void PageBatch::add(std::uint64_t callback_id, std::string_view payload_json, bool answer) {
    if (waiting_.empty() || waiting_.back().closed)
        waiting_.push_back({std::string("["), false});
    Script& script = waiting_.back();
    if (script.text.size() > 1)
        script.text += ',';
    script.text += '[';
    script.text += std::to_string(callback_id);
    script.text += ',';
    script.text += payload_json.empty() ? std::string_view("null") : payload_json;
    script.text += ']';
    script.closed = answer;
}

std::optional<std::string> PageBatch::next(std::uint64_t& ticket) {
    if (in_flight_ || waiting_.empty())
        return std::nullopt;
    std::string text = std::move(waiting_.front().text);
    waiting_.erase(waiting_.begin());
    text += ']';
    in_flight_ = true;
    ticket = ++ticket_;
    return text;
}

void PageBatch::done(std::uint64_t ticket) {
    if (ticket == ticket_)
        in_flight_ = false;
}

void PageBatch::reset() {
    waiting_.clear();
    // The old document's script may never report back; the new one must not wait for it.
    in_flight_ = false;
    ++ticket_;
}

}  // namespace pvl::desktop
