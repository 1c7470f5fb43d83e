// What the page and the back end exchange for a sign-in: the page's OAuth client settings in, the
// session out. Read and written only through the shared record reader, so the wire format lives
// in these descriptions alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json_reader.h"

namespace pvl::account {

// How the client proves itself at the token endpoint.
enum class TokenAuthMethod { clientSecretBasic, clientSecretPost, none };

inline json::EnumSchema<TokenAuthMethod> json_enum(json::Tag<TokenAuthMethod>) {
    return json::enumeration<TokenAuthMethod>(
        {{"clientSecretBasic", TokenAuthMethod::clientSecretBasic},
         {"clientSecretPost", TokenAuthMethod::clientSecretPost},
         {"none", TokenAuthMethod::none}});
}

// The OAuth name of the method, as messages show it.
constexpr std::string_view method_label(TokenAuthMethod m) {
    switch (m) {
        case TokenAuthMethod::clientSecretBasic:
            return "client_secret_basic";
        case TokenAuthMethod::clientSecretPost:
            return "client_secret_post";
        case TokenAuthMethod::none:
            return "none";
    }
    return "none";
}

// Kept exactly as received; the flow checks what needs checking.
struct OAuthLoginRequest {
    std::string client_id;
    std::string client_secret;
    std::string redirect_uri;
    std::string scope;
    bool use_pkce = false;
    TokenAuthMethod token_auth_method = TokenAuthMethod::clientSecretBasic;
    std::string authorize_url;
    std::string token_url;
    std::string userinfo_url;
};

inline json::RecordSchema<OAuthLoginRequest> json_record(json::Tag<OAuthLoginRequest>) {
    namespace j = json;
    using R = OAuthLoginRequest;
    return j::record<R>(
        "OAuthLoginRequest", j::field("clientId", &R::client_id),
        j::field("clientSecret", &R::client_secret), j::field("redirectUri", &R::redirect_uri),
        j::field("scope", &R::scope), j::field("usePkce", &R::use_pkce).defaulted(),
        j::field("tokenAuthMethod", &R::token_auth_method).defaulted(),
        j::field("authorizeUrl", &R::authorize_url), j::field("tokenUrl", &R::token_url),
        j::field("userinfoUrl", &R::userinfo_url));
}

struct UserProfile {
    std::string id;
    std::string display_name;
    std::optional<std::string> username;
    std::optional<std::string> email;
    std::optional<std::string> avatar_url;
    std::optional<std::string> minecraft_name;
    std::optional<std::string> minecraft_uuid;
    bool operator==(const UserProfile&) const = default;
};

inline json::RecordSchema<UserProfile> json_record(json::Tag<UserProfile>) {
    namespace j = json;
    using R = UserProfile;
    return j::record<R>(
        "UserProfile", j::field("id", &R::id), j::field("displayName", &R::display_name),
        j::field("username", &R::username), j::field("email", &R::email),
        j::field("avatarUrl", &R::avatar_url), j::field("minecraftName", &R::minecraft_name),
        j::field("minecraftUuid", &R::minecraft_uuid));
}

struct AuthSession {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> expires_at;
    UserProfile user;
};

inline json::RecordSchema<AuthSession> json_record(json::Tag<AuthSession>) {
    namespace j = json;
    using R = AuthSession;
    return j::record<R>("AuthSession", j::field("accessToken", &R::access_token),
                        j::field("refreshToken", &R::refresh_token),
                        j::field("expiresAt", &R::expires_at), j::field("user", &R::user));
}

}  // namespace pvl::account
