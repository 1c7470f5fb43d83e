// The sign-in flow: its pieces (query building, random texts, PKCE, expiry) and whole sign-ins
// against the local stand-in service, with a test opener and a browser played by the test.
#include "account/oauth_login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "account/sign_in_harness.h"
#include "config/build_settings.h"
#include "support/crypto.h"
#include "support/http.h"
#include "support/http_standin.h"
#include "support/json.h"
#include "support/text.h"
#include "support/url.h"

namespace pvl::account {
namespace {

using namespace std::chrono_literals;
using pvl::testing::ScopedEnv;
using pvl::testing::Standin;
using testing::FakeOpener;
using testing::free_port;

// ---------------------------------------------------------------------------------------------
// Pieces

TEST(AddQuery, AppendsFormEncodedPairs) {
    const QueryPairs sign_in = {{"scope", "openid profile discord"},
                                {"redirect_uri", "http://127.0.0.1:38987/oauth/callback"}};
    const std::string encoded =
        "scope=openid+profile+discord&redirect_uri=http%3A%2F%2F127.0.0.1%3A38987%2Foauth%"
        "2Fcallback";
    struct Case {
        const char* base;
        QueryPairs pairs;
        std::string expected;
    };
    const Case cases[] = {
        {"https://www.veskor.example/oauth/authorize/", sign_in,
         "https://www.veskor.example/oauth/authorize/?" + encoded},
        {"https://www.veskor.example/oauth/authorize/?prompt=login", sign_in,
         "https://www.veskor.example/oauth/authorize/?prompt=login&" + encoded},
        {"https://www.veskor.example/oauth/authorize/#top", sign_in,
         "https://www.veskor.example/oauth/authorize/?" + encoded + "#top"},
        {"https://www.veskor.example/a?", {{"k", "v"}}, "https://www.veskor.example/a?k=v"},
        {"HTTPS://WWW.Veskor.Example:443/a", {{"k", "v"}}, "https://www.veskor.example/a?k=v"},
        {"https://x.example/",
         {{"a*-._~", "\xC3\xA9&=+/ %"}},
         "https://x.example/?a*-._%7E=%C3%A9%26%3D%2B%2F+%25"},
        {"https://x.example/", {{"", ""}, {"k", ""}}, "https://x.example/?=&k="},
    };
    for (const auto& c : cases) {
        auto r = add_query(c.base, c.pairs);
        ASSERT_TRUE(r.ok()) << c.base << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.base;
    }
    auto bad = add_query("/oauth/authorize/", sign_in);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Invalid OAuth URL: relative URL without a base");
}

TEST(RandomText, TopSixBitsPickAndTheLastTwoAreDrawnAgain) {
    const std::uint32_t values[] = {
        0u << 26,               // A
        61u << 26 | 0x3FFFFFF,  // 9 (the low bits play no part)
        62u << 26,              // drawn again
        63u << 26 | 1,          // drawn again
        25u << 26,              // Z
        26u << 26 | 5,          // a
    };
    std::size_t i = 0;
    const std::string text = draw_alphabet_text(4, [&] { return values[i++]; });
    EXPECT_EQ(text, "A9Za");
    EXPECT_EQ(i, 6u);

    auto a = secure_alphabet_text(kStateLength);
    auto b = secure_alphabet_text(kVerifierLength);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 48u);
    EXPECT_EQ(b->size(), 96u);
    for (char c : *a + *b)
        EXPECT_NE(kStateAlphabet.find(c), std::string_view::npos) << c;
    EXPECT_NE(*a, b->substr(0, 48));
}

TEST(Pkce, S256ChallengeOfTheVerifier) {
    // The worked example of RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(pkce_challenge(std::string(96, 'A')).size(), 43u);
}

TEST(ExpiresAt, TextUnixSecondsOrNothing) {
    const auto now = std::chrono::system_clock::time_point(1'700'000'000'750ms);
    struct Case {
        TokenResponse token;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{"a", {}, 3600, "2030-01-01T00:00:00Z"}, "2030-01-01T00:00:00Z"},
        {{"a", {}, {}, ""}, ""},
        {{"a", {}, 3600, {}}, "unix:1700003600"},
        {{"a", {}, 0, {}}, "unix:1700000000"},
        {{"a", {}, 18446744073709551615ull, {}}, "unix:1700000000"},
        {{"a", {}, 9223372036854775807ull - 1'700'000'000, {}}, "unix:9223372036854775807"},
        {{"a", {}, 9223372036854775807ull - 1'699'999'999, {}}, "unix:1700000000"},
        {{"a", "r", {}, {}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expires_at_text(c.token, now), c.expected);
    // A clock before 1970 still counts the lifetime; an instant before 1970 reads 0.
    EXPECT_EQ(expires_at_text({"a", {}, 5, {}}, std::chrono::system_clock::time_point(-10s)),
              "unix:0");
    EXPECT_EQ(expires_at_text({"a", {}, 20'000, {}},
                              std::chrono::system_clock::time_point(-10'000s)),
              "unix:10000");
}

// ---------------------------------------------------------------------------------------------
// Whole sign-ins against the stand-in

Standin& standin() {
    static std::unique_ptr<Standin> s = std::make_unique<Standin>(
        std::vector<std::string>{"--web-host", build::kWebHost, "--api-host", build::kApiHost});
    return *s;
}

const std::string kSecret =
    "pvl_sec_" + std::string("0123456789abcdefghijklmnopqrstuvwxyz-_ABCDEFGHIJ");

// What the browser saw at the end of the redirect chain.
struct BrowserVisit {
    std::string url;
    int status = 0;
    std::string body;
    std::string error;
};

using BrowserPlay = std::function<void(const std::string& url, BrowserVisit& visit)>;

void send_to_listener(const std::string& redirect_uri, const std::string& request);

// Follows the authorization URL as a browser would, through the stand-in to the listener.
void follow(const std::string& url, BrowserVisit& visit) {
    auto client = http::Client::create(10s);
    auto r = client->fetch(http::Request::get(url));
    if (!r) {
        visit.error = r.error();
        // Ends the waiting sign-in at once instead of after its full wait.
        auto authorize = url::Url::parse(url);
        for (const auto& [k, v] : url::form_urlencoded::parse(authorize->query().value_or(""))) {
            if (k == "redirect_uri")
                send_to_listener(v, "GET /the-test-browser-failed HTTP/1.1\r\n\r\n");
        }
        return;
    }
    visit.status = r->status;
    visit.body = r->body;
}

// A plain connection to a loopback port; -1 when nothing listens there.
int connect_loopback(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void send_to_listener(const std::string& redirect_uri, const std::string& request) {
    auto target = callback_listener_from_redirect_uri(redirect_uri);
    int fd = target ? connect_loopback(target->port) : -1;
    if (fd >= 0) {
        (void)!write(fd, request.data(), request.size());
        close(fd);
    }
}

// Sends `request` straight to the listener, as a browser tab would that asks for something else.
BrowserPlay send_raw(std::uint16_t port, std::string request) {
    return [port, request](const std::string&, BrowserVisit& visit) {
        int fd = connect_loopback(port);
        if (fd < 0) {
            visit.error = "connect failed";
            return;
        }
        (void)!write(fd, request.data(), request.size());
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            visit.body.append(buf, static_cast<std::size_t>(n));
        close(fd);
        auto end = visit.body.find("\r\n\r\n");
        visit.status = visit.body.rfind("HTTP/1.1 200 OK", 0) == 0 ? 200 : 0;
        visit.body = end == std::string::npos ? "" : visit.body.substr(end + 4);
    };
}

struct SignInRun {
    Result<AuthSession> session = err("not run");
    BrowserVisit visit;
    std::vector<std::string> opened;
    std::int64_t before = 0, after = 0;  // Unix seconds around the sign-in
};

class SignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        standin().reset();
        env.clear_network();
        env.set("HTTPS_PROXY", standin().proxy_url());
        env.set("SSL_CERT_FILE", standin().ca_file());
        // The test's browser, like a real one, goes to the loopback listener directly.
        env.set("NO_PROXY", "127.0.0.1");
        opener = std::make_unique<FakeOpener>(env);
        port = free_port();
        const std::string web = "https://" + std::string(build::kWebHost);
        config.client_id = "play_veskor_launcher_example";
        config.client_secret = kSecret;
        config.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback";
        config.scope = "openid profile discord";
        config.token_auth_method = TokenAuthMethod::clientSecretPost;
        config.authorize_url = web + "/oauth/authorize/";
        config.token_url = web + "/oauth/token/";
        config.userinfo_url = web + "/api/account/userinfo/";
    }

    static std::int64_t unix_now() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    SignInRun sign_in(const BrowserPlay& play = follow, SignInLimits limits = {5s, 5s}) {
        SignInRun run;
        std::atomic<bool> returned = false;
        std::thread browser([&] {
            while (!returned && opener->urls().empty())
                std::this_thread::sleep_for(5ms);
            auto urls = opener->urls();
            if (urls.empty())
                return;
            run.visit.url = urls.front();
            play(run.visit.url, run.visit);
        });
        run.before = unix_now();
        run.session = oauth_login(config, limits);
        run.after = unix_now();
        returned = true;
        browser.join();
        run.opened = opener->urls();
        return run;
    }

    // The stand-in's log entries for one path, oldest first.
    static std::vector<json::Value> requests_to(std::string_view path) {
        std::vector<json::Value> out;
        const json::Value log = standin().log();
        for (const auto& e : log.as_array()) {
            const json::Value* t = e.find("target");
            if (t && t->is_string() && t->as_string().rfind(path, 0) == 0)
                out.push_back(e);
        }
        return out;
    }

    static std::optional<std::string> header(const json::Value& entry, std::string_view name) {
        for (const auto& h : entry.find("headers")->as_array()) {
            if (text::iequals_ascii(h.as_array()[0].as_string(), name))
                return h.as_array()[1].as_string();
        }
        return std::nullopt;
    }

    static url::form_urlencoded::Pairs form_of(const json::Value& entry) {
        return url::form_urlencoded::parse(entry.find("body")->as_string());
    }

    static std::optional<std::string> field(const url::form_urlencoded::Pairs& pairs,
                                            std::string_view key) {
        for (const auto& [k, v] : pairs) {
            if (k == key)
                return v;
        }
        return std::nullopt;
    }

    ScopedEnv env;
    std::unique_ptr<FakeOpener> opener;
    std::uint16_t port = 0;
    OAuthLoginRequest config;
};

TEST_F(SignIn, ClientSecretPostAsThePageSendsIt) {
    SignInRun run = sign_in();
    ASSERT_TRUE(run.session.ok()) << run.session.error();

    // The opener got exactly the authorization URL, with the five pairs in order.
    ASSERT_EQ(run.opened.size(), 1u);
    auto authorize = url::Url::parse(run.opened[0]);
    ASSERT_TRUE(authorize.ok());
    EXPECT_EQ(authorize->path(), "/oauth/authorize/");
    const auto pairs = url::form_urlencoded::parse(authorize->query().value_or(""));
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"response_type", "code"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"client_id", config.client_id}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"redirect_uri", config.redirect_uri}));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"scope", config.scope}));
    EXPECT_EQ(pairs[4].first, "state");
    EXPECT_EQ(pairs[4].second.size(), 48u);
    EXPECT_NE(run.opened[0].find("&scope=openid+profile+discord&"), std::string::npos);
    EXPECT_NE(run.opened[0].find("redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) +
                                 "%2Foauth%2Fcallback"),
              std::string::npos);

    EXPECT_EQ(run.visit.status, 200) << run.visit.error;
    EXPECT_EQ(run.visit.body, kCallbackSuccessPage);

    // The token request: the form with the client's fields, no verifier, no Basic header.
    auto token = requests_to("/oauth/token/");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].find("method")->as_string(), "POST");
    EXPECT_EQ(header(token[0], "Accept"), "application/json");
    EXPECT_EQ(header(token[0], "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(header(token[0], "Authorization"), std::nullopt);
    const auto form = form_of(token[0]);
    EXPECT_EQ(field(form, "grant_type"), "authorization_code");
    EXPECT_EQ(field(form, "code"), "standin-code");
    EXPECT_EQ(field(form, "redirect_uri"), config.redirect_uri);
    EXPECT_EQ(field(form, "client_id"), config.client_id);
    EXPECT_EQ(field(form, "client_secret"), kSecret);
    EXPECT_EQ(field(form, "code_verifier"), std::nullopt);
    EXPECT_EQ(form.size(), 5u);

    auto info = requests_to("/api/account/userinfo/");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].find("method")->as_string(), "GET");
    EXPECT_EQ(header(info[0], "Authorization"), "Bearer standin-access-token");
    EXPECT_EQ(header(info[0], "Accept"), "application/json");

    // The session as the page receives it; the expiry is an hour after the user information.
    const std::string expires = run.session->expires_at.value_or("");
    ASSERT_EQ(expires.rfind("unix:", 0), 0u) << expires;
    const std::int64_t at = std::stoll(expires.substr(5));
    EXPECT_GE(at, run.before + 3600);
    EXPECT_LE(at, run.after + 3600);
    EXPECT_EQ(json::write_compact(*run.session),
              "{\"accessToken\":\"standin-access-token\",\"refreshToken\":\"standin-refresh-"
              "token\",\"expiresAt\":\"" +
                  expires +
                  "\",\"user\":{\"id\":\"4242\",\"displayName\":\"Stand-in Player\",\"username\":"
                  "\"standin\",\"email\":\"standin@" +
                  std::string(build::kWebHost) +
                  "\",\"avatarUrl\":null,\"minecraftName\":\"StandinPlayer\",\"minecraftUuid\":"
                  "\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\"}}");
}

TEST_F(SignIn, EachClientAuthenticationMethodWithPkce) {
    struct Case {
        TokenAuthMethod method;
        bool basic_header;
        bool form_id;
        bool form_secret;
    };
    const Case cases[] = {
        {TokenAuthMethod::clientSecretBasic, true, false, false},
        {TokenAuthMethod::clientSecretPost, false, true, true},
        {TokenAuthMethod::none, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(method_label(c.method)));
        standin().reset();
        opener = std::make_unique<FakeOpener>(env);
        config.token_auth_method = c.method;
        config.use_pkce = true;
        SignInRun run = sign_in();
        ASSERT_TRUE(run.session.ok()) << run.session.error();

        auto authorize = url::Url::parse(run.opened.at(0));
        const auto pairs = url::form_urlencoded::parse(authorize->query().value_or(""));
        ASSERT_EQ(pairs.size(), 7u);
        EXPECT_EQ(pairs[5].first, "code_challenge");
        EXPECT_EQ(pairs[6], (std::pair<std::string, std::string>{"code_challenge_method", "S256"}));

        auto token = requests_to("/oauth/token/");
        ASSERT_EQ(token.size(), 1u);
        const auto form = form_of(token[0]);
        const std::string verifier = field(form, "code_verifier").value_or("");
        EXPECT_EQ(verifier.size(), 96u);
        EXPECT_EQ(pkce_challenge(verifier), pairs[5].second);
        EXPECT_EQ(header(token[0], "Authorization").has_value(), c.basic_header);
        if (c.basic_header) {
            EXPECT_EQ(header(token[0], "Authorization"),
                      "Basic " + crypto::base64_encode(config.client_id + ":" + kSecret));
        }
        EXPECT_EQ(field(form, "client_id").has_value(), c.form_id);
        EXPECT_EQ(field(form, "client_secret").has_value(), c.form_secret);
        if (!c.basic_header && !c.form_secret) {
            // A public client's secret goes nowhere.
            EXPECT_EQ(json::write_compact(standin().log()).find(kSecret), std::string::npos);
        }
    }
}

TEST_F(SignIn, FailuresAfterTheBrowserStep) {
    std::string letters;  // 600 two-byte characters
    for (int i = 0; i < 600; ++i)
        letters += "\xC3\xA9";
    std::string long_body = "{\"detail\": \"" + letters + "\"}";
    std::string long_body_json;
    {
        json::Writer w;
        w.string(long_body);
        long_body_json = w.take();
    }
    const std::string post = "client_secret_post";
    enum class Page { success, failure };
    struct Case {
        std::string controls;
        std::function<void(OAuthLoginRequest&)> change;
        std::string message;  // exact, or a prefix when it ends with "…"
        Page page;
        bool token_requested;
    };
    const auto none = [](OAuthLoginRequest&) {};
    const Case cases[] = {
        {"[]", [](OAuthLoginRequest& c) { c.client_secret = ""; },
         "OAuth client secret is empty for client_secret_post.", Page::success, false},
        {"[]",
         [](OAuthLoginRequest& c) {
             c.client_secret = "";
             c.token_auth_method = TokenAuthMethod::clientSecretBasic;
         },
         "OAuth client secret is empty for client_secret_basic.", Page::success, false},
        {"[]", [](OAuthLoginRequest& c) { c.client_secret = "   "; }, "", Page::success,
         true},  // only emptiness is checked
        {R"({"route":"authorize","state":"wrong"})", none,
         "OAuth callback state did not match. Login was cancelled for safety.", Page::failure,
         false},
        {R"({"route":"authorize","error":"access_denied"})", none,
         "Veskor login returned an error: access_denied", Page::failure, false},
        {R"({"route":"token","status":400,"content_type":"application/json",)"
         R"("body":"{\"error\":\"invalid_grant\"}"})",
         none,
         "Veskor token endpoint returned HTTP 400 Bad Request using client_secret_post: "
         "{\"error\":\"invalid_grant\"}",
         Page::success, true},
        {R"({"route":"token","status":400,"body":)" + long_body_json + "}", none,
         "Veskor token endpoint returned HTTP 400 Bad Request using client_secret_post: " +
             text::cut_chars(long_body, 500),
         Page::success, true},
        {R"({"route":"token","body":""})", none,
         "Unable to parse Veskor token JSON: EOF while parsing a value at line 1 column 0. Body: ",
         Page::success, true},
        // The sign-in screen never shows a credential the answer carries.
        {R"({"route":"token","body":"access_token=at-secret&token_type=bearer"})", none,
         "Unable to parse Veskor token JSON: expected value at line 1 column 1. Body: "
         "access_token=<hidden>&token_type=bearer",
         Page::success, true},
        {R"({"route":"token","status":400,"body":"{\"error\":\"x\",\"refresh_token\":\"rt-secret\"}"})",
         none,
         "Veskor token endpoint returned HTTP 400 Bad Request using client_secret_post: "
         "{\"error\":\"x\",\"refresh_token\":\"<hidden>\"}",
         Page::success, true},
        // Nor the client secret echoed back, nor credentials nested or in camel case.
        {R"({"route":"token","status":401,"body":"{\"error\":\"bad client secret )" + std::string(kSecret) +
             R"(\",\"result\":{\"accessToken\":\"at\"}}"})",
         none,
         "Veskor token endpoint returned HTTP 401 Unauthorized using client_secret_post: "
         "{\"error\":\"bad client secret <hidden>\",\"result\":{\"accessToken\":\"<hidden>\"}}",
         Page::success, true},
        {R"({"route":"token","json":{"access_token":1,"echo":")" + std::string(kSecret) + R"("}})", none,
         "Unable to parse Veskor token response: invalid type: integer `1`, expected a string. "
         "Body: {\"access_token\":1,\"echo\":\"<hidden>\"}",
         Page::success, true},
        // An error's code stays readable; the authorization code sent does not.
        {R"({"route":"token","status":400,"body":"{\"error\":{\"code\":\"invalid_client\"},\"echo\":\"standin-code\"}"})",
         none,
         "Veskor token endpoint returned HTTP 400 Bad Request using client_secret_post: "
         "{\"error\":{\"code\":\"invalid_client\"},\"echo\":\"<hidden>\"}",
         Page::success, true},
        {R"({"route":"token","json":{"access_token":2,"code":"standin-code","error":{"code":"E1"}}})",
         none,
         "Unable to parse Veskor token response: invalid type: integer `2`, expected a string. "
         "Body: {\"access_token\":2,\"code\":\"<hidden>\",\"error\":{\"code\":\"E1\"}}",
         Page::success, true},
        {R"({"route":"token","json":{"token":"at-secret"}})", none,
         "Unable to parse Veskor token response: invalid type: string \"<hidden>\", expected "
         "struct TokenResponse. Body: \"<hidden>\"",
         Page::success, true},
        {R"({"route":"token","json":{"access_token":5}})", none,
         "Unable to parse Veskor token response: invalid type: integer `5`, expected a string. "
         "Body: {\"access_token\":5}",
         Page::success, true},
        {R"({"route":"token","reset":"before_head"})", none,
         "Unable to exchange Veskor login code using client_secret_post: …", Page::success, true},
        {R"({"route":"token","reset":"in_body","body":"{\"access_token\":\"abcdefgh\"}"})", none,
         "Unable to read Veskor token response using client_secret_post: …", Page::success, true},
        {R"({"route":"userinfo","status":401,"body":)" + long_body_json + "}", none,
         "Veskor user info endpoint returned HTTP 401 Unauthorized: " +
             text::cut_chars(long_body, 300),
         Page::success, true},
        {R"({"route":"userinfo","body":"<html>"})", none,
         "Unable to parse Veskor user info JSON: …", Page::success, true},
        {R"({"route":"userinfo","json":{"user":"someone","sub":"x"}})", none,
         "Unable to parse Veskor user info response: invalid type: string \"someone\", expected "
         "struct FlexibleUserInfo. Body: \"someone\"",
         Page::success, true},
        {R"({"route":"userinfo","reset":"before_head"})", none,
         "Unable to load Veskor user info: …", Page::success, true},
        {R"({"route":"userinfo","reset":"in_body","body":"{\"sub\":\"abcdefgh\"}"})", none,
         "Unable to read Veskor user info response: …", Page::success, true},
    };
    const OAuthLoginRequest base = config;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.controls + " -> " + c.message);
        standin().reset();
        standin().control(c.controls);
        opener = std::make_unique<FakeOpener>(env);
        config = base;
        c.change(config);
        SignInRun run = sign_in();
        if (c.message.empty()) {
            EXPECT_TRUE(run.session.ok()) << run.session.error();
        } else if (c.message.ends_with("…")) {
            ASSERT_FALSE(run.session.ok());
            const std::string prefix = c.message.substr(0, c.message.size() - 3);
            EXPECT_EQ(run.session.error().rfind(prefix, 0), 0u) << run.session.error();
        } else {
            ASSERT_FALSE(run.session.ok());
            EXPECT_EQ(run.session.error(), c.message);
        }
        EXPECT_EQ(run.visit.body,
                  c.page == Page::success ? kCallbackSuccessPage : kCallbackFailurePage);
        EXPECT_EQ(requests_to("/oauth/token/").size(), c.token_requested ? 1u : 0u);
    }
}

TEST_F(SignIn, TokenAnswerShapesTheSession) {
    struct Case {
        const char* token_json;
        const char* refresh;  // JSON text of the member
        const char* expires;
    };
    const Case cases[] = {
        {R"({"access_token":"t"})", "null", "null"},
        {R"({"data":{"access_token":"t","expires_at":"2030-01-01T00:00:00Z","expires_in":5}})",
         "null", "\"2030-01-01T00:00:00Z\""},
        {R"({"access_token":"t","refresh_token":"","expires_at":""})", "\"\"", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token_json);
        standin().reset();
        standin().control(std::string(R"([{"route":"token","json":)") + c.token_json +
                          R"(}, {"route":"userinfo","json":{}}])");
        opener = std::make_unique<FakeOpener>(env);
        SignInRun run = sign_in();
        ASSERT_TRUE(run.session.ok()) << run.session.error();
        EXPECT_EQ(json::write_compact(*run.session),
                  std::string("{\"accessToken\":\"t\",\"refreshToken\":") + c.refresh +
                      ",\"expiresAt\":" + c.expires +
                      ",\"user\":{\"id\":\"veskor-user\",\"displayName\":\"Veskor Hero\","
                      "\"username\":null,\"email\":null,\"avatarUrl\":null,\"minecraftName\":null,"
                      "\"minecraftUuid\":null}}");
        EXPECT_EQ(header(requests_to("/api/account/userinfo/").at(0), "Authorization"), "Bearer t");
    }
}

TEST_F(SignIn, StopsBeforeTheBrowserIsOpened) {
    auto occupied = CallbackListener::bind(CallbackTarget{"127.0.0.1", 0, "/"});
    ASSERT_TRUE(occupied.ok());
    const std::string busy = std::to_string(occupied->port());
    struct Case {
        std::function<void(OAuthLoginRequest&)> change;
        std::string message;
    };
    const Case cases[] = {
        {[](OAuthLoginRequest& c) { c.redirect_uri = "https://127.0.0.1:38987/oauth/callback"; },
         "OAuth redirect URI must use http for the local callback."},
        {[&](OAuthLoginRequest& c) { c.redirect_uri = "http://127.0.0.1:" + busy + "/cb"; },
         "Unable to start local OAuth callback listener on 127.0.0.1:" + busy +
             ": Address already in use"},
        {[](OAuthLoginRequest& c) { c.authorize_url = "veskor/oauth/authorize/"; },
         "Invalid OAuth URL: relative URL without a base"},
    };
    const OAuthLoginRequest base = config;
    for (const auto& c : cases) {
        config = base;
        c.change(config);
        SignInRun run = sign_in([](const std::string&, BrowserVisit&) {}, {200ms, 1s});
        ASSERT_FALSE(run.session.ok());
        EXPECT_EQ(run.session.error(), c.message);
        EXPECT_TRUE(run.opened.empty());
    }
    // The listener bound for the refused authorization URL is gone again.
    EXPECT_TRUE(CallbackListener::bind(CallbackTarget{"127.0.0.1", port, "/"}).ok());
    EXPECT_TRUE(requests_to("/").empty());
}

TEST_F(SignIn, OpenerFailureBrowserThatNeverComesAndAStrayFirstRequest) {
    env.set("PVL_TEST_OPENER_STATUS", "3");
    SignInRun refused = sign_in([](const std::string&, BrowserVisit&) {});
    ASSERT_FALSE(refused.session.ok());
    EXPECT_EQ(refused.session.error(),
              "Unable to open Veskor login in browser: xdg-open exited with status 3");
    EXPECT_EQ(refused.opened.size(), 1u);
    env.set("PVL_TEST_OPENER_STATUS", "0");

    opener = std::make_unique<FakeOpener>(env);
    SignInRun abandoned = sign_in([](const std::string&, BrowserVisit&) {}, {300ms, 1s});
    ASSERT_FALSE(abandoned.session.ok());
    EXPECT_EQ(abandoned.session.error(),
              "The Veskor login was not completed in the browser within 300 ms. Please try again.");
    EXPECT_TRUE(CallbackListener::bind(CallbackTarget{"127.0.0.1", port, "/"}).ok());

    // A tab asking for the icon first decides the outcome; the real redirect is never looked at.
    opener = std::make_unique<FakeOpener>(env);
    SignInRun stray =
        sign_in(send_raw(port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_FALSE(stray.session.ok());
    EXPECT_EQ(
        stray.session.error(),
        "OAuth callback path did not match. Expected /oauth/callback, received /favicon.ico.");
    EXPECT_EQ(stray.visit.body, kCallbackFailurePage);
    EXPECT_TRUE(requests_to("/oauth/token/").empty());

    // A peer that connects and sends nothing within the read time-out gets no page.
    opener = std::make_unique<FakeOpener>(env);
    int held = -1;
    SignInRun silent = sign_in(
        [&](const std::string&, BrowserVisit&) { held = connect_loopback(port); }, {5s, 300ms});
    ASSERT_FALSE(silent.session.ok());
    EXPECT_EQ(silent.session.error().rfind("Unable to read OAuth callback: timed out", 0), 0u)
        << silent.session.error();
    char c;
    EXPECT_EQ(read(held, &c, 1), 0);  // closed without an answer
    close(held);
}

TEST_F(SignIn, ASecondSignInWhileTheFirstWaitsFailsAtBinding) {
    std::thread first_run([&] {
        auto r = oauth_login(config, {1500ms, 1s});
        EXPECT_FALSE(r.ok());
    });
    opener->wait_for_url(5s);  // the first holds the listener by now
    auto second = oauth_login(config, {200ms, 1s});
    first_run.join();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Unable to start local OAuth callback listener on 127.0.0.1:" +
                                  std::to_string(port) + ": Address already in use");
    EXPECT_EQ(opener->urls().size(), 1u);
}

TEST_F(SignIn, CommandArgumentsAreCheckedBeforeAnything) {
    struct Case {
        std::string args;
        std::string message;
    };
    const Case cases[] = {
        {"{}",
         "invalid args `config` for command `oauth_login`: command oauth_login missing required "
         "key config"},
        {R"({"config": null})",
         "invalid args `config` for command `oauth_login`: invalid type: null, expected struct "
         "OAuthLoginRequest"},
        {R"({"config": {"clientSecret": "s", "redirectUri": "http://127.0.0.1:1/"}})",
         "invalid args `config` for command `oauth_login`: missing field `clientId`"},
    };
    for (const auto& c : cases) {
        auto answer = testing::call_command("oauth_login", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.message);
    }
    EXPECT_TRUE(opener->urls().empty());

    // A good argument runs the whole sign-in and answers the session as compact JSON.
    json::Value good = json::Object{{"config", json::Object{{"clientId", config.client_id},
                                                            {"clientSecret", config.client_secret},
                                                            {"redirectUri", config.redirect_uri},
                                                            {"scope", config.scope},
                                                            {"tokenAuthMethod", "clientSecretPost"},
                                                            {"authorizeUrl", config.authorize_url},
                                                            {"tokenUrl", config.token_url},
                                                            {"userinfoUrl", config.userinfo_url},
                                                            {"logoutUrl", "https://x.example/"}}}};
    std::thread browser([&] {
        BrowserVisit v;
        follow(opener->wait_for_url(), v);
    });
    auto answer = testing::call_command("oauth_login", json::write_compact(good));
    browser.join();
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text.rfind("{\"accessToken\":\"standin-access-token\",\"refreshToken\":", 0),
              0u)
        << answer.text;
}

}  // namespace
}  // namespace pvl::account
