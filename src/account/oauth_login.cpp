/*
 * Runs one browser sign-in and returns the resulting session. It binds the loopback listener named
 * by the redirect URI and draws a random state, plus a PKCE verifier and challenge when
 * configured. It then opens the authorize URL, waits for a single callback and checks its state,
 * and exchanges the code at the token endpoint using the configured client authentication. With
 * the new access token it fetches the user information and condenses both answers into an
 * AuthSession. Each step returns the first error it meets. Token-endpoint bodies are quoted only
 * after the client secret and the sent code are masked.
 */
#include "account/oauth_login.h"

#include <cstring>
#include <limits>

#include "desktop/url_opener.h"
#include "support/crypto.h"
#include "support/text.h"
#include "support/url.h"

namespace pvl::account {

namespace {

// The cap on how much of a failed response body an error quotes: 500 characters for the token
// endpoint, 300 for user information.
constexpr std::size_t kTokenErrorChars = 500;
constexpr std::size_t kUserInfoErrorChars = 300;

// Random values are fetched in batches; most draws succeed at the first try (62 of 64).
class SecureSource {
  public:
    // Refills when fewer than four unused bytes remain; 256 bytes yield 64 values. On a failed
    // refill nothing changes, so a later call tries again.
    std::optional<std::uint32_t> next() {
        if (pos_ + 4 > buffer_.size()) {
            auto more = crypto::random_bytes(256);
            if (!more)
                return std::nullopt;
            buffer_ = std::move(*more);
            pos_ = 0;
        }
        // Bytes are assembled little-endian: bytes 01 02 03 04 give 0x04030201.
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(buffer_[pos_ + static_cast<std::size_t>(i)]);
        pos_ += 4;
        return v;
    }

  private:
    // Starts empty, so the first next() always refills (0 + 4 > 0).
    std::string buffer_;
    std::size_t pos_ = 0;
};

}  // namespace

// A count of zero returns an empty string without calling next; otherwise calls continue until
// count characters are accepted.
std::string draw_alphabet_text(std::size_t count, const std::function<std::uint32_t()>& next) {
    std::string out;
    out.reserve(count);
    while (out.size() < count) {
        // Keeps the top six bits, 0..63. For example, 0x04000000 gives 1, which is 'B', while
        // 0xF8000000 gives 62 and is skipped because the alphabet has 62 characters.
        const std::uint32_t v = next() >> 26;
        if (v < kStateAlphabet.size())
            out += kStateAlphabet[v];
    }
    return out;
}

Result<std::string> secure_alphabet_text(std::size_t count) {
    SecureSource source;
    bool failed = false;
    // After a failure the lambda keeps returning 0, which maps to 'A', so the loop completes
    // instead of spinning.
    std::string text = draw_alphabet_text(count, [&]() -> std::uint32_t {
        if (failed)
            return 0;  // any value below 62 << 26 ends the loop quickly
        auto v = source.next();
        failed = !v;
        return v.value_or(0);
    });
    // The padded text is discarded whenever any draw failed.
    if (failed)
        return err(
            "Unable to draw a random OAuth state: the system's secure random source failed.");
    return text;
}

std::string pkce_challenge(std::string_view verifier) {
    const auto digest = crypto::sha256(verifier);
    return crypto::base64url_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), false);
}

Result<std::string> add_query(std::string_view base_url, const QueryPairs& pairs) {
    auto parsed = url::Url::parse(base_url);
    // A URL that does not parse is reported with the parser's own message and nothing is appended.
    if (!parsed)
        return err("Invalid OAuth URL: " + parsed.error());
    parsed->append_query_pairs(pairs);
    return parsed->href();
}

QueryPairs authorization_query(const OAuthLoginRequest& config, std::string_view state,
                               const std::optional<std::string>& challenge) {
    QueryPairs pairs = {
        {"response_type", "code"},
        {"client_id", config.client_id},
        {"redirect_uri", config.redirect_uri},
        {"scope", config.scope},
        {"state", std::string(state)},
    };
    if (challenge) {
        pairs.emplace_back("code_challenge", *challenge);
        pairs.emplace_back("code_challenge_method", "S256");
    }
    return pairs;
}

QueryPairs token_form(const OAuthLoginRequest& config, std::string_view code,
                      const std::optional<std::string>& verifier) {
    QueryPairs form = {
        {"grant_type", "authorization_code"},
        {"code", std::string(code)},
        {"redirect_uri", config.redirect_uri},
    };
    if (verifier)
        form.emplace_back("code_verifier", *verifier);
    return form;
}

Result<json::Value> exchange_authorization_code(const http::Client& client,
                                                const OAuthLoginRequest& config, QueryPairs form) {
    const std::string label(method_label(config.token_auth_method));
    // An answer that echoes the code sent is quoted without it.
    std::string sent_code;
    // Copies the code out before client fields are added. If the form held several "code" pairs
    // the last would win; token_form adds exactly one.
    for (const auto& [name, value] : form) {
        if (name == "code")
            sent_code = value;
    }
    http::Request request = http::Request::make("POST", config.token_url);
    request.header("Accept", "application/json");
    // Empty secrets are rejected before any request is sent. Basic puts the secret in the
    // Authorization header, while post appends id and secret after the grant fields.
    switch (config.token_auth_method) {
        case TokenAuthMethod::clientSecretBasic:
            if (config.client_secret.empty())
                return err("OAuth client secret is empty for client_secret_basic.");
            request.basic_auth(config.client_id, config.client_secret);
            break;
        case TokenAuthMethod::clientSecretPost:
            if (config.client_secret.empty())
                return err("OAuth client secret is empty for client_secret_post.");
            form.emplace_back("client_id", config.client_id);
            form.emplace_back("client_secret", config.client_secret);
            break;
        case TokenAuthMethod::none:
            // A public client: the secret stays here, whatever it holds.
            form.emplace_back("client_id", config.client_id);
            break;
    }
    request.header("Content-Type", "application/x-www-form-urlencoded");
    request.form(std::move(form));

    // The body is read even on an error status so the error can quote it.
    auto response = client.fetch(request, http::ReadBody::always);
    if (!response) {
        // The first message covers a request that got no answer; the second covers an answer that
        // arrived but could not be read.
        const char* pattern = response.kind() == http::FailureKind::no_response
                                  ? "Unable to exchange Veskor login code using {}: {}"
                                  : "Unable to read Veskor token response using {}: {}";
        return err(text::format(pattern, {label, response.error()}));
    }
    const std::string body = response->text();
    // The sign-in screen shows these errors: whatever credentials the body carries stay masked.
    if (!response->success()) {
        return err(
            text::format("Veskor token endpoint returned HTTP {} using {}: {}",
                         {http::status_text(response->status), label,
                          text::cut_chars(
                              without_credentials_text(body, config.client_secret, sent_code),
                              kTokenErrorChars)}));
    }
    auto value = json::parse(body);
    // The parse error quotes the whole masked body, not cut to a length.
    if (!value) {
        return err(text::format("Unable to parse Veskor token JSON: {}. Body: {}",
                                {value.error(),
                                 without_credentials_text(body, config.client_secret, sent_code)}));
    }
    return value;
}

Result<json::Value> fetch_user_info(const http::Client& client, const std::string& userinfo_url,
                                    const std::string& access_token) {
    // The access token travels only as a bearer header. The body quoted on errors here is not
    // masked.
    http::Request request = http::Request::get(userinfo_url);
    request.header("Accept", "application/json");
    request.bearer_auth(access_token);
    auto response = client.fetch(request, http::ReadBody::always);
    if (!response) {
        const char* prefix = response.kind() == http::FailureKind::no_response
                                 ? "Unable to load Veskor user info: "
                                 : "Unable to read Veskor user info response: ";
        return err(prefix + response.error());
    }
    const std::string body = response->text();
    // Error statuses quote at most 300 characters; parse errors quote the full body.
    if (!response->success()) {
        return err(text::format(
            "Veskor user info endpoint returned HTTP {}: {}",
            {http::status_text(response->status), text::cut_chars(body, kUserInfoErrorChars)}));
    }
    auto value = json::parse(body);
    if (!value) {
        return err(text::format("Unable to parse Veskor user info JSON: {}. Body: {}",
                                {value.error(), body}));
    }
    return value;
}

std::optional<std::string> expires_at_text(const TokenResponse& token,
                                           std::chrono::system_clock::time_point now) {
    if (token.expires_at)
        return token.expires_at;
    if (!token.expires_in)
        return std::nullopt;
    // Whole seconds are taken with floor, so 1700000000.7 s becomes 1700000000; with expires_in
    // 3600 the result is "unix:1700003600".
    const std::int64_t now_s =
        std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // A lifetime past the end of time means the current instant, not an overflow.
    std::int64_t at = now_s;
    // The sum is formed in 128 bits because expires_in may be as large as the unsigned 64-bit
    // maximum.
    const __int128 end = static_cast<__int128>(now_s) + *token.expires_in;
    if (end <= kMax)
        at = static_cast<std::int64_t>(end);
    // An instant before the epoch is written as "unix:0".
    return "unix:" + std::to_string(at < 0 ? 0 : at);
}

Result<AuthSession> oauth_login(const OAuthLoginRequest& config, const SignInLimits& limits) {
    // The listener is bound before the browser opens, so the callback cannot arrive before
    // anything is listening on the port.
    auto target = callback_listener_from_redirect_uri(config.redirect_uri);
    if (!target)
        return target.take_error();
    auto listener = CallbackListener::bind(*target);
    if (!listener)
        return listener.take_error();

    // The state is always drawn, even when PKCE is off; the verifier is drawn only when use_pkce
    // is set.
    auto state = secure_alphabet_text(kStateLength);
    if (!state)
        return state.take_error();
    std::optional<std::string> verifier, challenge;
    if (config.use_pkce) {
        auto drawn = secure_alphabet_text(kVerifierLength);
        if (!drawn)
            return drawn.take_error();
        verifier = std::move(drawn).value();
        challenge = pkce_challenge(*verifier);
    }

    // The challenge is null without PKCE, so the query then omits both code_challenge pairs.
    auto authorize =
        add_query(config.authorize_url, authorization_query(config, *state, challenge));
    if (!authorize)
        return authorize.take_error();
    if (auto opened = desktop::open_with_default_handler(*authorize); !opened)
        return err("Unable to open Veskor login in browser: " + opened.error());

    // Only one connection is accepted; a wrong or late callback ends the sign-in with an error
    // rather than waiting again.
    auto connection = listener->accept_one(limits.browser_wait);
    if (!connection)
        return connection.take_error();
    auto request = read_http_request(*connection, limits.read_timeout);
    if (!request)
        return request.take_error();
    // The state is compared before the code is looked at, let alone used.
    auto code = parse_callback(*request, *state, target->expected_path);
    // The browser's page is a courtesy: the outcome is the callback's, whether it arrived or not.
    (void)write_callback_response(*connection, code.ok());
    if (!code)
        return code.take_error();

    // The HTTP client is created only after a valid code arrives. One client serves both the token
    // and the user-information requests, each bounded by 12 seconds.
    auto client = http::Client::create(kOAuthHttpTimeout);
    if (!client)
        return err("Unable to create OAuth HTTP client: " + client.error());
    auto token_answer =
        exchange_authorization_code(*client, config, token_form(config, *code, verifier));
    if (!token_answer)
        return token_answer.take_error();
    auto token = extract_token_response(*token_answer);
    if (!token) {
        // Read again with the client secret hidden, so that an answer echoing it back is quoted
        // without it (the message is the same otherwise).
        return extract_token_response(
                   without_secret(std::move(token_answer).value(), config.client_secret, *code))
            .take_error();
    }

    auto info_answer = fetch_user_info(*client, config.userinfo_url, token->access_token);
    if (!info_answer)
        return info_answer.take_error();
    auto info = extract_user_info(std::move(info_answer).value());
    if (!info)
        return info.take_error();

    AuthSession session;
    // The expiry is computed from the time the session is assembled, which comes after the
    // user-information round trip.
    session.expires_at = expires_at_text(*token, std::chrono::system_clock::now());
    session.user = user_profile_from_info(std::move(info).value());
    // The token's fields are moved out only after expires_at_text has read the token.
    session.access_token = std::move(token->access_token);
    session.refresh_token = std::move(token->refresh_token);
    return session;
}

}  // namespace pvl::account
