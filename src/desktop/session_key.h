// The key that seals the page's remembered session. It lives in the user's keyring (the
// desktop's Secret Service), is made once per user, and reaches only pages of the application's
// own origin, through a script run at document start.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell.h"

namespace pvl::desktop {

inline constexpr std::size_t kSessionKeyBytes = 32;

// The document-start script handing `key` (raw bytes) to the page; empty without a key.
std::string session_key_page_script(const std::optional<std::string>& key);

// A service with no operations: it asks the keyring on the main loop while the shell starts
// (no thread of its own: GLib's type system must not be entered from two threads at once),
// holds the pages' first load until it has an answer, and gives the page script. Without an
// answer within `wait`, the page gets no key and remembers nothing.
std::unique_ptr<Service> make_session_key_service(
    std::chrono::milliseconds wait = std::chrono::seconds(3));

}  // namespace pvl::desktop
