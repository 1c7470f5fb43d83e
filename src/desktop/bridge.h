// One call of the page to the back end, as the shell hands it on.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace pvl::desktop {

// Answers the page exactly once, from any thread; later answers are ignored. Dropping an
// unanswered responder answers with an error so that the page never waits forever.
class Responder {
  public:
    using Sink = std::function<void(bool ok, std::string text)>;

    Responder() = default;
    explicit Responder(Sink sink);

    // `json` is the answer as JSON text.
    void resolve(std::string json) const;
    // `message` is the error string the page receives.
    void reject(std::string message) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Who is calling: the calling window and web view, the origin of the calling page, and the
// document it showed when it called, as the shell counts a web view's documents.
struct Caller {
    std::string window_label;
    std::string webview_label;
    std::string origin;  // "scheme://host[:port]", or "null" for opaque origins
    std::uint64_t document = 0;
};

struct Invoke {
    std::string name;       // "hash_file", "plugin:event|listen", ...
    std::string args_json;  // the argument object as JSON text
    Caller caller;
    Responder responder;
};

class AppHandle;

// The program's own command handler: returns false when the name is not one of its commands
// (the call is then answered "Command {} not found" by the shell).
using CommandHandler = std::function<bool(Invoke&, AppHandle&)>;

}  // namespace pvl::desktop
