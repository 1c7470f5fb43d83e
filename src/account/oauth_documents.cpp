#include "account/oauth_documents.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text.h"
#include "support/url.h"

namespace pvl::account {

namespace {

constexpr std::size_t kQuotedChars = 500;
constexpr std::string_view kHidden = "<hidden>";

// A member or form field name that names a credential, in snake or camel case and any letter
// case: access, refresh and id tokens, the client secret, the code verifier, and as a form field
// (the request's own form, echoed) the authorization code. A member "code" is an error code as
// often as not ({"error": {"code": "invalid_client"}}) and stays readable; the code sent is
// hidden by its value instead.
bool is_credential_name(std::string_view name, bool form_field = false) {
    std::string folded;
    for (char c : name) {
        if (c != '_' && c != '-')
            folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    static constexpr std::string_view kNames[] = {"accesstoken", "refreshtoken", "idtoken",
                                                  "clientsecret", "codeverifier"};
    return std::find(std::begin(kNames), std::end(kNames), folded) != std::end(kNames) ||
           (form_field && folded == "code");
}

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
// credentials it carries are masked: string members with a credential's name at any depth, the
// array form's first two members (the access and refresh tokens) and a bare string (a wrapper
// such as "token" holding the token itself). Kinds stay as they were, so the reader refuses the
// masked value with the same message.
void mask_members(json::Value& value) {
    if (json::Object* object = value.get_object()) {
        for (auto& [name, member] : *object) {
            if (is_credential_name(name) && member.is_string())
                member = kHidden;
            else
                mask_members(member);
        }
    } else if (json::Array* array = value.get_array()) {
        for (json::Value& member : *array)
            mask_members(member);
    }
}

json::Value without_credentials(json::Value value) {
    if (value.is_string())
        return json::Value(std::string(kHidden));
    if (json::Array* array = value.get_array()) {
        for (std::size_t i = 0; i < array->size() && i < 2; ++i) {
            if ((*array)[i].is_string())
                (*array)[i] = kHidden;
        }
    }
    mask_members(value);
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

// A JSON string whose contents start at `j` (after its opening quote): where its closing quote
// is (or the text's end) and its contents decoded as far as a name needs (escapes of ASCII
// letters, as in "\u0061ccess_token"; anything else becomes a byte no name holds).
std::size_t json_string_end(std::string_view text, std::size_t j, std::string* decoded) {
    while (j < text.size() && text[j] != '"') {
        if (text[j] != '\\') {
            if (decoded)
                *decoded += text[j];
            ++j;
            continue;
        }
        const char e = j + 1 < text.size() ? text[j + 1] : '\0';
        int code = -1;
        if (e == 'u' && j + 5 < text.size()) {
            code = 0;
            for (std::size_t k = j + 2; k < j + 6 && code >= 0; ++k) {
                const int h = text::hex_value(text[k]);
                code = h < 0 ? -1 : code * 16 + h;
            }
        }
        if (decoded)
            *decoded += code > 0 && code < 0x80 ? static_cast<char>(code) : '\x7f';
        j += code >= 0 ? 6 : 2;
    }
    return std::min(j, text.size());
}

std::size_t skip_blanks(std::string_view text, std::size_t j) {
    while (j < text.size() && is_json_blank(text[j]))
        ++j;
    return j;
}

// At a form field's start: where its value begins when its name, form-decoded, is a
// credential's; npos otherwise.
std::size_t form_credential_value(std::string_view text, std::size_t i) {
    const std::size_t eq = text.find_first_of("=&;\r\n\"", i);
    if (eq == std::string_view::npos || text[eq] != '=' || eq == i)
        return std::string_view::npos;
    std::string name(text.substr(i, eq - i));
    std::replace(name.begin(), name.end(), '+', ' ');
    return is_credential_name(text::percent_decode(name), true) ? eq + 1
                                                                : std::string_view::npos;
}

constexpr std::string_view kFieldEnds = "&;\r\n";

// Every way a secret can stand in a body: as it is, form- or percent-encoded, JSON-escaped.
void hide_secret(std::string& text, std::string_view secret) {
    if (secret.empty())
        return;
    std::vector<std::string> forms = {std::string(secret),
                                      url::form_urlencoded::serialize({{"", std::string(secret)}}).substr(1),
                                      json::write_compact(json::Value(std::string(secret)))};
    forms.back() = forms.back().substr(1, forms.back().size() - 2);
    for (const std::string& form : forms) {
        for (std::size_t at = text.find(form); at != std::string::npos;
             at = text.find(form, at + kHidden.size())) {
            text.replace(at, form.size(), kHidden);
        }
    }
}

}  // namespace

std::string without_credentials_text(std::string_view text, std::string_view client_secret,
                                     std::string_view authorization_code) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            // A JSON string; when a ":" follows, it names a member, at whatever depth.
            std::string name;
            const std::size_t close = json_string_end(text, i + 1, &name);
            std::size_t next = std::min(close + 1, text.size());
            out.append(text.substr(i, next - i));
            i = next;
            const std::size_t colon = skip_blanks(text, i);
            if (!is_credential_name(name) || colon >= text.size() || text[colon] != ':')
                continue;
            const std::size_t value = skip_blanks(text, colon + 1);
            if (value >= text.size() || text[value] != '"')
                continue;
            out.append(text.substr(i, value + 1 - i));
            out.append(kHidden);
            i = json_string_end(text, value + 1, nullptr);
            if (i < text.size())
                out += text[i++];  // the closing quote
            continue;
        }
        const bool field_start = i == 0 || kFieldEnds.find(text[i - 1]) != std::string_view::npos;
        if (const std::size_t value = field_start ? form_credential_value(text, i)
                                                  : std::string_view::npos;
            value != std::string_view::npos) {
            out.append(text.substr(i, value - i));
            out.append(kHidden);
            i = std::min(text.find_first_of(kFieldEnds, value), text.size());
            continue;
        }
        out += text[i++];
    }
    hide_secret(out, client_secret);
    hide_secret(out, authorization_code);
    return out;
}

json::Value without_secret(json::Value value, std::string_view client_secret,
                           std::string_view authorization_code) {
    if (client_secret.empty() && authorization_code.empty())
        return value;
    if (std::string* s = value.get_string()) {
        hide_secret(*s, client_secret);
        hide_secret(*s, authorization_code);
    } else if (json::Object* object = value.get_object()) {
        json::Object masked;
        for (auto& [name, member] : *object) {
            std::string shown_name = name;
            hide_secret(shown_name, client_secret);
            hide_secret(shown_name, authorization_code);
            masked[shown_name] =
                without_secret(std::move(member), client_secret, authorization_code);
        }
        *object = std::move(masked);
    } else if (json::Array* array = value.get_array()) {
        for (json::Value& member : *array)
            member = without_secret(std::move(member), client_secret, authorization_code);
    }
    return value;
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
