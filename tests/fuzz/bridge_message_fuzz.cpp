// The page's call envelope and a command's arguments, on texts a page (or a script injected into
// it) may post. Promises: a refusal is the one malformed-message answer; an accepted call keeps
// its command name exactly, its arguments are one JSON text that writes back unchanged, and the
// envelope written again from what was read reads the same. Arguments taken by key either give
// the member as sent or refuse in the dispatcher's wording, naming the key and the command.
#include "desktop/bridge_message.h"
#include "fuzz/fuzz_check.h"
#include "support/json.h"
#include "support/json_args.h"

using namespace pvl;

namespace {

void check_arguments(const desktop::BridgeMessage& message) {
    const json::Arguments args(message.cmd, message.args_json);
    auto parsed = json::parse(message.args_json);
    PVL_FUZZ_CHECK(parsed.ok());
    const json::Value* sent = parsed->is_object() ? parsed->find("path") : nullptr;
    const std::string prefix = "invalid args `path` for command `" + message.cmd + "`: ";

    auto path = args.take<std::string>("path");
    if (path) {
        PVL_FUZZ_CHECK(sent && sent->is_string() && sent->as_string() == *path);
    } else {
        PVL_FUZZ_CHECK(path.error().starts_with(prefix));
        if (!sent)
            PVL_FUZZ_CHECK(path.error() == prefix + "command " + message.cmd +
                                               " missing required key path");
    }
    auto optional = args.take<std::optional<std::string>>("path");
    if (!sent || sent->is_null())
        PVL_FUZZ_CHECK(optional.ok() && !*optional);
    else if (optional)
        PVL_FUZZ_CHECK(*optional && path && **optional == *path);
    auto flag = args.take<bool>("path");
    PVL_FUZZ_CHECK(flag.ok() == (sent && sent->is_bool()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto message = desktop::parse_bridge_message(text);
    if (!message) {
        PVL_FUZZ_CHECK(message.error() == desktop::kMalformedBridgeMessage);
        return 0;
    }
    auto value = json::parse(text);
    PVL_FUZZ_CHECK(value.ok() && value->is_object());
    PVL_FUZZ_CHECK(value->find("cmd")->as_string() == message->cmd);

    auto args = json::parse(message->args_json);
    PVL_FUZZ_CHECK(args.ok());
    PVL_FUZZ_CHECK(json::write_compact(*args) == message->args_json);

    json::Object envelope;
    envelope.emplace("cmd", json::Value(message->cmd));
    if (message->callback)
        envelope.emplace("callback", json::Value(*message->callback));
    envelope.emplace("args", std::move(*args));
    auto again = desktop::parse_bridge_message(json::write_compact(json::Value(std::move(envelope))));
    PVL_FUZZ_CHECK(again.ok());
    PVL_FUZZ_CHECK(again->cmd == message->cmd && again->callback == message->callback &&
                   again->args_json == message->args_json);

    check_arguments(*message);
    return 0;
}
