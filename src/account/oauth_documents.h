// The token endpoint's answer and the user-information document, read leniently (services wrap
// and name their members in different ways) and condensed into the session's fixed shapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/sign_in_types.h"
#include "support/json.h"
#include "support/json_reader.h"
#include "support/result.h"

namespace pvl::account {

struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> expires_at;
};

inline json::RecordSchema<TokenResponse> json_record(json::Tag<TokenResponse>) {
    namespace j = json;
    using R = TokenResponse;
    return j::record<R>("TokenResponse", j::field("access_token", &R::access_token),
                        j::field("refresh_token", &R::refresh_token),
                        j::field("expires_in", &R::expires_in),
                        j::field("expires_at", &R::expires_at));
}

// Identifiers may come as any JSON kind; a JSON null reads as absent.
struct FlexibleUserInfo {
    std::optional<json::Value> id;
    std::optional<json::Value> sub;
    std::optional<json::Value> user_id;
    std::optional<json::Value> discord_user_id;
    std::optional<std::string> username;
    std::optional<std::string> discord_username;
    std::optional<std::string> name;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::optional<std::string> avatar_url;
    std::optional<std::string> avatar;
    std::optional<std::string> picture;
    std::optional<std::string> minecraft_name;
    std::optional<std::string> minecraft_uuid;
};

inline json::RecordSchema<FlexibleUserInfo> json_record(json::Tag<FlexibleUserInfo>) {
    namespace j = json;
    using R = FlexibleUserInfo;
    return j::record<R>(
        "FlexibleUserInfo", j::field("id", &R::id), j::field("sub", &R::sub),
        j::field("user_id", &R::user_id).alias("userId"),
        j::field("discord_user_id", &R::discord_user_id), j::field("username", &R::username),
        j::field("discord_username", &R::discord_username), j::field("name", &R::name),
        j::field("display_name", &R::display_name).alias("displayName"),
        j::field("email", &R::email), j::field("avatar_url", &R::avatar_url).alias("avatarUrl"),
        j::field("avatar", &R::avatar), j::field("picture", &R::picture),
        j::field("minecraft_name", &R::minecraft_name)
            .alias("minecraftName")
            .alias("minecraft_username"),
        j::field("minecraft_uuid", &R::minecraft_uuid).alias("minecraftUuid"));
}

// Unwraps one of "data", "token", "oauth" (the first present, whatever it holds) and reads it.
Result<TokenResponse> extract_token_response(json::Value document);

// A token answer's text as an error may quote it: string values of members named as
// credentials (access, refresh and id tokens, client secret, code verifier; snake or camel case;
// names read after unescaping, at any depth), the same names and "code" as form fields ("&" or
// ";" between them, names form-decoded), and the client secret's and the authorization code's
// own values wherever they stand, read "<hidden>". A member "code" (an error code) stays.
std::string without_credentials_text(std::string_view text, std::string_view client_secret = {},
                                     std::string_view authorization_code = {});

// The value with the client secret and the authorization code hidden in every string and member
// name, for quoting.
json::Value without_secret(json::Value value, std::string_view client_secret,
                           std::string_view authorization_code = {});

// Unwraps one of "data", "user", "account", "profile" (the first present) and reads it.
Result<FlexibleUserInfo> extract_user_info(json::Value document);

// An identifier of any JSON kind as text: strings unchanged, numbers in decimal, everything else
// as compact JSON.
std::optional<std::string> value_to_string(std::optional<json::Value> value);

// Never fails: "veskor-user" and "Veskor Hero" stand in for a missing id and name.
UserProfile user_profile_from_info(FlexibleUserInfo info);

}  // namespace pvl::account
