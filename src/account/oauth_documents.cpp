#include "account/oauth_documents.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "support/text.h"

namespace pvl::account {

namespace {

constexpr std::size_t kQuotedChars = 500;
constexpr std::string_view kHidden = "<hidden>";
constexpr std::string_view kCredentialKeys[] = {"access_token", "refresh_token", "id_token"};

// One level only: the wrapper's value is read as it is, even when it holds a wrapper key itself.
const json::Value& unwrap(const json::Value& document,
                          std::initializer_list<std::string_view> wrappers) {
    if (const json::Object* object = document.get_object()) {
        for (std::string_view key : wrappers) {
            auto it = object->find(key);
            if (it != object->end())
                return it->second;
        }
    }
    return document;
}

// A token answer as quoted in an error: the sign-in screen shows the error, so the
// credentials it carries are masked, in the object form, in the array form (whose first two
// members are the access and refresh tokens) and as a bare string (a wrapper such as "token"
// holding the token itself).
json::Value without_credentials(json::Value value) {
    if (value.is_string())
        return json::Value(std::string(kHidden));
    if (json::Object* object = value.get_object()) {
        for (std::string_view key : kCredentialKeys) {
            auto it = object->find(key);
            if (it != object->end() && it->second.is_string())
                it->second = kHidden;
        }
    } else if (json::Array* array = value.get_array()) {
        for (std::size_t i = 0; i < array->size() && i < 2; ++i) {
            if ((*array)[i].is_string())
                (*array)[i] = kHidden;
        }
    }
    return value;
}

json::Value as_it_came(json::Value value) {
    return value;
}

template <class T>
Result<T> read_document(const json::Value& document,
                        std::initializer_list<std::string_view> wrappers, std::string_view what,
                        json::Value (*quotable)(json::Value)) {
    const json::Value& taken = unwrap(document, wrappers);
    auto read = json::read_as<T>(taken);
    if (!read) {
        const json::Value shown = quotable(taken);
        // The reader's message can quote a value too; masking keeps every kind as it was, so
        // reading the shown value fails the same way, quoting only what may be shown.
        std::string reason = read.error();
        if (shown != taken) {
            auto again = json::read_as<T>(shown);
            if (!again)
                reason = again.error();
        }
        std::string quoted = json::write_compact(shown);
        return err(text::format("Unable to parse Veskor {}: {}. Body: {}",
                                {what, reason, text::cut_chars(quoted, kQuotedChars)}));
    }
    return read;
}

template <class T>
const T* first_present(std::initializer_list<const std::optional<T>*> candidates) {
    for (const auto* c : candidates) {
        if (c->has_value())
            return &**c;
    }
    return nullptr;
}

bool is_json_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the JSON string value of a member named at `i` ("key" : "...") starts, after its opening
// quote; npos when `i` starts no such member.
std::size_t json_member_value(std::string_view text, std::size_t i, std::string_view key) {
    if (text.size() - i < key.size() + 2 || text[i] != '"' ||
        text.substr(i + 1, key.size()) != key || text[i + 1 + key.size()] != '"')
        return std::string_view::npos;
    std::size_t j = i + key.size() + 2;
    while (j < text.size() && is_json_blank(text[j]))
        ++j;
    if (j >= text.size() || text[j] != ':')
        return std::string_view::npos;
    ++j;
    while (j < text.size() && is_json_blank(text[j]))
        ++j;
    if (j >= text.size() || text[j] != '"')
        return std::string_view::npos;
    return j + 1;
}

// The end of a JSON string's contents that start at `j`: its closing quote, or the text's end.
std::size_t json_string_end(std::string_view text, std::size_t j) {
    while (j < text.size() && text[j] != '"')
        j += text[j] == '\\' ? 2 : 1;
    return std::min(j, text.size());
}

}  // namespace

std::string without_credentials_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t value = std::string_view::npos, end = 0;
        for (std::string_view key : kCredentialKeys) {
            if (std::size_t v = json_member_value(text, i, key); v != std::string_view::npos) {
                value = v;
                end = json_string_end(text, v);
                break;
            }
            // A form-encoded answer: key=value up to the next "&" (or the end of the line).
            const bool field_start = i == 0 || text[i - 1] == '&';
            if (field_start && text.substr(i, key.size()) == key &&
                text.substr(i + key.size(), 1) == "=") {
                value = i + key.size() + 1;
                end = std::min(text.find_first_of("&\r\n", value), text.size());
                break;
            }
        }
        if (value == std::string_view::npos) {
            out += text[i++];
            continue;
        }
        out.append(text.substr(i, value - i));
        out.append(kHidden);
        i = end;
    }
    return out;
}

Result<TokenResponse> extract_token_response(json::Value document) {
    return read_document<TokenResponse>(document, {"data", "token", "oauth"}, "token response",
                                        without_credentials);
}

Result<FlexibleUserInfo> extract_user_info(json::Value document) {
    return read_document<FlexibleUserInfo>(std::move(document),
                                           {"data", "user", "account", "profile"},
                                           "user info response", as_it_came);
}

std::optional<std::string> value_to_string(std::optional<json::Value> value) {
    if (!value)
        return std::nullopt;
    if (std::string* s = value->get_string())
        return std::move(*s);
    return json::write_compact(*value);
}

UserProfile user_profile_from_info(FlexibleUserInfo info) {
    const std::optional<std::string> discord_id = value_to_string(info.discord_user_id);
    const std::optional<std::string> ids[] = {value_to_string(std::move(info.sub)),
                                              value_to_string(std::move(info.id)),
                                              value_to_string(std::move(info.user_id)), discord_id};

    UserProfile user;
    const std::string* id = first_present<std::string>({&ids[0], &ids[1], &ids[2], &ids[3]});
    user.id = id ? *id : "veskor-user";
    const std::string* name =
        first_present<std::string>({&info.display_name, &info.name, &info.username,
                                    &info.discord_username, &discord_id, &info.email});
    user.display_name = name ? *name : "Veskor Hero";
    if (const std::string* u = first_present<std::string>({&info.username, &info.discord_username}))
        user.username = *u;
    user.email = std::move(info.email);
    if (const std::string* a =
            first_present<std::string>({&info.avatar_url, &info.avatar, &info.picture}))
        user.avatar_url = *a;
    user.minecraft_name = std::move(info.minecraft_name);
    user.minecraft_uuid = std::move(info.minecraft_uuid);
    return user;
}

}  // namespace pvl::account
