// The redirect URI rule, the callback parser, and the listener against real loopback sockets.
#include "account/callback_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace pvl::account {
namespace {

using namespace std::chrono_literals;

// Each accepted URI yields the listener's host:port and the path it will compare against. The
// table shows the host lower-cased and 127.1 widened to 127.0.0.1. It also shows the scheme taken
// in any case, query and fragment dropped, dot segments resolved, a missing path turned into "/",
// and non-ASCII bytes and spaces percent-encoded.
TEST(RedirectUriRule, AcceptedForms) {
    struct Case {
        const char* uri;
        const char* address;
        const char* path;
    };
    const Case cases[] = {
        {"http://127.0.0.1:38987/oauth/callback", "127.0.0.1:38987", "/oauth/callback"},
        {"http://localhost:5000", "localhost:5000", "/"},
        {"http://LOCALHOST:5000/x?q=1#f", "localhost:5000", "/x"},
        {"http://127.1:8080/cb", "127.0.0.1:8080", "/cb"},
        {"HTTP://127.0.0.1:443/a%20b/../c", "127.0.0.1:443", "/c"},
        {"http://127.0.0.1:9/caf\xC3\xA9 x", "127.0.0.1:9", "/caf%C3%A9%20x"},
    };
    for (const auto& c : cases) {
        auto r = callback_listener_from_redirect_uri(c.uri);
        // ASSERT ends the test on a refused URI before r-> is read, since a refused result has no
        // listener to ask for its address.
        ASSERT_TRUE(r.ok()) << c.uri << ": " << r.error();
        EXPECT_EQ(r->address(), c.address) << c.uri;
        EXPECT_EQ(r->expected_path, c.path) << c.uri;
    }
}

// The message names the rule that failed, and the table shows the order of the checks. An explicit
// :80 counts as no port at all, as the parsed URL drops http's default port. https with its own
// default port is refused for the scheme, not the port. ::1, other loopback addresses and a
// trailing-dot localhost are refused as hosts.
TEST(RedirectUriRule, RefusedForms) {
    const std::string port_message = "OAuth redirect URI must include an explicit local port.";
    const std::string host_message = "OAuth redirect URI must use 127.0.0.1 or localhost.";
    const std::string http_message = "OAuth redirect URI must use http for the local callback.";
    struct Case {
        const char* uri;
        std::string message;
    };
    const Case cases[] = {
        {"http://127.0.0.1:80/oauth/callback", port_message},
        {"http://127.0.0.1/oauth/callback", port_message},
        {"https://127.0.0.1:38987/oauth/callback", http_message},
        {"https://localhost:443/", http_message},
        {"ftp://127.0.0.1:21/", http_message},
        {"http://[::1]:38987/", host_message},
        {"http://127.0.0.2:38987/", host_message},
        {"http://localhost.:38987/", host_message},
        {"http://www.veskor.example:38987/", host_message},
        {"/oauth/callback", "Invalid OAuth redirect URI: relative URL without a base"},
        {"http://127.0.0.1:99999/", "Invalid OAuth redirect URI: invalid port number"},
    };
    // Parse errors keep the parser's own text after a fixed prefix, as the last two cases show.
    for (const auto& c : cases) {
        auto r = callback_listener_from_redirect_uri(c.uri);
        ASSERT_FALSE(r.ok()) << c.uri;
        EXPECT_EQ(r.error(), c.message) << c.uri;
    }
}

// parse_callback gets the raw request, the expected state "S" and the expected path, and answers
// the decoded code or an error. Only the first line counts, and it must begin with an upper-case
// GET. The cases also show that spacing after the method is tolerated, the path must match exactly
// after dot segments are resolved, and parameter names are case-sensitive.
TEST(ParseCallback, Table) {
    const std::string path = "/oauth/callback";
    struct Case {
        std::string request;
        const char* code;     // nullptr: refused
        const char* message;  // when refused
    };
    // A repeated parameter takes its last value: state=no then state=S passes, while state=S then
    // an empty state fails. An error parameter wins over a code even when it is empty. An empty
    // code is accepted, '+' decodes to a space, and an undecodable %FF becomes the three bytes
    // given rather than a failure.
    const Case cases[] = {
        {"GET /oauth/callback?code=abc&state=S HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "abc", ""},
        {"GET /oauth/callback?state=S&code=a+b HTTP/1.1\r\n", "a b", ""},
        {"GET /oauth/callback?code=%E2%9C%93&state=S", "\xE2\x9C\x93", ""},
        {"GET /oauth/callback?code=&state=S HTTP/1.1", "", ""},
        {"GET /oauth/callback?state=no&state=S&code=c HTTP/1.1", "c", ""},
        {"GET /oauth/callback?code=%FF&state=S HTTP/1.1", "\xEF\xBF\xBD", ""},
        {"GET \t /oauth/callback?code=x&state=S   HTTP/1.1 extra\r", "x", ""},
        {"GET\xC2\xA0/oauth/callback?code=nbsp&state=S", "nbsp", ""},
        {"GET /oauth/callback?code=abc&state=S\nPOST /other", "abc", ""},
        {"GET /oauth/callback/../callback?code=dots&state=S", "dots", ""},
        {"get /oauth/callback?code=abc&state=S HTTP/1.1", nullptr,
         "OAuth callback did not contain a GET request."},
        {"POST /oauth/callback?code=abc&state=S HTTP/1.1", nullptr,
         "OAuth callback did not contain a GET request."},
        {"GET", nullptr, "OAuth callback did not contain a GET request."},
        {"", nullptr, "OAuth callback did not contain a GET request."},
        {"\r\nGET /oauth/callback?code=abc&state=S", nullptr,
         "OAuth callback did not contain a GET request."},
        {"GET :99999/oauth/callback HTTP/1.1", nullptr,
         "Unable to parse OAuth callback URL: invalid port number"},
        {"GET /oauth/callback/?code=abc&state=S HTTP/1.1", nullptr,
         "OAuth callback path did not match. Expected /oauth/callback, received /oauth/callback/."},
        {"GET /favicon.ico HTTP/1.1", nullptr,
         "OAuth callback path did not match. Expected /oauth/callback, received /favicon.ico."},
        {"GET /OAuth/callback?code=abc&state=S", nullptr,
         "OAuth callback path did not match. Expected /oauth/callback, received /OAuth/callback."},
        {"GET /oauth/callback?error=access_denied&state=wrong HTTP/1.1", nullptr,
         "Veskor login returned an error: access_denied"},
        {"GET /oauth/callback?code=abc&error=&state=S", nullptr,
         "Veskor login returned an error: "},
        {"GET /oauth/callback?code=abc HTTP/1.1", nullptr, "OAuth callback was missing state."},
        {"GET /oauth/callback HTTP/1.1", nullptr, "OAuth callback was missing state."},
        {"GET /oauth/callback?code=abc&state=s HTTP/1.1", nullptr,
         "OAuth callback state did not match. Login was cancelled for safety."},
        {"GET /oauth/callback?code=abc&state=S&state= HTTP/1.1", nullptr,
         "OAuth callback state did not match. Login was cancelled for safety."},
        {"GET /oauth/callback?state=S HTTP/1.1", nullptr,
         "OAuth callback was missing an authorization code."},
        {"GET /oauth/callback?state=S&Code=abc HTTP/1.1", nullptr,
         "OAuth callback was missing an authorization code."},
    };
    for (const auto& c : cases) {
        auto r = parse_callback(c.request, "S", path);
        if (c.code) {
            ASSERT_TRUE(r.ok()) << c.request << ": " << r.error();
            EXPECT_EQ(*r, c.code) << c.request;
        } else {
            // gtest streams the message only when the assertion fails, that is when r holds a
            // code, so *r is never read from a refused result.
            ASSERT_FALSE(r.ok()) << c.request << " gave " << *r;
            EXPECT_EQ(r.error(), c.message) << c.request;
        }
    }
}

// The path kept from the redirect URI is its percent-encoded form, so a request sending those
// encoded bytes matches it. A request target that is only a query matches the root path.
TEST(ParseCallback, PathComparesTheSerialisedForm) {
    auto target = callback_listener_from_redirect_uri("http://127.0.0.1:1/caf\xC3\xA9");
    ASSERT_TRUE(target.ok());
    auto r = parse_callback("GET /caf%C3%A9?code=c&state=S HTTP/1.1", "S", target->expected_path);
    EXPECT_TRUE(r.ok()) << r.error();
    auto root = parse_callback("GET ?code=c&state=S HTTP/1.1", "S", "/");
    EXPECT_TRUE(root.ok()) << root.error();
}

// Both pages are pinned byte for byte. Their lengths are pinned too, because the response's
// Content-Length header checked below must carry exactly these numbers.
TEST(CallbackPages, ExactBytes) {
    const std::string success =
        std::string("<html><body style=\"") +
        "font-family:system-ui;background:#06131f;color:#e8f7ff;padding:40px" + "\"><h1>" +
        "Play Veskor login received" + "</h1><p>" +
        "You can close this browser tab and return to the launcher to finish signing in." +
        "</p></body></html>";
    const std::string failure =
        std::string("<html><body style=\"") +
        "font-family:system-ui;background:#1f0606;color:#ffe8e8;padding:40px" + "\"><h1>" +
        "Play Veskor login failed" + "</h1><p>" + "Return to the launcher and try again." +
        "</p></body></html>";
    EXPECT_EQ(kCallbackSuccessPage, success);
    EXPECT_EQ(kCallbackFailurePage, failure);
    EXPECT_EQ(kCallbackSuccessPage.size(), 223u);
    EXPECT_EQ(kCallbackFailurePage.size(), 179u);
}

// ---------------------------------------------------------------------------------------------
// Real sockets

CallbackTarget any_port() {
    // Port 0 lets the system pick a free port, and port() then reports the one it chose.
    return CallbackTarget{"127.0.0.1", 0, "/oauth/callback"};
}

// A plain client connection to the listener.
class Peer {
  public:
    // Failure is recorded in connected_ rather than asserted, so each test decides with its own
    // ASSERT. A failed socket() leaves -1 in fd_, which close_now skips.
    explicit Peer(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Peer() { close_now(); }
    bool connected() const { return connected_; }
    void send_text(std::string_view text) {
        // MSG_NOSIGNAL keeps a send on a closed connection from raising SIGPIPE and ending the
        // test binary. A short send fails the assertion.
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // Setting fd_ to -1 makes a second call, and the destructor after an explicit close, do
    // nothing.
    void close_now() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Everything until the other side closes (or nothing arrives within `limit`).
    std::string read_all(std::chrono::milliseconds limit = 5s) {
        std::string out;
        char buf[4096];
        // Each wait gets the full limit again, so the total time can exceed it while data keeps
        // coming. The loop ends on a timeout, a poll error, an orderly close (recv answering 0) or
        // a receive error.
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
                break;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST(CallbackListener, ReadsOneRequestAndAnswersWithThePage) {
    for (bool success : {true, false}) {
        auto listener = CallbackListener::bind(any_port());
        ASSERT_TRUE(listener.ok()) << listener.error();
        Peer peer(listener->port());
        ASSERT_TRUE(peer.connected());
        peer.send_text("GET /oauth/callback?code=abc&state=S HTTP/1.1\r\nHost: x\r\n\r\n");

        // The peer connected and sent before accept_one is called. Its connection waits in the
        // listen backlog, so this order works without a second thread.
        auto connection = listener->accept_one(5s);
        ASSERT_TRUE(connection.ok()) << connection.error();
        auto request = read_http_request(*connection);
        ASSERT_TRUE(request.ok()) << request.error();
        EXPECT_EQ(*request, "GET /oauth/callback?code=abc&state=S HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(write_callback_response(*connection, success).ok());
        connection->close();

        const std::string_view page = success ? kCallbackSuccessPage : kCallbackFailurePage;
        EXPECT_EQ(peer.read_all(),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::string(success ? "223" : "179") + "\r\nConnection: close\r\n\r\n" +
                      std::string(page));
    }
}

// Both peers connect before any accept. accept_one hands over the earlier connection, first, even
// though second sent its request first, and afterwards the listener takes no more.
TEST(CallbackListener, TakesOnlyTheFirstConnection) {
    auto listener = CallbackListener::bind(any_port());
    ASSERT_TRUE(listener.ok()) << listener.error();
    Peer first(listener->port());
    Peer second(listener->port());
    ASSERT_TRUE(first.connected() && second.connected());
    second.send_text("GET /oauth/callback?code=second&state=S HTTP/1.1\r\n\r\n");
    first.send_text("GET /favicon.ico HTTP/1.1\r\n\r\n");

    auto connection = listener->accept_one(5s);
    ASSERT_TRUE(connection.ok()) << connection.error();
    auto request = read_http_request(*connection);
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(*request, "GET /favicon.ico HTTP/1.1\r\n\r\n");
    // This fails even though second is still waiting in the backlog.
    auto again = listener->accept_one(100ms);
    EXPECT_FALSE(again.ok());

    // The second browser connection is dropped with the listener, never answered.
    connection->close();
    { auto dropped = std::move(listener).value(); }
    EXPECT_EQ(second.read_all(1s), "");
}

// A peer that connects but never writes makes read_http_request fail after the given wait. rfind
// with position 0 is a prefix test, so only the start of the message is pinned.
TEST(CallbackListener, ReadTimeOutSilentPeerAndInvalidUtf8) {
    auto listener = CallbackListener::bind(any_port());
    ASSERT_TRUE(listener.ok());
    Peer silent(listener->port());
    auto connection = listener->accept_one(5s);
    ASSERT_TRUE(connection.ok());
    auto timed_out = read_http_request(*connection, 200ms);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().rfind("Unable to read OAuth callback: timed out", 0), 0u)
        << timed_out.error();

    struct Case {
        std::string bytes;
        bool close_after;
        std::string expected;  // a request text, or an error
        bool ok;
    };
    // Each bad sequence is reported from index 5, the byte after "GET /": a stray byte, a
    // truncated sequence and a bad continuation byte alike. A valid four-byte sequence passes
    // through untouched.
    const Case cases[] = {
        {"GET /\xFF HTTP/1.1\r\n", false,
         "OAuth callback was not valid UTF-8: invalid utf-8 byte sequence from index 5", false},
        {"GET /\xE2\x82", false,
         "OAuth callback was not valid UTF-8: invalid utf-8 byte sequence from index 5", false},
        {"GET /\xE2\x28\xA1", false,
         "OAuth callback was not valid UTF-8: invalid utf-8 byte sequence from index 5", false},
        {"GET /\xF0\x9F\x98\x80 ok", false, "GET /\xF0\x9F\x98\x80 ok", true},
        {"", true, "", true},  // closed at once: the empty text
    };
    for (const auto& c : cases) {
        // A fresh listener for each case, since a listener hands over only one connection.
        auto l = CallbackListener::bind(any_port());
        ASSERT_TRUE(l.ok());
        Peer peer(l->port());
        if (!c.bytes.empty())
            peer.send_text(c.bytes);
        // Closing at once, with nothing sent, makes the read meet end of stream and answer the
        // empty text instead of timing out.
        if (c.close_after)
            peer.close_now();
        auto conn = l->accept_one(5s);
        ASSERT_TRUE(conn.ok());
        auto r = read_http_request(*conn);
        EXPECT_EQ(r.ok(), c.ok) << c.expected;
        EXPECT_EQ(r.ok() ? *r : r.error(), c.expected);
    }
}

// read_http_request reads once. Whatever has arrived by then is the whole request, so the tail
// sent after the read returns is never part of it.
TEST(CallbackListener, KeepsOnlyTheFirstPieceOfASplitRequest) {
    auto listener = CallbackListener::bind(any_port());
    ASSERT_TRUE(listener.ok());
    Peer peer(listener->port());
    peer.send_text("GET /oauth/call");
    auto connection = listener->accept_one(5s);
    ASSERT_TRUE(connection.ok());
    auto first = read_http_request(*connection);
    peer.send_text("back?code=c&state=S HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, "GET /oauth/call");

    // At most 8,192 bytes are read, in one go.
    auto l2 = CallbackListener::bind(any_port());
    ASSERT_TRUE(l2.ok());
    Peer big(l2->port());
    // 9,005 bytes in all, more than the cap, so the result's size shows where the read stops.
    big.send_text("GET /" + std::string(9000, 'a'));
    auto c2 = l2->accept_one(5s);
    ASSERT_TRUE(c2.ok());
    std::this_thread::sleep_for(50ms);  // let all of it arrive; the read still stops at 8 KiB
    auto r2 = read_http_request(*c2);
    ASSERT_TRUE(r2.ok());
    // The long request is cut, not refused: its first 8,192 bytes come back as a valid request.
    // They are all ASCII, so the cut splits no UTF-8 sequence.
    EXPECT_EQ(r2->size(), 8192u);
}

// A second bind on a held address fails, and the message ends with the system's error text. An
// accept that waits too long reports the wait in milliseconds and leaves the listener closed.
TEST(CallbackListener, BindConflictAndAcceptWaitCloseTheListener) {
    auto first = CallbackListener::bind(any_port());
    ASSERT_TRUE(first.ok());
    const std::uint16_t port = first->port();
    CallbackTarget same{"127.0.0.1", port, "/"};
    auto second = CallbackListener::bind(same);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Unable to start local OAuth callback listener on 127.0.0.1:" +
                                  std::to_string(port) + ": Address already in use");

    auto waited = first->accept_one(150ms);
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(),
              "The Veskor login was not completed in the browser within 150 ms. Please try again.");
    EXPECT_FALSE(first->is_open());
    // The port is free again at once.
    auto again = CallbackListener::bind(same);
    EXPECT_TRUE(again.ok()) << again.error();
}

// Another program's listening socket on one address; `error` is the bind's errno when it could
// not have it.
struct OtherProgram {
    // The length given to bind follows the family. The errno is kept so a test can tell EADDRINUSE
    // apart from a family this machine cannot use.
    explicit OtherProgram(const sockaddr_storage& a) {
        fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const socklen_t len = a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0 || listen(fd, 8) != 0)
            error = errno;
    }
    ~OtherProgram() { ::close(fd); }
    // Copying is deleted so each socket is closed by exactly one destructor.
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;
    int fd = -1;
    int error = 0;
};

// Whether anything can listen on this address at all.
bool usable(sockaddr_storage a) {
    // A copy with port 0 is bound, so this tests only whether the family works here, without
    // touching the port under test. The temporary OtherProgram releases it at once.
    if (a.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(a).sin_port = 0;
    else
        reinterpret_cast<sockaddr_in6&>(a).sin6_port = 0;
    return OtherProgram(a).error == 0;
}

// The loopback addresses that the system gives "localhost" on `port`: 127.0.0.1 alone, or
// ::1 beside it, as the hosts file says; a family switched off on this machine is left out.
std::vector<sockaddr_storage> localhost_addresses(std::uint16_t port) {
    // AF_UNSPEC asks for both families. Repeats in the answer are dropped by comparing whole
    // structures, which works because each starts zeroed and only ai_addrlen bytes are copied in.
    // A failed lookup answers the empty list.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    std::vector<sockaddr_storage> out;
    if (getaddrinfo("localhost", service.c_str(), &hints, &found) != 0)
        return out;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        sockaddr_storage a{};
        std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
        const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& b) {
            return std::memcmp(&a, &b, sizeof a) == 0;
        });
        if (!seen && usable(a))
            out.push_back(a);
    }
    freeaddrinfo(found);
    return out;
}

std::string shown(const sockaddr_storage& a) {
    // Only the address is formatted, not the port, for use in failure messages.
    char text[INET6_ADDRSTRLEN] = "";
    const void* bytes = a.ss_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr)
                            : &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    inet_ntop(a.ss_family, bytes, text, sizeof text);
    return text;
}

// A port free on every loopback address of localhost.
std::uint16_t free_localhost_port() {
    // The probe is dropped as soon as its port is read, so the port was just bindable on
    // localhost's addresses. 0 stands for a failed bind, which callers assert against.
    auto probe = CallbackListener::bind(CallbackTarget{"localhost", 0, "/"});
    return probe.ok() ? probe->port() : 0;
}

// A listener on the name must hold every address it resolves to. Another socket on any of them
// meets EADDRINUSE, and a second listener on the name fails with the name in its message. A
// connection to the last address listed is accepted.
TEST(CallbackListener, LocalhostBindsALoopbackAddress) {
    const std::uint16_t port = free_localhost_port();
    ASSERT_NE(port, 0);
    auto listener = CallbackListener::bind(CallbackTarget{"localhost", port, "/"});
    ASSERT_TRUE(listener.ok()) << listener.error();
    EXPECT_EQ(listener->port(), port);
    // Every address the name has is ours: no other program can take any of them, and a browser
    // that goes to the last one (::1 where the hosts file lists it) reaches this listener.
    const auto addresses = localhost_addresses(port);
    ASSERT_FALSE(addresses.empty());
    for (const auto& a : addresses) {
        OtherProgram other(a);
        EXPECT_EQ(other.error, EADDRINUSE) << shown(a);
    }
    auto clash = CallbackListener::bind(CallbackTarget{"localhost", port, "/"});
    ASSERT_FALSE(clash.ok());
    EXPECT_EQ(clash.error(), "Unable to start local OAuth callback listener on localhost:" +
                                 std::to_string(port) + ": Address already in use");

    const auto& last = addresses.back();
    int browser = socket(last.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const socklen_t len = last.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    ASSERT_EQ(connect(browser, reinterpret_cast<const sockaddr*>(&last), len), 0) << shown(last);
    // The connection is accepted by whichever family it came in on, showing the listener also
    // listens on that address, not only the first.
    auto connection = listener->accept_one(5s);
    EXPECT_TRUE(connection.ok()) << connection.error();
    ::close(browser);
}

TEST(CallbackListener, LocalhostFailsWhenAnyOfItsAddressesIsTaken) {
    // Another program on one family only (127.0.0.1, or ::1 where the hosts file lists it): the
    // sign-in must not listen on the other one alone, and keeps nothing it took.
    const std::uint16_t port = free_localhost_port();
    ASSERT_NE(port, 0);
    const auto addresses = localhost_addresses(port);
    // Each address in turn is held for one pass. other's destructor frees it before the next.
    for (const auto& taken : addresses) {
        SCOPED_TRACE(shown(taken));
        OtherProgram other(taken);
        ASSERT_EQ(other.error, 0);
        auto listener = CallbackListener::bind(CallbackTarget{"localhost", port, "/"});
        ASSERT_FALSE(listener.ok());
        EXPECT_EQ(listener.error(), "Unable to start local OAuth callback listener on localhost:" +
                                        std::to_string(port) + ": Address already in use");
        for (const auto& a : addresses) {
            // The pointer comparison skips the address other holds. Each temporary OtherProgram
            // binds and releases at once, so success means the failed bind left no socket on that
            // address.
            if (&a != &taken) {
                EXPECT_EQ(OtherProgram(a).error, 0) << "still held: " << shown(a);
            }
        }
    }
}

// Closing the peer ends the connection from the client side. The loop writes up to twenty times,
// 10 ms apart, until a write reports an error. The test reaching its end at all shows no SIGPIPE
// ended it.
TEST(CallbackListener, WriteToAGonePeerFailsWithoutEndingTheProgram) {
    auto listener = CallbackListener::bind(any_port());
    ASSERT_TRUE(listener.ok());
    auto peer = std::make_unique<Peer>(listener->port());
    auto connection = listener->accept_one(5s);
    ASSERT_TRUE(connection.ok());
    // reset() runs Peer's destructor, closing the client socket while the server side is still
    // open.
    peer.reset();
    std::this_thread::sleep_for(50ms);
    // The first write may still be taken by the system; a later one meets the reset.
    bool failed = false;
    for (int i = 0; i < 20 && !failed; ++i) {
        auto r = write_callback_response(*connection, false);
        if (!r.ok()) {
            failed = true;
            EXPECT_EQ(r.error().rfind("Unable to write OAuth callback response: ", 0), 0u);
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace pvl::account
