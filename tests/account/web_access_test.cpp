// fetch_text and api_request_json as the page calls them, against the local stand-in service:
// the allow-lists (a refusal sends nothing), methods, headers, bodies and every status path.
#include "account/web_access.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account/sign_in_harness.h"
#include "config/build_settings.h"
#include "support/crypto.h"
#include "support/fixtures.h"
#include "support/http_standin.h"
#include "support/json.h"
#include "support/text.h"

namespace pvl::account {
namespace {

using pvl::testing::ScopedEnv;
using pvl::testing::Standin;
using testing::call_command;

// Both hosts come from the build settings, so every allow-list expectation below follows whatever
// hosts the build names.
const std::string kWeb = build::kWebHost;
const std::string kApi = build::kApiHost;

// One Standin serves the whole test binary, created on first call and never torn down; each feed
// division is mapped to a fixture file so feed routes answer known bytes, and SetUp resets it
// between tests.
Standin& standin() {
    static std::unique_ptr<Standin> s = std::make_unique<Standin>(std::vector<std::string>{
        "--web-host", kWeb, "--api-host", kApi,                                   //
        "--feed", std::string(build::kFeedDivisionPlayVeskor) + "=guardian.rss",  //
        "--feed", std::string(build::kFeedDivisionVeskorOnline) + "=heise.atom",  //
        "--feed", std::string(build::kFeedDivisionQuenrik) + "=narro.rss"});
    return *s;
}

std::string fixture(const std::string& name) {
    return pvl::testing::read_fixture("rss", name);
}

// fetch_text answers with a JSON string, so expected text is encoded by the same writer to compare
// byte for byte.
std::string json_string(std::string_view s) {
    json::Writer w;
    w.string(s);
    return w.take();
}

class WebAccess : public ::testing::Test {
  protected:
    // Each test starts with an empty request log and no controls, a cleared network environment,
    // HTTPS routed through the Standin's proxy with its CA trusted, and loopback excluded from
    // proxying so local URLs reach the service's own ports directly.
    void SetUp() override {
        standin().reset();
        env.clear_network();
        env.set("HTTPS_PROXY", standin().proxy_url());
        env.set("SSL_CERT_FILE", standin().ca_file());
        env.set("NO_PROXY", "127.0.0.1,localhost");
    }

    // A count of zero after a refusal proves that nothing was sent.
    static std::size_t traffic() { return standin().log().size(); }

    static testing::Answer fetch(const std::string& url) {
        return call_command("fetch_text", json::write_compact(json::Object{{"url", url}}));
    }

    // The body member is always present in the arguments, written as null when no body is given.
    static testing::Answer api(const std::string& url, const std::string& method,
                               json::Object headers = {},
                               std::optional<std::string> body = std::nullopt) {
        json::Object args{{"url", url}, {"method", method}, {"headers", std::move(headers)}};
        args["body"] = body ? json::Value(*body) : json::Value(nullptr);
        return call_command("api_request_json", json::write_compact(args));
    }

    // The one request the stand-in saw.
    static json::Value only_request() {
        json::Value log = standin().log();
        EXPECT_EQ(log.size(), 1u) << json::write_compact(log);
        // Falls back to an empty value when nothing was logged, so the count failure above is the
        // one reported.
        return log.size() ? log.as_array()[0] : json::Value();
    }

    // Log entries hold headers as name/value pairs; names are compared case-insensitively in ASCII
    // and every match is kept, so a repeated header would show as two values.
    static std::vector<std::string> header_values(const json::Value& entry, std::string_view name) {
        std::vector<std::string> out;
        for (const auto& h : entry.find("headers")->as_array()) {
            if (text::iequals_ascii(h.as_array()[0].as_string(), name))
                out.push_back(h.as_array()[1].as_string());
        }
        return out;
    }

    // An http URL on the Standin's own port; being loopback, it bypasses the proxy.
    std::string local(std::string_view path) const { return standin().http_url(path); }

    ScopedEnv env;
};

// ---------------------------------------------------------------------------------------------
// fetch_text

TEST_F(WebAccess, FeedUrlsAreThePagesOwn) {
    // feed_urls has a fixed order, one entry per division; the next test relies on the same
    // indices.
    const auto urls = feed_urls();
    EXPECT_EQ(urls[0], "https://" + kWeb + "/rss.php?division=" + build::kFeedDivisionPlayVeskor);
    EXPECT_EQ(urls[1], "https://" + kWeb + "/rss.php?division=" + build::kFeedDivisionVeskorOnline);
    EXPECT_EQ(urls[2], "https://" + kWeb + "/rss.php?division=" + build::kFeedDivisionQuenrik);
}

TEST_F(WebAccess, FetchTextAnswersEachFeedAsText) {
    const std::pair<std::string, const char*> feeds[] = {
        {feed_urls()[0], "guardian.rss"},
        {feed_urls()[1], "heise.atom"},
        {feed_urls()[2], "narro.rss"},
    };
    for (const auto& [url, file] : feeds) {
        auto answer = fetch(url);
        ASSERT_TRUE(answer.ok) << url << ": " << answer.text;
        EXPECT_EQ(answer.text, json_string(text::utf8_lossy(fixture(file)))) << url;
    }
    // All three fetches were plain GET requests without a body.
    auto log = standin().log();
    ASSERT_EQ(log.size(), 3u);
    for (const auto& e : log.as_array()) {
        EXPECT_EQ(e.find("method")->as_string(), "GET");
        EXPECT_EQ(e.find("body")->as_string(), "");
    }
}

TEST_F(WebAccess, FetchTextRefusesAnythingButTheExactFeedUrls) {
    const std::string feed = feed_urls()[0];
    std::string capital_host = feed;
    capital_host[8] = static_cast<char>(std::toupper(static_cast<unsigned char>(feed[8])));
    // The match is an exact string comparison: a trailing slash, http scheme, capitalised host,
    // extra query, leading space, other or missing division, an explicit default port and the
    // empty string are each refused.
    const std::string refused[] = {
        feed + "/",
        "http" + feed.substr(5),
        capital_host,
        feed + "&t=1",
        " " + feed,
        "https://" + kWeb + "/rss.php?division=other",
        "https://" + kWeb + "/rss.php",
        "https://" + kWeb + ":443/rss.php?division=" + build::kFeedDivisionPlayVeskor,
        "",
    };
    for (const auto& url : refused) {
        auto answer = fetch(url);
        EXPECT_FALSE(answer.ok) << url;
        EXPECT_EQ(answer.text, "URL is not allowed by the launcher.") << url;
    }
    EXPECT_EQ(traffic(), 0u);

    // A non-string url fails while the arguments are read, and the message names the key and the
    // command.
    auto not_text = call_command("fetch_text", R"({"url": 5})");
    EXPECT_EQ(not_text.text,
              "invalid args `url` for command `fetch_text`: invalid type: integer `5`, expected a "
              "string");
}

TEST_F(WebAccess, FetchTextStatusAndBodyPaths) {
    const std::string feed = feed_urls()[2];
    struct Case {
        std::string control;
        bool ok;
        std::string text;  // the answer's text, the error, or an error prefix ending in "…"
    };
    // Non-success statuses are answered with their code and reason phrase, and a code without a
    // known reason gets "<unknown status code>". A success body is returned whatever its content
    // type. An ISO-8859-1 charset is decoded, turning byte E9 into C3 A9, and an invalid byte FF
    // becomes U+FFFD (EF BF BD). Chunked bodies and three redirects are followed. A reset before
    // the response head and a reset inside the body give different error prefixes.
    const Case cases[] = {
        // The body would stall past the time-out: only an unread body gives this answer.
        {R"({"route":"rss","status":503,"body":"0123456789","stall_in_body":30})", false,
         "RSS feed returned HTTP 503 Service Unavailable"},
        {R"({"route":"rss","status":404})", false, "RSS feed returned HTTP 404 Not Found"},
        {R"({"route":"rss","status":599})", false,
         "RSS feed returned HTTP 599 <unknown status code>"},
        {R"({"route":"rss","body":""})", true, ""},
        {R"({"route":"rss","body":"{\"not\": \"rss\"}","content_type":"application/json"})", true,
         R"({"not": "rss"})"},
        {R"({"route":"rss","body_b64":")" + crypto::base64_encode("caf\xE9") +
             R"(","content_type":"text/xml; charset=ISO-8859-1"})",
         true, "caf\xC3\xA9"},
        {R"({"route":"rss","body_b64":")" + crypto::base64_encode("a\xFF") + R"("})", true,
         "a\xEF\xBF\xBD"},
        {R"({"route":"rss","chunked":true,"body":"in pieces"})", true, "in pieces"},
        {R"({"route":"rss","redirects":3,"body":"moved"})", true, "moved"},
        {R"({"route":"rss","reset":"before_head"})", false, "Unable to fetch RSS feed: …"},
        {R"({"route":"rss","reset":"in_body","body":"0123456789"})", false,
         "Unable to read RSS response: …"},
    };
    for (const auto& c : cases) {
        // Resetting before each case keeps one control from leaking into the next fetch.
        standin().reset();
        standin().control(c.control);
        auto answer = fetch(feed);
        EXPECT_EQ(answer.ok, c.ok) << c.control << ": " << answer.text;
        if (c.ok) {
            EXPECT_EQ(answer.text, json_string(c.text)) << c.control;
        } else if (c.text.ends_with("…")) {
            // The ellipsis takes three bytes in UTF-8, so size() minus 3 leaves the prefix, and
            // rfind at position 0 returning 0 means the answer starts with it.
            const std::string prefix = c.text.substr(0, c.text.size() - 3);
            EXPECT_EQ(answer.text.rfind(prefix, 0), 0u) << c.control << ": " << answer.text;
        } else {
            EXPECT_EQ(answer.text, c.text) << c.control;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// api_request_json

TEST_F(WebAccess, ApiHostAllowList) {
    std::string upper_api = kApi;
    for (char& ch : upper_api)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::pair<std::string, std::string> refused[] = {
        {"http://" + kWeb + "/api/account/userinfo/", kWeb},
        {"http://" + kApi + "/api/me", kApi},
        {"https://[::1]:8080/api", "[::1]"},
        {"mailto:someone@" + kWeb, ""},
        {"https://evil.example/api", "evil.example"},
        {"https://" + kApi + ".evil.example/api", kApi + ".evil.example"},
        {"https://127.0.0.2/api", "127.0.0.2"},
        {"file:///etc/passwd", ""},
    };
    for (const auto& [url, host] : refused) {
        auto answer = api(url, "GET");
        EXPECT_FALSE(answer.ok) << url;
        EXPECT_EQ(answer.text, "API host is not allowed by the launcher: " + host) << url;
    }
    EXPECT_EQ(traffic(), 0u);

    // The URL is parsed before the method is looked at.
    auto relative = api("/api/me", "");
    EXPECT_EQ(relative.text, "Invalid API URL: relative URL without a base");
    // An empty method, or one containing a space, CR LF or a parenthesis, is not a valid HTTP
    // method token.
    for (const char* method : {"", "GE T", "GET\r\n", "G(T"}) {
        auto bad = api("https://" + kApi + "/api/me", method);
        EXPECT_EQ(bad.text, "Invalid API method: invalid HTTP method") << method;
    }
    EXPECT_EQ(traffic(), 0u);

    // Hosts that pass: the parser's form counts, capitals and IPv4 shorthand included.
    const std::string passing[] = {
        "https://" + upper_api + "/api/me",
        "https://" + kWeb + "/api/x",
        "http://127.1:" + std::to_string(standin().http_port()) + "/api/short",
        "http://localhost:" + std::to_string(standin().http_port()) + "/api/named",
        "https://user:pw@127.0.0.1:" + std::to_string(standin().https_port()) + "/api/s",
    };
    for (const auto& url : passing) {
        auto answer = api(url, "GET");
        // Only the absence of an allow-list refusal is checked; the requests themselves may still
        // fail.
        EXPECT_EQ(answer.text.find("not allowed"), std::string::npos) << url << ": " << answer.text;
    }
    // Each passing URL produced exactly one request, five in all.
    EXPECT_EQ(traffic(), std::size(passing));
}

TEST_F(WebAccess, ApiRequestCarriesMethodHeadersAndBodyAsGiven) {
    // The method goes out in lowercase as given, and the ten-byte body, including the 0x01 byte,
    // is sent untouched; no Content-Type or User-Agent is added.
    auto answer = api(local("/api/echo"), "get",
                      json::Object{{"X-Token", "a b"}, {"Accept", "application/json"}},
                      std::string("raw \x01 body", 10));
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, R"({"method":"get","ok":true,"path":"/api/echo"})");
    json::Value seen = only_request();
    EXPECT_EQ(seen.find("method")->as_string(), "get");
    EXPECT_EQ(seen.find("body")->as_string(), std::string("raw \x01 body", 10));
    EXPECT_EQ(header_values(seen, "X-Token"), std::vector<std::string>{"a b"});
    EXPECT_EQ(header_values(seen, "Accept"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(header_values(seen, "Content-Type").empty());
    EXPECT_TRUE(header_values(seen, "User-Agent").empty());

    standin().reset();
    auto plain = api(local("/api/logout"), "POST");
    ASSERT_TRUE(plain.ok) << plain.text;
    seen = only_request();
    EXPECT_EQ(seen.find("method")->as_string(), "POST");
    EXPECT_EQ(seen.find("body")->as_string(), "");
    EXPECT_EQ(header_values(seen, "Accept"), std::vector<std::string>{"*/*"});
    EXPECT_TRUE(header_values(seen, "Content-Type").empty());

    standin().reset();
    // A method token outside the common set passes unchanged.
    auto custom = api(local("/api/x"), "PROPFIND");
    EXPECT_TRUE(custom.ok) << custom.text;
    EXPECT_EQ(only_request().find("method")->as_string(), "PROPFIND");

    // A header HTTP does not allow stops the request before anything is sent.
    standin().reset();
    auto bad_header = api(local("/api/x"), "GET", json::Object{{"Bad Header", "v"}});
    EXPECT_EQ(bad_header.text.rfind("Unable to send API request: ", 0), 0u) << bad_header.text;
    auto bad_value = api(local("/api/x"), "GET", json::Object{{"X", "a\r\nInjected: 1"}});
    EXPECT_EQ(bad_value.text.rfind("Unable to send API request: ", 0), 0u) << bad_value.text;
    // The ftp URL clears the allow-list because its host is localhost, but it cannot be sent, so
    // it fails with the same send prefix.
    auto other_scheme = api("ftp://localhost:21/api", "GET");
    EXPECT_EQ(other_scheme.text.rfind("Unable to send API request: ", 0), 0u) << other_scheme.text;
    EXPECT_EQ(traffic(), 0u);
}

TEST_F(WebAccess, ApiStatusAndBodyPaths) {
    // 600 letters take 1,200 bytes, which shows below that the 300 limit counts characters rather
    // than bytes.
    std::string letters;  // 600 two-byte characters
    for (int i = 0; i < 600; ++i)
        letters += "\xC3\xA9";
    // Six characters of tag plus 1,994 letters give 2,000, well past the 300-character cut.
    std::string html = "<html>" + std::string(1994, 'x');  // 2,000 characters
    struct Case {
        std::string control;
        bool ok;
        std::string text;  // the answer's JSON, the error, or an error prefix ending in "…"
    };
    // A success is parsed and re-serialised: object keys come out sorted, 2.5e0 becomes 2.5 and
    // 1e3 becomes 1000.0, and any top-level value is accepted whatever the content type. An empty
    // body fails to parse even with status 204, and so does trailing text. On an error status, a
    // string message member of a top-level object is used alone and uncut, as the 418 case shows.
    // Otherwise the raw body is cut to 300 characters, and an empty body leaves the trailing ": ".
    const Case cases[] = {
        {R"({"route":"account","json":{"b":[1,2.5e0],"a":{"y":null,"x":true}}})", true,
         R"({"a":{"x":true,"y":null},"b":[1,2.5]})"},
        {R"({"route":"account","body":"null"})", true, "null"},
        {R"({"route":"account","body":"\"signed out\""})", true, R"("signed out")"},
        {R"({"route":"account","body":"[1e3]","content_type":"text/plain"})", true, "[1000.0]"},
        {R"({"route":"account","status":204,"body":""})", false,
         "Unable to parse API JSON: EOF while parsing a value at line 1 column 0"},
        {R"({"route":"account","body":""})", false,
         "Unable to parse API JSON: EOF while parsing a value at line 1 column 0"},
        {R"({"route":"account","body":"{\"a\":1} x"})", false, "Unable to parse API JSON: …"},
        {R"({"route":"account","status":401,"json":{"message":"Token expired.","code":7}})", false,
         "API returned HTTP 401 Unauthorized: Token expired."},
        {R"({"route":"account","status":401,"body":"{\"message\": 5}"})", false,
         R"(API returned HTTP 401 Unauthorized: {"message": 5})"},
        {R"({"route":"account","status":403,"body":"{\"detail\": \"no\"}"})", false,
         R"(API returned HTTP 403 Forbidden: {"detail": "no"})"},
        {R"({"route":"account","status":400,"body":"[{\"message\": \"in array\"}]"})", false,
         R"(API returned HTTP 400 Bad Request: [{"message": "in array"}])"},
        {R"({"route":"account","status":502,"body":"Bad gateway"})", false,
         "API returned HTTP 502 Bad Gateway: Bad gateway"},
        {R"({"route":"account","status":500,"body":")" + html + R"("})", false,
         "API returned HTTP 500 Internal Server Error: " + html.substr(0, 300)},
        {R"({"route":"account","status":500,"body":")" + letters + R"("})", false,
         "API returned HTTP 500 Internal Server Error: " + text::cut_chars(letters, 300)},
        {R"({"route":"account","status":418,"json":{"message":")" + letters + R"("}})", false,
         "API returned HTTP 418 I'm a teapot: " + letters},
        {R"({"route":"account","status":404,"body":""})", false,
         "API returned HTTP 404 Not Found: "},
        {R"({"route":"account","reset":"before_head"})", false, "Unable to send API request: …"},
        {R"({"route":"account","reset":"in_body","body":"{\"a\": 1234567}"})", false,
         "Unable to read API response: …"},
    };
    for (const auto& c : cases) {
        standin().reset();
        standin().control(c.control);
        // Every case calls the same path on the API host through the proxy, asking for JSON.
        auto answer = api("https://" + kApi + "/api/account/me", "GET",
                          json::Object{{"Accept", "application/json"}});
        EXPECT_EQ(answer.ok, c.ok) << c.control << ": " << answer.text;
        if (c.text.ends_with("…")) {
            const std::string prefix = c.text.substr(0, c.text.size() - 3);
            EXPECT_EQ(answer.text.rfind(prefix, 0), 0u) << c.control << ": " << answer.text;
        } else {
            EXPECT_EQ(answer.text, c.text) << c.control;
        }
    }
}

TEST_F(WebAccess, ApiArguments) {
    const std::string url = local("/api/x");
    struct Case {
        json::Object args;
        bool ok;
        std::string text;
    };
    // Extra members are ignored, but headers is required while body is optional. A wrong type
    // names its key, and with method absent and headers invalid, the missing method is the error
    // reported.
    const Case cases[] = {
        {json::Object{{"url", url}, {"method", "GET"}, {"headers", json::Object{}}}, true,
         R"({"method":"GET","ok":true,"path":"/api/x"})"},
        {json::Object{{"url", url}, {"method", "GET"}, {"headers", json::Object{}}, {"x", 1}}, true,
         R"({"method":"GET","ok":true,"path":"/api/x"})"},
        {json::Object{{"url", url}, {"method", "GET"}}, false,
         "invalid args `headers` for command `api_request_json`: command api_request_json "
         "missing required key headers"},
        {json::Object{{"url", url}, {"method", "GET"}, {"headers", json::Object{{"A", 5}}}}, false,
         "invalid args `headers` for command `api_request_json`: invalid type: integer `5`, "
         "expected a string"},
        {json::Object{{"url", url}, {"method", "GET"}, {"headers", json::Array{}}}, false,
         "invalid args `headers` for command `api_request_json`: invalid type: sequence, "
         "expected a map"},
        {json::Object{{"url", url}, {"method", "GET"}, {"headers", json::Object{}}, {"body", 1}},
         false,
         "invalid args `body` for command `api_request_json`: invalid type: integer `1`, "
         "expected a string"},
        {json::Object{{"method", "GET"}, {"headers", json::Object{}}}, false,
         "invalid args `url` for command `api_request_json`: command api_request_json missing "
         "required key url"},
        {json::Object{{"url", url}, {"headers", 5}}, false,
         "invalid args `method` for command `api_request_json`: command api_request_json "
         "missing required key method"},
    };
    for (const auto& c : cases) {
        standin().reset();
        auto answer = call_command("api_request_json", json::write_compact(c.args));
        EXPECT_EQ(answer.ok, c.ok) << answer.text;
        EXPECT_EQ(answer.text, c.text);
        // An accepted argument set causes exactly one request, and a refused one causes none.
        EXPECT_EQ(traffic(), c.ok ? 1u : 0u) << answer.text;
    }
}

}  // namespace
}  // namespace pvl::account
