#include "support/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/crypto.h"
#include "support/http_standin.h"
#include "support/json.h"

namespace pvl::http {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::Standin;

// ---------------------------------------------------------------------------------------------
// Text work, no server

TEST(HttpStatusText, RegisteredPhrasesAndUnknownCodes) {
    // Registered codes map to "code phrase". Every code not in the table gets the same fallback
    // text, including codes inside the usual ranges such as 299 or 306.
    const std::pair<int, const char*> cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {304, "304 Not Modified"},
        {308, "308 Permanent Redirect"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {425, "425 Too Early"},
        {451, "451 Unavailable For Legal Reasons"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {511, "511 Network Authentication Required"},
        {0, "0 <unknown status code>"},
        {99, "99 <unknown status code>"},
        {299, "299 <unknown status code>"},
        {306, "306 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    // Streaming the code labels whichever case fails.
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(status_text(code), expected) << code;
}

// Accepted methods follow the token character set: letters of either case, digits, and marks such
// as '-', '_', '.', '!' and '~'. Case is not normalized.
TEST(HttpMethod, TokenRule) {
    for (const char* ok : {"GET", "get", "PROPFIND", "PATCH", "M-SEARCH", "X_Y.z!", "~"}) {
        EXPECT_TRUE(is_valid_method(ok)) << ok;
    }
    // Rejected: the empty string, spaces, CR/LF, separators such as parentheses, '/', ':' and
    // quotes, and any non-ASCII byte.
    for (const char* bad : {"", "GE T", "GET\r\n", "(GET)", "a/b", "GÉT", "a:b", "\"q\""}) {
        EXPECT_FALSE(is_valid_method(bad)) << bad;
    }
}

TEST(HttpText, DecodesByCharset) {
    struct Case {
        const char* content_type;  // nullptr: no header
        std::string body;
        std::string expected;
    };
    // Expected outputs are UTF-8. With no header, or a header without a usable charset, the body
    // is read as UTF-8 with replacements. A byte order mark is kept, also when it is converted
    // from UTF-16. The parameter name is matched without regard to case and the value may be
    // quoted. Unknown labels and labels with suffixes fall back to UTF-8, and a truncated code
    // unit becomes a replacement.
    const Case cases[] = {
        {nullptr, "plain \xC3\xA9", "plain \xC3\xA9"},
        {nullptr, "bad \xFF\xC3 end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
        {"application/json", "\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},  // the mark stays
        {"text/plain; charset=utf-8", "\xE2\x82", "\xEF\xBF\xBD"},
        {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"text/xml;Charset=\"latin1\"", "\xE9", "\xC3\xA9"},
        // Latin-1 labels are read as windows-1252, as browsers do.
        {"text/plain; charset=iso-8859-1", "\x80\x81", "\xE2\x82\xAC\xC2\x81"},
        {"text/plain; charset=windows-1252", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
        {"text/plain; charset=iso-8859-2", "\xB1", "\xC4\x85"},
        {"text/plain; charset=utf-16le", std::string("\xFF\xFEh\0i\0", 6), "\xEF\xBB\xBFhi"},
        {"text/plain; charset=utf-16be", std::string("\0h\0", 3), "h\xEF\xBF\xBD"},
        {"text/plain; charset=shift_jis", "\x82\xA0", "\xE3\x81\x82"},
        {"text/plain; charset=x-no-such-charset", "\xC3\xA9\xFF", "\xC3\xA9\xEF\xBF\xBD"},
        {"text/plain; charset=UTF-8//TRANSLIT", "\xFF", "\xEF\xBF\xBD"},
        {"text/plain; charset=", "ok", "ok"},
        {"text/plain; format=flowed", "\xE9", "\xEF\xBF\xBD"},
        // Labels whose iconv decoders pass values above U+10FFFF on: one U+FFFD for each.
        {"text/plain; charset=ucs4", std::string("\0\x11\0\0\0\0\0a", 8), "\xEF\xBF\xBD" "a"},
        {"text/plain; charset=ucs-4", std::string("\x7F\xFF\xFF\xFF\0\0\0b", 8),
         "\xEF\xBF\xBD" "b"},
        {"text/plain; charset=wchar_t", std::string("\0\0\x11\0c\0\0\0", 8), "\xEF\xBF\xBD" "c"},
        {"text/plain; charset=utf'8", "\xF4\x90\x80\x80\xF8\x88\x80\x80\x80" "d\xFF",
         "\xEF\xBF\xBD\xEF\xBF\xBD" "d\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // Wrapping the pointer in an optional makes a null pointer mean "no Content-Type header",
        // which is distinct from an empty header value.
        auto type = c.content_type ? std::optional<std::string_view>(c.content_type)
                                   : std::optional<std::string_view>();
        // The content type, or "(none)", labels a failing case.
        EXPECT_EQ(decode_text(c.body, type), c.expected)
            << (c.content_type ? c.content_type : "(none)");
    }
}

// Client::create takes either a single timeout or a Limits struct. A zero timeout is refused. A
// Limits with neither a total nor a stall bound is refused, even with a connect bound. A negative
// total is refused even when a stall bound is present.
TEST(HttpClient, RefusesANonPositiveTimeout) {
    EXPECT_FALSE(Client::create(0ms).ok());
    EXPECT_TRUE(Client::create(1ms).ok());
    // Some bound must end a request that hangs.
    EXPECT_FALSE(Client::create(Limits{}).ok());
    EXPECT_FALSE(Client::create(Limits{.connect = 5s}).ok());
    EXPECT_FALSE(Client::create(Limits{.total = -1ms, .stall = 1s}).ok());
    // with_limits applies the same check, so an existing client cannot be given an unbounded
    // configuration.
    auto stalls = Client::create(Limits{.stall = 1s});
    ASSERT_TRUE(stalls.ok());
    EXPECT_FALSE(stalls->with_limits(Limits{}).ok());
}

// ---------------------------------------------------------------------------------------------
// Against the stand-in

Standin& standin() {
    static std::unique_ptr<Standin> s = std::make_unique<Standin>();
    return *s;
}

// The request as the stand-in's echo route saw it.
struct Echoed {
    // The first line of the echoed text, e.g. "GET /__echo HTTP/1.1".
    std::string request_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Splits at the first blank line: the text before it is the head, the rest is the body.
    // Without a blank line, everything is head and the body is empty. Example: "GET /
    // HTTP/1.1\nHost: h\n\nxy" gives that request line, one header (Host, h) and body "xy". Empty
    // text gives an empty request line and no headers.
    explicit Echoed(const std::string& text) {
        auto end = text.find("\n\n");
        std::string head = text.substr(0, end);
        body = end == std::string::npos ? "" : text.substr(end + 2);
        std::size_t pos = 0;
        bool first = true;
        // The condition pos <= size lets a final empty line be visited. The loop always ends
        // through the break once no newline remains.
        while (pos <= head.size()) {
            auto nl = head.find('\n', pos);
            // When nl is npos, the length passed is npos, so substr takes the rest of the head.
            std::string line = head.substr(pos, nl == std::string::npos ? nl : nl - pos);
            if (first) {
                request_line = line;
                first = false;
            } else if (auto colon = line.find(": "); colon != std::string::npos) {
                headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            }
            if (nl == std::string::npos)
                break;
            pos = nl + 1;
        }
    }

    // Returns every value of the named header in sent order. The match is exact and
    // case-sensitive, so "host" would not find "Host".
    std::vector<std::string> all(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : headers) {
            if (k == name)
                out.push_back(v);
        }
        return out;
    }
};

class HttpServer : public ::testing::Test {
  protected:
    void SetUp() override {
        standin().reset();
        env.clear_network();
        env.set("SSL_CERT_FILE", standin().ca_file());
    }

    // Builds a new client per call, with a 5 s timeout unless given another. A failed create is
    // recorded as a test failure.
    static Client client(std::chrono::milliseconds timeout = 5s) {
        auto c = Client::create(timeout);
        EXPECT_TRUE(c.ok());
        return std::move(c).value();
    }

    // Fetches the request and parses the echo. On failure it returns an Echoed built from empty
    // text, so later assertions see no headers and fail on content rather than crashing.
    static Echoed echo(const Request& request) {
        auto r = client().fetch(request);
        EXPECT_TRUE(r.ok()) << r.error();
        if (!r.ok())
            return Echoed("");
        EXPECT_EQ(r->status, 200);
        return Echoed(r->body);
    }

    // Holds the environment changes made in SetUp for the life of the fixture.
    ScopedEnv env;
};

// Each stall or reset runs against both the plain and the TLS URL. A failure before the response
// head must be no_response with the "sending" prefix; one inside the body must be body with the
// "reading" prefix. The 3 s stalls outlast the 1 s client, so their message mentions timing out.
// Reset cases have an empty cause, which find matches in any message.
TEST_F(HttpServer, FailuresBeforeTheHeadAndInTheBodyAreToldApart) {
    struct Case {
        const char* control;
        FailureKind kind;
        const char* cause;
    };
    const Case cases[] = {
        {R"({"route":"echo","stall_before_head":3})", FailureKind::no_response, "timed out"},
        {R"({"route":"echo","stall_in_body":3,"body":"0123456789"})", FailureKind::body,
         "timed out"},
        {R"({"route":"echo","reset":"before_head"})", FailureKind::no_response, ""},
        {R"({"route":"echo","reset":"in_body","body":"0123456789"})", FailureKind::body, ""},
    };
    for (const auto& c : cases) {
        standin().control(c.control);
        for (const std::string& url :
             {standin().http_url("/__echo"), standin().https_url("/__echo")}) {
            auto r = client(1s).fetch(Request::get(url));
            ASSERT_FALSE(r.ok()) << c.control;
            EXPECT_EQ(r.kind(), c.kind) << c.control << " " << r.error();
            const std::string prefix = c.kind == FailureKind::no_response
                                           ? "error sending request for url (" + url + "): "
                                           : "error reading response body for url (" + url + "): ";
            // rfind(prefix, 0) == 0 is a starts-with check: it only looks for the prefix at
            // position 0.
            EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
            EXPECT_NE(r.error().find(c.cause), std::string::npos) << r.error();
        }
    }
}

// A connection to a port with no listener must fail before any response and be classed
// no_response.
TEST_F(HttpServer, NothingListeningIsANoResponseFailure) {
    int port = 0;
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is left at zero, so bind lets the kernel choose a free port.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        // getsockname reads back the port the kernel assigned.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        close(fd);  // bound, never listened: nothing accepts there
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    auto r = client().fetch(Request::get(url));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), FailureKind::no_response);
    EXPECT_EQ(r.error().rfind("error sending request for url (" + url + "): ", 0), 0u) << r.error();
}

TEST_F(HttpServer, FollowsTenRedirectsButNotEleven) {
    standin().control(R"({"route":"echo","redirects":10})");
    auto ten = client().fetch(Request::get(standin().https_url("/__echo?keep=1")));
    ASSERT_TRUE(ten.ok()) << ten.error();
    EXPECT_EQ(ten->status, 200);
    EXPECT_NE(ten->url.find("__hop=10"), std::string::npos) << ten->url;
    // keep=1 must survive all ten hops, and the echoed request line shows the last one.
    EXPECT_EQ(Echoed(ten->body).request_line.rfind("GET /__echo?keep=1&__hop=10 ", 0), 0u);

    standin().control(R"({"route":"echo","redirects":11})");
    auto eleven = client().fetch(Request::get(standin().https_url("/__echo")));
    ASSERT_FALSE(eleven.ok());
    EXPECT_EQ(eleven.kind(), FailureKind::no_response);
    EXPECT_NE(eleven.error().find("Maximum (10) redirects followed"), std::string::npos)
        << eleven.error();
}

TEST_F(HttpServer, ProxiesComeFromTheEnvironmentInBothCases) {
    const std::string web = standin().web_host();
    const std::string proxy = standin().proxy_url();
    // A proxy on loopback port 1 fails to connect, so a case that picks it does not reach.
    const std::string dead = "http://127.0.0.1:1";
    struct Case {
        std::vector<std::pair<const char*, std::string>> vars;
        std::string url;
        bool reaches;
    };
    // NO_PROXY and no_proxy entries, including a list or "*", make the request go direct, even
    // when the chosen proxy is dead.
    const Case cases[] = {
        {{{"HTTPS_PROXY", proxy}}, "https://" + web + "/__echo", true},
        {{{"https_proxy", proxy}}, "https://" + web + "/__echo", true},
        {{{"http_proxy", proxy}}, "http://" + web + "/__echo", true},
        // libcurl alone would skip this one.
        {{{"HTTP_PROXY", proxy}}, "http://" + web + "/__echo", true},
        {{{"ALL_PROXY", proxy}}, "https://" + web + "/__echo", true},
        {{{"all_proxy", proxy}}, "http://" + web + "/__echo", true},
        // Lower case wins where both are set.
        {{{"https_proxy", dead}, {"HTTPS_PROXY", proxy}}, "https://" + web + "/__echo", false},
        {{{"http_proxy", proxy}, {"HTTP_PROXY", dead}}, "http://" + web + "/__echo", true},
        // A scheme's own variable comes before ALL_PROXY; the other scheme's does not count.
        {{{"HTTPS_PROXY", proxy}, {"ALL_PROXY", dead}}, "https://" + web + "/__echo", true},
        {{{"HTTP_PROXY", proxy}}, "https://" + web + "/__echo", false},
        // The stand-in's proxy refuses hosts it does not route, such as the direct listener.
        {{{"HTTPS_PROXY", proxy}}, standin().https_url("/__echo"), false},
        {{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "127.0.0.1"}}, standin().https_url("/__echo"), true},
        {{{"HTTPS_PROXY", proxy}, {"no_proxy", "localhost,127.0.0.1"}},
         standin().https_url("/__echo"),
         true},
        {{{"HTTPS_PROXY", dead}, {"NO_PROXY", "*"}}, standin().https_url("/__echo"), true},
        {{{"HTTPS_PROXY", proxy}}, "https://outside.invalid/", false},
    };
    // Every failure here, whether from the proxy, a dead proxy or a refused host, must surface as
    // no_response.
    for (const auto& c : cases) {
        ScopedEnv scoped;
        std::string label;
        for (const auto& [name, value] : c.vars) {
            scoped.set(name, value);
            label += std::string(name) + "=" + value + " ";
        }
        label += c.url;
        auto r = client().fetch(Request::get(c.url));
        EXPECT_EQ(r.ok(), c.reaches) << label << (r.ok() ? "" : " -> " + r.error());
        if (!r.ok()) {
            EXPECT_EQ(r.kind(), FailureKind::no_response) << label;
            continue;
        }
        EXPECT_EQ(r->status, 200) << label;
        // When the request goes through the proxy, the echoed Host must be the web host, sent
        // exactly once.
        if (c.url.find(web) != std::string::npos) {
            EXPECT_EQ(Echoed(r->body).all("Host"), std::vector<std::string>{web}) << label;
        }
    }
    // The log must contain the proxy's refusal of outside.invalid:443. This shows that case
    // reached the proxy and was turned away there, not in the client.
    const json::Value log = standin().log();
    const json::Value refused =
        json::Object{{"listener", "proxy"}, {"refused", "outside.invalid:443"}};
    EXPECT_NE(std::find(log.as_array().begin(), log.as_array().end(), refused),
              log.as_array().end());
}

TEST_F(HttpServer, TrustComesFromOpenSslDefaultsAndSslCertFile) {
    const std::string url = standin().https_url("/__echo");
    auto trusted = client().fetch(Request::get(url));
    EXPECT_TRUE(trusted.ok()) << trusted.error();

    struct Case {
        std::vector<std::pair<const char*, std::string>> vars;
        bool trusted;
    };
    const Case cases[] = {
        {{}, false},
        // Only OpenSSL's own variables count, not libcurl's.
        {{{"CURL_CA_BUNDLE", standin().ca_file()}}, false},
        {{{"SSL_CERT_DIR", "/nonexistent"}}, false},
        {{{"SSL_CERT_FILE", standin().ca_file()}, {"SSL_CERT_DIR", "/nonexistent"}}, true},
    };
    for (const auto& c : cases) {
        ScopedEnv scoped;
        scoped.unset("SSL_CERT_FILE");
        for (const auto& [name, value] : c.vars)
            scoped.set(name, value);
        auto r = client().fetch(Request::get(url));
        EXPECT_EQ(r.ok(), c.trusted) << (r.ok() ? "" : r.error());
        if (!r.ok()) {
            EXPECT_EQ(r.kind(), FailureKind::no_response);
            EXPECT_NE(r.error().find("SSL certificate problem"), std::string::npos) << r.error();
        }
    }
}

TEST_F(HttpServer, TextFollowsTheContentTypeCharset) {
    struct Case {
        std::string control;
        std::string expected;
    };
    // Bodies go through the control as base64, so arbitrary bytes survive being embedded in JSON.
    auto b64 = [](std::string_view bytes) { return crypto::base64_encode(bytes); };
    // Response::text must apply a declared Latin-1 charset. A text type without charset is read as
    // UTF-8 with replacements. A JSON body keeps its byte order mark. A response whose
    // Content-Type the control sets to null is still decoded.
    const Case cases[] = {
        {R"({"route":"echo","content_type":"text/plain; charset=ISO-8859-1","body_b64":")" +
             b64("caf\xE9") + "\"}",
         "caf\xC3\xA9"},
        {R"({"route":"echo","content_type":"text/plain","body_b64":")" +
             b64("a\xFF\xFE"
                 "b") +
             "\"}",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},
        {R"({"route":"echo","content_type":"application/json","body_b64":")" +
             b64("\xEF\xBB\xBF{}") + "\"}",
         "\xEF\xBB\xBF{}"},
        {R"({"route":"echo","headers":{"Content-Type":null},"body":"x"})", "x"},
    };
    for (const auto& c : cases) {
        standin().control(c.control);
        auto r = client().fetch(Request::get(standin().http_url("/__echo")));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->text(), c.expected) << c.control;
    }
}

TEST_F(HttpServer, DefaultHeadersAreAcceptOnlyAndNeverAUserAgent) {
    auto plain = echo(Request::get(standin().https_url("/__echo")));
    EXPECT_EQ(plain.request_line, "GET /__echo HTTP/1.1");
    EXPECT_EQ(plain.all("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_TRUE(plain.all("User-Agent").empty());
    EXPECT_TRUE(plain.all("Content-Type").empty());
    EXPECT_TRUE(plain.all("Content-Length").empty());
    EXPECT_TRUE(plain.all("Expect").empty());
    // Any header other than Host or Accept fails the test and is named in the output.
    for (const auto& [name, value] : plain.headers) {
        EXPECT_TRUE(name == "Host" || name == "Accept") << name;
    }

    // A caller's Accept replaces the default one, both values of a repeated name are sent in
    // order, and an empty value is sent rather than dropped.
    auto own = echo(Request::get(standin().https_url("/__echo"))
                        .header("Accept", "application/json")
                        .header("X-Twice", "one")
                        .header("X-Twice", "two")
                        .header("X-Empty", ""));
    EXPECT_EQ(own.all("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(own.all("X-Twice"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(own.all("X-Empty"), std::vector<std::string>{""});
    EXPECT_TRUE(own.all("User-Agent").empty());
}

TEST_F(HttpServer, RequestsWithInvalidPartsAreRefusedUnsent) {
    const std::string url = standin().http_url("/__echo");
    const Request bad[] = {
        Request::make("GE T", url),
        Request::make("", url),
        Request::get(url).header("Bad Name", "x"),
        Request::get(url).header("", "x"),
        Request::get(url).header("X-Split", "a\r\nInjected: yes"),
        Request::get("not a url"),
        Request::get("127.0.0.1:" + std::to_string(standin().http_port()) + "/__echo"),
        Request::get("ftp://127.0.0.1/"),
        Request::get("file:///etc/hostname"),
    };
    for (const auto& request : bad) {
        auto r = client().fetch(request);
        ASSERT_FALSE(r.ok()) << request.method << " " << request.url;
        EXPECT_EQ(r.kind(), FailureKind::no_response);
        EXPECT_EQ(r.error().rfind("error sending request for url (" + request.url + "): ", 0), 0u)
            << r.error();
    }
    // For a bad method the whole message is fixed: the sending prefix followed by "invalid HTTP
    // method".
    EXPECT_EQ(client().fetch(Request::make("GE T", url)).error(),
              "error sending request for url (" + url + "): invalid HTTP method");
    EXPECT_EQ(standin().log().size(), 0u);
}

TEST_F(HttpServer, MethodTokensAreSentAsGiven) {
    // Method tokens go out unchanged, lower case included, and these bodiless methods carry no
    // Content-Length.
    for (const char* method : {"get", "PROPFIND", "DELETE", "OPTIONS", "X-Custom"}) {
        auto e = echo(Request::make(method, standin().http_url("/__echo")));
        EXPECT_EQ(e.request_line, std::string(method) + " /__echo HTTP/1.1");
        EXPECT_TRUE(e.all("Content-Length").empty()) << method;
    }
    // HEAD must finish with status 200 and an empty body.
    auto head = client().fetch(Request::make("HEAD", standin().http_url("/__echo")));
    ASSERT_TRUE(head.ok()) << head.error();
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());

    // Methods that carry content say so even when there is none.
    auto post = echo(Request::make("POST", standin().http_url("/__echo")));
    EXPECT_EQ(post.request_line, "POST /__echo HTTP/1.1");
    EXPECT_EQ(post.all("Content-Length"), std::vector<std::string>{"0"});
    EXPECT_TRUE(post.all("Content-Type").empty());
}

// form() encodes the pairs in the given order and sets the form Content-Type. Reserved characters
// such as ':', '/', '+', '=' and '&' are percent-encoded, and a space becomes '+'.
TEST_F(HttpServer, FormAndRawBodies) {
    auto form = echo(Request::make("POST", standin().https_url("/__echo"))
                         .form({{"grant_type", "authorization_code"},
                                {"redirect_uri", "http://127.0.0.1:38987/oauth/callback"},
                                {"scope", "openid profile"},
                                {"code", "a+b/c=d&e"}}));
    EXPECT_EQ(form.all("Content-Type"),
              std::vector<std::string>{"application/x-www-form-urlencoded"});
    EXPECT_EQ(form.body,
              "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A38987%2Foauth%"
              "2Fcallback&scope=openid+profile&code=a%2Bb%2Fc%3Dd%26e");

    // Eight bytes including a NUL and a non-UTF-8 byte. The explicit length keeps the NUL, so the
    // test shows raw bodies are sent byte for byte with their length.
    std::string bytes("{\"k\":\0\xFF}", 8);
    // A raw body is sent even with a lower-case get, and no Content-Type is added unless the
    // caller sets one.
    for (const char* method : {"POST", "PATCH", "PUT", "get"}) {
        auto raw = echo(Request::make(method, standin().http_url("/__echo")).raw_body(bytes));
        EXPECT_EQ(raw.request_line.substr(0, raw.request_line.find(' ')), method);
        EXPECT_EQ(raw.body, bytes) << method;
        EXPECT_EQ(raw.all("Content-Length"), std::vector<std::string>{"8"});
        EXPECT_TRUE(raw.all("Content-Type").empty()) << method;
    }
    auto typed = echo(Request::make("PUT", standin().http_url("/__echo"))
                          .header("Content-Type", "application/json")
                          .raw_body("{}"));
    EXPECT_EQ(typed.all("Content-Type"), std::vector<std::string>{"application/json"});

    // Large enough to arrive in many pieces and to tempt a client into "Expect: 100-continue".
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    auto large = echo(Request::make("POST", standin().http_url("/__echo")).raw_body(big));
    EXPECT_TRUE(large.all("Expect").empty());
    // The comparison is wrapped in EXPECT_TRUE so a mismatch prints only the received size, not
    // megabytes of data.
    EXPECT_TRUE(large.body == big) << large.body.size();
}

// basic_auth joins user and password with ':' and base64-encodes the result. A missing or empty
// password still leaves the colon. Non-ASCII user bytes are encoded as given, and the expected
// value is built with the same encoder. bearer_auth sends the token unchanged after "Bearer ".
TEST_F(HttpServer, BasicAndBearerAuthorization) {
    const std::string url = standin().http_url("/__echo");
    EXPECT_EQ(echo(Request::get(url).basic_auth("client", "s3cr:t")).all("Authorization"),
              std::vector<std::string>{"Basic Y2xpZW50OnMzY3I6dA=="});
    EXPECT_EQ(echo(Request::get(url).basic_auth("user")).all("Authorization"),
              std::vector<std::string>{"Basic dXNlcjo="});
    EXPECT_EQ(echo(Request::get(url).basic_auth("\xC3\xA9", "")).all("Authorization"),
              std::vector<std::string>{"Basic " + crypto::base64_encode("\xC3\xA9:")});
    EXPECT_EQ(echo(Request::get(url).bearer_auth("tok.en-1")).all("Authorization"),
              std::vector<std::string>{"Bearer tok.en-1"});
}

// A non-2xx answer is still an ok result. Status, reason and headers are read, success() is false,
// and header lookup ignores case.
TEST_F(HttpServer, StatusReasonAndHeadersOfAnswers) {
    standin().control(
        R"({"route":"echo","status":503,"headers":{"X-Stand-In":"yes","Retry-After":"7"}})");
    auto r = client().fetch(Request::get(standin().http_url("/__echo")));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 503);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->reason, "Service Unavailable");
    EXPECT_EQ(r->header("x-stand-in"), "yes");
    EXPECT_EQ(r->header("Retry-After"), "7");
    EXPECT_EQ(r->body, "503 Service Unavailable\n");
    EXPECT_EQ(r->content_length(), r->body.size());
    EXPECT_EQ(r->header("X-Absent"), std::nullopt);

    // An unregistered status with an empty reason phrase is still accepted.
    standin().control(R"({"route":"echo","status":599,"reason":""})");
    auto odd = client().fetch(Request::get(standin().http_url("/__echo")));
    ASSERT_TRUE(odd.ok()) << odd.error();
    EXPECT_EQ(odd->status, 599);
    EXPECT_EQ(status_text(odd->status), "599 <unknown status code>");

    // A chunked answer has no Content-Length, so content_length() is nullopt while the body is
    // reassembled.
    standin().control(R"({"route":"echo","chunked":true,"body":"in pieces"})");
    auto chunked = client().fetch(Request::get(standin().http_url("/__echo")));
    ASSERT_TRUE(chunked.ok()) << chunked.error();
    EXPECT_EQ(chunked->body, "in pieces");
    EXPECT_EQ(chunked->content_length(), std::nullopt);

    // No compression is asked for, so a compressed answer the server sends anyway arrives as
    // it was sent.
    standin().control(R"({"route":"echo","gzip":true,"body":"squeezed squeezed squeezed"})");
    auto packed = client().fetch(Request::get(standin().http_url("/__echo")));
    ASSERT_TRUE(packed.ok()) << packed.error();
    EXPECT_EQ(packed->header("Content-Encoding"), "gzip");
    EXPECT_EQ(packed->body.substr(0, 2), "\x1f\x8b");

    // A Content-Encoding label on a plain body does not make the client decode anything.
    standin().control(R"({"route":"echo","headers":{"Content-Encoding":"gzip"},"body":"plain"})");
    auto labelled = client().fetch(Request::get(standin().http_url("/__echo")));
    ASSERT_TRUE(labelled.ok()) << labelled.error();
    EXPECT_EQ(labelled->body, "plain");
}

TEST_F(HttpServer, UnsuccessfulAnswersCanBeDroppedUnread) {
    // A body that would outlast the time-out shows whether it was waited for.
    standin().control(R"({"route":"echo","status":404,"stall_in_body":4})");
    // With ReadBody::if_success, a 404 returns after the head with an empty body. The 4 s stall in
    // the body therefore never meets the 1.5 s timeout.
    auto dropped =
        client(1500ms).fetch(Request::get(standin().http_url("/__echo")), ReadBody::if_success);
    ASSERT_TRUE(dropped.ok()) << dropped.error();
    EXPECT_EQ(dropped->status, 404);
    EXPECT_TRUE(dropped->body.empty());

    // Read by default, the same answer times out inside the body.
    auto read = client(1500ms).fetch(Request::get(standin().http_url("/__echo")));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.kind(), FailureKind::body);

    standin().control(R"({"route":"echo","stall_in_body":4,"body":"0123456789"})");
    // A 2xx answer is read even under if_success, so its body stall fails too.
    auto success =
        client(1500ms).fetch(Request::get(standin().http_url("/__echo")), ReadBody::if_success);
    ASSERT_FALSE(success.ok());
    EXPECT_EQ(success.kind(), FailureKind::body);
}

// send() calls the head callback once, for the final response after two redirects and before any
// chunk. It then calls the chunk callback for each piece as it arrives.
TEST_F(HttpServer, StreamingDeliversTheFinalHeadThenEveryChunk) {
    std::string big(2 << 20, 'x');
    // Letters every 997 bytes make dropped or reordered chunks change the content. The 2 MiB size
    // makes more than one chunk certain.
    for (std::size_t i = 0; i < big.size(); i += 997)
        big[i] = static_cast<char>('a' + i % 26);
    // big holds only letters, so it can be spliced into the JSON control without escaping.
    standin().control(R"({"route":"echo","redirects":2,"body":")" + big + "\"}");
    std::vector<int> heads;
    std::string received;
    int chunks = 0;
    auto r = client().send(
        Request::get(standin().https_url("/__echo")),
        [&](const ResponseHead& h) {
            heads.push_back(h.status);
            EXPECT_TRUE(received.empty());
            EXPECT_NE(h.url.find("__hop=2"), std::string::npos) << h.url;
            EXPECT_EQ(h.content_length(), big.size());
            return true;
        },
        [&](std::string_view chunk) {
            received.append(chunk);
            ++chunks;
            return true;
        });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(heads, std::vector<int>{200});
    EXPECT_EQ(r->status, 200);
    EXPECT_GT(chunks, 1);
    EXPECT_TRUE(received == big) << received.size();
    // Resetting drops the redirect setting before the POST cases.
    standin().reset();

    int later = 0;
    // Returning false from the head callback ends the exchange with an ok result, and no chunk is
    // ever delivered.
    auto at_head = client().send(
        Request::make("POST", standin().http_url("/__echo")).raw_body(big),
        [&](const ResponseHead&) { return false; },
        [&](std::string_view) {
            ++later;
            return true;
        });
    ASSERT_TRUE(at_head.ok()) << at_head.error();
    EXPECT_EQ(at_head->status, 200);
    EXPECT_EQ(later, 0);

    int pieces = 0;
    // A null head callback is allowed. Returning false from the chunk callback stops after the
    // first piece and still yields an ok result.
    auto in_body = client().send(Request::make("POST", standin().http_url("/__echo")).raw_body(big),
                                 nullptr, [&](std::string_view) {
                                     ++pieces;
                                     return false;
                                 });
    ASSERT_TRUE(in_body.ok()) << in_body.error();
    EXPECT_EQ(pieces, 1);
}

// A stall bound instead of a total one: a slow body that keeps coming finishes however long it
// takes; one that stops coming fails, before the head or in the body.
TEST_F(HttpServer, AStallBoundLetsASlowBodyFinishButEndsAStall) {
    const std::string body(1500, 's');
    // Fifteen pieces 0.2 s apart: almost three seconds.
    const std::string slow =
        R"({"route":"echo","throttle":{"bytes":100,"every":0.2},"body":")" + body + "\"}";
    const std::string url = standin().https_url("/__echo");
    // Only connect and stall bounds, no total bound.
    auto stalls = Client::create(Limits{.connect = 5s, .stall = 1s});
    ASSERT_TRUE(stalls.ok());

    standin().control(slow);
    // A 1 s total bound ends the slow body partway through, so it fails as body. The stall bound
    // never sees a gap of 1 s, so that client receives the whole body.
    auto bounded = client(1s).fetch(Request::get(url));
    ASSERT_FALSE(bounded.ok());
    EXPECT_EQ(bounded.kind(), FailureKind::body) << bounded.error();
    standin().control(slow);
    auto moving = stalls->fetch(Request::get(url));
    ASSERT_TRUE(moving.ok()) << moving.error();
    EXPECT_EQ(moving->body, body);

    // Sixty-second stalls far outlast the 1 s stall bound, so both cases end quickly. The kind
    // tells whether the head had arrived.
    const std::pair<std::string, FailureKind> stalled[] = {
        {R"({"route":"echo","stall_in_body":60,"body":"0123456789"})", FailureKind::body},
        {R"({"route":"echo","stall_before_head":60})", FailureKind::no_response},
    };
    for (const auto& [control, kind] : stalled) {
        standin().control(control);
        auto r = stalls->fetch(Request::get(url));
        ASSERT_FALSE(r.ok()) << control;
        EXPECT_EQ(r.kind(), kind) << control << " " << r.error();
    }
}

// A buffered body is read only up to the client's cap: an announced length above it fails at
// the head, a longer body without one as soon as the cap is passed (the body served is 2 GiB,
// more than the test would wait for). Streaming leaves the bound to its caller.
TEST_F(HttpServer, BufferedBodiesStopAtTheCap) {
    // A 20 s total bound and a 100000-byte cap on buffered bodies.
    auto capped = Client::create(Limits{.total = 20s, .max_buffered_body = 100000});
    ASSERT_TRUE(capped.ok());
    const std::string url = standin().http_url("/__echo");
    const std::string too_long = "error reading response body for url (" + url +
                                 "): the response body is longer than 100000 bytes";
    const std::string block(50000, 'b');
    struct Case {
        std::string options;
        bool ok;
    };
    // Two 50000-byte blocks are exactly 100000 bytes, which is at the cap and accepted. 43000
    // blocks (2150000000 bytes) exceed it, with a length, chunked, and for a 404 read in full.
    const Case cases[] = {
        {R"("repeat":2)", true},
        {R"("repeat":2,"chunked":true)", true},
        {R"("repeat":43000)", false},
        {R"("repeat":43000,"chunked":true)", false},
        {R"("repeat":43000,"status":404)", false},
    };
    for (const Case& c : cases) {
        standin().control(R"({"route":"echo",)" + c.options + R"(,"body":")" + block + "\"}");
        auto r = capped->fetch(Request::get(url));
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.options << ": " << r.error();
            EXPECT_EQ(r->body, block + block);
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.options;
        EXPECT_EQ(r.kind(), FailureKind::body);
        // The whole message is fixed: the reading prefix followed by the cap in bytes.
        EXPECT_EQ(r.error(), too_long) << c.options;
    }
    // Unread answers are not read, so not refused either.
    standin().control(R"({"route":"echo","repeat":43000,"status":404,"body":")" + block + "\"}");
    // if_success skips the 404 body, so the result is ok even though the body is far above the
    // cap.
    auto unread = capped->fetch(Request::get(url), ReadBody::if_success);
    ASSERT_TRUE(unread.ok()) << unread.error();
    EXPECT_EQ(unread->status, 404);
}

}  // namespace
}  // namespace pvl::http
