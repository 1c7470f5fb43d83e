// The envelope of one page call as the page's bridge posts it: {"cmd", "callback", "args"}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace pvl::desktop {

struct BridgeMessage {
    std::string cmd;
    // Absent or null: the call wants no answer.
    std::optional<std::uint64_t> callback;
    // The argument member as compact JSON text, "{}" when absent.
    std::string args_json;
};

// What the page is told when its message cannot be read.
inline constexpr std::string_view kMalformedBridgeMessage =
    "The page sent a malformed bridge message.";

// Refused with kMalformedBridgeMessage: a text that is no JSON object, a command name that is no
// string, a callback that is neither null nor a non-negative integer.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

}  // namespace pvl::desktop
