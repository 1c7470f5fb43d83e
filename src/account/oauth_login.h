// The sign-in: the authorization-code grant through the system browser and the loopback
// listener, then the token exchange and the user information, answered as the session. Nothing
// of it is kept once the command ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/callback_listener.h"
#include "account/oauth_documents.h"
#include "account/sign_in_types.h"
#include "support/http.h"
#include "support/json.h"
#include "support/result.h"

namespace pvl::account {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kStateAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t kStateLength = 48;
inline constexpr std::size_t kVerifierLength = 96;
inline constexpr std::chrono::seconds kOAuthHttpTimeout{12};

// `count` characters of kStateAlphabet, one 32-bit value of `next` per attempt: its top six bits
// pick the character, and the two values past the alphabet's end are drawn again.
std::string draw_alphabet_text(std::size_t count, const std::function<std::uint32_t()>& next);

// The same, from the operating system's secure random source.
Result<std::string> secure_alphabet_text(std::size_t count);

// SHA-256 of the verifier in base64url without padding (S256).
std::string pkce_challenge(std::string_view verifier);

// Appends form-encoded pairs to the URL's query, keeping any query and fragment it has.
Result<std::string> add_query(std::string_view base_url, const QueryPairs& pairs);

// response_type, client_id, redirect_uri, scope, state, then the PKCE pair when there is one.
QueryPairs authorization_query(const OAuthLoginRequest& config, std::string_view state,
                               const std::optional<std::string>& challenge);

// grant_type, code, redirect_uri and the verifier when there is one; no client fields yet.
QueryPairs token_form(const OAuthLoginRequest& config, std::string_view code,
                      const std::optional<std::string>& verifier);

// Adds the client's authentication by its method and posts the form; the answer's JSON.
Result<json::Value> exchange_authorization_code(const http::Client& client,
                                                const OAuthLoginRequest& config, QueryPairs form);

// The user information fetched with the new bearer token, as JSON.
Result<json::Value> fetch_user_info(const http::Client& client, const std::string& userinfo_url,
                                    const std::string& access_token);

// expires_at unchanged, else "unix:" and now + expires_in in whole seconds, else nothing.
std::optional<std::string> expires_at_text(const TokenResponse& token,
                                           std::chrono::system_clock::time_point now);

struct SignInLimits {
    std::chrono::milliseconds browser_wait = kBrowserWait;
    std::chrono::milliseconds read_timeout = kCallbackReadTimeout;
};

Result<AuthSession> oauth_login(const OAuthLoginRequest& config, const SignInLimits& limits = {});

}  // namespace pvl::account
