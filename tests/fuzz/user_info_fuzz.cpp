// The user-information document: its reader, the identifier text rule and the condensing into
// the session's user. Promises: a refusal has the reader's form and quotes the taken value cut to
// 500 characters; identifiers of every kind turn into text that reads back as the same JSON
// value; the user takes the first present member of each precedence list, the stand-ins only when
// none is present; the written user reads back as itself.
#include <optional>
#include <string>

#include "account/oauth_documents.h"
#include "fuzz/fuzz_check.h"
#include "support/json.h"
#include "support/json_reader.h"
#include "support/text.h"

using namespace pvl;
using account::FlexibleUserInfo;
using account::UserProfile;

namespace {

const json::Value& taken(const json::Value& document) {
    for (const char* wrapper : {"data", "user", "account", "profile"}) {
        if (const json::Value* v = document.find(wrapper))
            return *v;
    }
    return document;
}

void check_identifier_text(const std::optional<json::Value>& id) {
    const std::optional<std::string> text = account::value_to_string(id);
    PVL_FUZZ_CHECK(text.has_value() == id.has_value());
    if (!id)
        return;
    if (id->is_string()) {
        PVL_FUZZ_CHECK(*text == id->as_string());
        return;
    }
    auto back = json::parse(*text);
    PVL_FUZZ_CHECK(back.ok() && *back == *id);
}

template <class T>
std::optional<std::string> first(std::initializer_list<std::optional<T>> candidates) {
    for (const auto& c : candidates) {
        if (c)
            return account::value_to_string(json::Value(*c));
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = json::parse(fuzz::as_text(data, size));
    if (!document)
        return 0;
    auto info = account::extract_user_info(*document);
    if (!info) {
        const std::string& e = info.error();
        PVL_FUZZ_CHECK(e.starts_with("Unable to parse Veskor user info response: "));
        const std::string body = json::write_compact(taken(*document));
        PVL_FUZZ_CHECK(e.ends_with(". Body: " + text::cut_chars(body, 500)));
        return 0;
    }
    for (const auto* id : {&info->id, &info->sub, &info->user_id, &info->discord_user_id})
        check_identifier_text(*id);

    const FlexibleUserInfo& i = *info;
    const UserProfile user = account::user_profile_from_info(*info);
    using J = std::optional<json::Value>;
    using S = std::optional<std::string>;
    PVL_FUZZ_CHECK(user.id ==
                   first<json::Value>({J(i.sub), J(i.id), J(i.user_id), J(i.discord_user_id)})
                       .value_or("veskor-user"));
    const S discord = account::value_to_string(i.discord_user_id);
    PVL_FUZZ_CHECK(user.display_name ==
                   first<std::string>({i.display_name, i.name, i.username, i.discord_username,
                                       discord, i.email})
                       .value_or("Veskor Hero"));
    PVL_FUZZ_CHECK(user.username == first<std::string>({i.username, i.discord_username}));
    PVL_FUZZ_CHECK(user.avatar_url == first<std::string>({i.avatar_url, i.avatar, i.picture}));
    PVL_FUZZ_CHECK(user.email == i.email && user.minecraft_name == i.minecraft_name &&
                   user.minecraft_uuid == i.minecraft_uuid);

    const std::string written = json::write_compact(user);
    auto again = json::parse_as<UserProfile>(written);
    PVL_FUZZ_CHECK(again.ok() && *again == user);
    return 0;
}
