/*
 * Reads a page's posted envelope into a BridgeMessage, refusing the whole message at the first
 * member that fails.
 */
#include "desktop/bridge_message.h"

#include "support/json.h"

namespace pvl::desktop {

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
    auto message = json::parse(text);
    if (!message || !message->is_object())
        return err(std::string(kMalformedBridgeMessage));
    const json::Value* cmd = message->find("cmd");
    if (!cmd || !cmd->is_string())
        return err(std::string(kMalformedBridgeMessage));
    BridgeMessage out;
    out.cmd = cmd->as_string();
    // An absent or null callback leaves the optional empty. Any other value must give a number
    // through get_u64, or the whole message is refused.
    if (const json::Value* callback = message->find("callback"); callback && !callback->is_null()) {
        out.callback = callback->get_u64();
        if (!out.callback)
            return err(std::string(kMalformedBridgeMessage));
    }
    const json::Value* args = message->find("args");
    // An absent args member becomes "{}", the same text a handler receives for an empty argument
    // object.
    out.args_json = args ? json::write_compact(*args) : "{}";
    return out;
}

}  // namespace pvl::desktop
