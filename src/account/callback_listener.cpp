/*
 * Runs the local end of a browser sign-in over plain sockets. A redirect URI is checked and turned
 * into a CallbackTarget. CallbackListener::bind opens one listening socket per loopback address of
 * its host, all on one port, and accept_one hands back a single connected Socket.
 * read_http_request reads that connection once, parse_callback checks the request and returns the
 * authorization code, and write_callback_response sends one of two fixed pages. Each descriptor is
 * owned by a Socket and closed when the Socket is dropped or moved over, so a listener or
 * connection going out of scope frees its port.
 */
#include "account/callback_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "support/text.h"
#include "support/url.h"

namespace pvl::account {

namespace {

// The buffer size for the one recv a request gets. Anything past the first 8,192 bytes is never
// read.
constexpr std::size_t kRequestBytes = 8192;

// Where the bytes stop being UTF-8, for the message.
std::optional<std::string> utf8_problem(std::string_view s) {
    // Steps over whole sequences and reports the first index where no valid sequence starts. For
    // "a\xFFb" that is index 1.
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = text::utf8_sequence_length(s, i);
        if (n == 0)
            return "invalid utf-8 byte sequence from index " + std::to_string(i);
        i += n;
    }
    return std::nullopt;
}

// Decodes one scalar value of valid UTF-8 at s[i]; returns its length.
std::size_t scalar_at(std::string_view s, std::size_t i, char32_t& out) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        out = c;
        return 1;
    }
    // The lead byte picks the length, and 0x7F >> n keeps its payload bits: 0x1F for two bytes,
    // 0x0F for three, 0x07 for four. For "é" (C3 A9): 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 =
    // 0xE9. The bound on i + k stops a sequence cut short at the end from reading past it; the
    // returned length then takes the caller past the end, which ends its loop.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    out = c & (0x7F >> n);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
        out = (out << 6) | (b(i + k) & 0x3F);
    return n;
}

// Unicode White_Space, as a request line is split on it.
bool is_white_space(char32_t c) {
    // A non-breaking space (scalar 0xA0, bytes C2 A0) or an ideographic space separates words just
    // as an ASCII space or tab does.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// start is npos between words, so runs of white space give no empty words. For example, "GET  /cb
// HTTP/1.1" gives "GET", "/cb" and "HTTP/1.1". A word still open at the end is pushed after the
// loop.
std::vector<std::string_view> split_white_space(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < line.size()) {
        char32_t c;
        std::size_t n = scalar_at(line, i, c);
        if (is_white_space(c)) {
            if (start != std::string_view::npos)
                words.push_back(line.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    if (start != std::string_view::npos)
        words.push_back(line.substr(start));
    return words;
}

bool is_loopback(const sockaddr* a) {
    if (a->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (a->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

struct AddrInfoDeleter {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Anything not AF_INET is taken as IPv6. The addresses reaching here are built as AF_INET or have
// passed is_loopback, so only those two families occur.
socklen_t address_length(const sockaddr_storage& a) {
    return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Takes the port in host order and stores it in network order, with the same two-family assumption
// as address_length.
void set_port(sockaddr_storage& a, std::uint16_t port) {
    if (a.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(port);
}

// A listening socket on `a`, or an open-less one with the system's error in `error`.
Socket bind_one(const sockaddr_storage& a, int& error) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process starts
    // later. On failure the unopened Socket goes back with errno in `error`.
    Socket s(::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.is_open()) {
        error = errno;
        return s;
    }
    // A sign-in started right after another must not trip over the old connection's TIME_WAIT;
    // a second live listener on the port is still refused.
    int one = 1;
    setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // errno is saved before close() so that the reported cause is the bind or listen failure and
    // not anything the close does. 128 is the backlog of pending connections.
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), address_length(a)) != 0 ||
        ::listen(s.fd(), 128) != 0) {
        error = errno;
        s.close();
    }
    return s;
}

// Reads back the port the system chose when binding to port 0. Returns 0 if getsockname fails.
std::uint16_t bound_port(const Socket& s) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    if (a.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

}  // namespace

Result<CallbackTarget> callback_listener_from_redirect_uri(std::string_view redirect_uri) {
    auto parsed = url::Url::parse(redirect_uri);
    if (!parsed)
        return err("Invalid OAuth redirect URI: " + parsed.error());
    if (parsed->scheme() != "http")
        return err("OAuth redirect URI must use http for the local callback.");
    // A URI without a host becomes the empty string, which fails the check below.
    const std::string host = parsed->host().value_or("");
    if (host != "127.0.0.1" && host != "localhost")
        return err("OAuth redirect URI must use 127.0.0.1 or localhost.");
    if (!parsed->port())
        return err("OAuth redirect URI must include an explicit local port.");
    std::string path = parsed->path();
    return CallbackTarget{host, *parsed->port(), path.empty() ? "/" : path};
}

// The self-move check keeps close() from shutting the descriptor that is about to be kept. The old
// descriptor is closed before the other's is taken.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Resetting to -1 makes a second close, including the destructor's, do nothing rather than close a
// number the system may have reused.
void Socket::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

Result<CallbackListener> CallbackListener::bind(const CallbackTarget& target) {
    // Every bind failure names the target's host:port before its cause.
    const auto fail = [&](const std::string& cause) {
        return err(text::format("Unable to start local OAuth callback listener on {}: {}",
                                {target.address(), cause}));
    };
    std::vector<sockaddr_storage> addresses;
    // The literal address needs no lookup, so only the IPv4 loopback is listened on. Its port is
    // set in the loop below.
    if (target.host == "127.0.0.1") {
        sockaddr_storage a{};
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addresses.push_back(a);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // EAI_SYSTEM means the real cause is in errno; other codes have their own text.
        if (int rc = getaddrinfo(target.host.c_str(), nullptr, &hints, &found); rc != 0)
            return fail(rc == EAI_SYSTEM ? text::os_error(errno) : gai_strerror(rc));
        // The resolved list is freed on every return from here on.
        std::unique_ptr<addrinfo, AddrInfoDeleter> owner(found);
        // The callback carries the code: whatever the name resolves to, only loopback is
        // listened on. A name listed twice in the hosts file gives one address twice.
        for (addrinfo* ai = found; ai; ai = ai->ai_next) {
            // Entries longer than sockaddr_storage are skipped so the memcpy cannot overrun. The
            // storage is zero-filled and every port is still 0, so memcmp on the whole storage
            // finds repeated addresses exactly.
            if (!is_loopback(ai->ai_addr) || ai->ai_addrlen > sizeof(sockaddr_storage))
                continue;
            sockaddr_storage a{};
            std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
            const bool seen = std::any_of(addresses.begin(), addresses.end(), [&](auto& b) {
                return std::memcmp(&a, &b, sizeof a) == 0;
            });
            if (!seen)
                addresses.push_back(a);
        }
        // A name that resolves only to non-loopback addresses fails here.
        if (addresses.empty())
            return fail("no loopback address for " + target.host);
    }

    // Every address on one port: port 0 asks the system for one on the first, then keeps it.
    std::vector<Socket> sockets;
    std::uint16_t port = target.port;
    int unusable = 0;
    for (auto& a : addresses) {
        set_port(a, port);
        int error = 0;
        Socket s = bind_one(a, error);
        // These two errors mean the address cannot exist on this machine. They are remembered, so
        // that if every address is skipped the last such cause is reported.
        if (!s.is_open() && (error == EADDRNOTAVAIL || error == EAFNOSUPPORT)) {
            // A family the system has switched off (no ::1 on the loopback interface): nobody
            // can listen there, and no browser connects there.
            unusable = error;
            continue;
        }
        // Any other error, such as the port being in use, fails the whole bind. Sockets already
        // opened are closed when the vector goes out of scope, so the port is held on all
        // addresses or on none.
        if (!s.is_open())
            return fail(text::os_error(error));
        if (port == 0)
            port = bound_port(s);
        sockets.push_back(std::move(s));
    }
    // Reached only when every address was unusable.
    if (sockets.empty())
        return fail(text::os_error(unusable));
    return CallbackListener(std::move(sockets), port);
}

Result<Socket> CallbackListener::accept_one(std::chrono::milliseconds wait) {
    // The flag is set before waiting, so a timeout or error also uses the listener up, and any
    // later call fails here.
    if (accepted_ || sockets_.empty())
        return err("Unable to receive OAuth callback: the listener has already been used");
    accepted_ = true;
    std::vector<pollfd> polled;
    for (const auto& s : sockets_)
        polled.push_back(pollfd{s.fd(), POLLIN, 0});
    // The deadline is fixed once, so retries after EINTR or an empty poll never stretch the total
    // wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Truncated to whole milliseconds. Less than one millisecond left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Clearing the vector closes every listening socket, so is_open() is false after a
            // timeout.
            sockets_.clear();
            // The wait appears in minutes only when it is a whole number of them. 5 minutes gives
            // "5 minutes", 60000 ms gives "1 minute", and 90000 ms gives "90000 ms".
            const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(wait).count();
            const std::string bound =
                minutes >= 1 && std::chrono::minutes(minutes) == wait
                    ? std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes")
                    : std::to_string(wait.count()) + " ms";
            return err("The Veskor login was not completed in the browser within " + bound +
                       ". Please try again.");
        }
        // Waits on all addresses at once, for no longer than what is left.
        int rc = ::poll(polled.data(), polled.size(), static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return err("Unable to receive OAuth callback: " + text::os_error(errno));
        // Loops back so that the deadline check above decides, and it has now passed.
        if (rc == 0)
            continue;
        // The first address with a connection waiting; the others are never accepted from.
        auto ready = std::find_if(polled.begin(), polled.end(),
                                  [](const pollfd& p) { return p.revents != 0; });
        // The peer's address is not asked for. Only the loopback listening sockets can have
        // produced this connection.
        int fd = ::accept4(ready->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR)
            continue;
        if (fd < 0)
            return err("Unable to receive OAuth callback: " + text::os_error(errno));
        return Socket(fd);
    }
}

Result<std::string> read_http_request(Socket& connection, std::chrono::milliseconds timeout) {
    timeval tv{};
    // The timeout is split into seconds and microseconds: 120000 ms gives 120 s and 0 µs, and 1500
    // ms gives 1 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    // With SO_RCVTIMEO set, a recv that waits too long fails with EAGAIN or EWOULDBLOCK. That is
    // reported as "timed out" below.
    if (setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return err("Unable to set OAuth callback timeout: " + text::os_error(errno));
    std::string buffer(kRequestBytes, '\0');
    ssize_t n;
    // One recv only: whatever has arrived by then, up to 8,192 bytes. A peer that closes without
    // sending gives an empty string, which parse_callback rejects as not a GET.
    do {
        n = ::recv(connection.fd(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int e = errno;
        const std::string cause = e == EAGAIN || e == EWOULDBLOCK
                                      ? "timed out (" + text::os_error(e) + ")"
                                      : text::os_error(e);
        return err("Unable to read OAuth callback: " + cause);
    }
    // Trims the zero fill so that only the received bytes are checked and returned.
    buffer.resize(static_cast<std::size_t>(n));
    if (auto problem = utf8_problem(buffer))
        return err("OAuth callback was not valid UTF-8: " + *problem);
    return buffer;
}

Result<std::string> parse_callback(std::string_view request, std::string_view expected_state,
                                   std::string_view expected_path) {
    // Only the request line matters. With no newline, find gives npos and the whole text is taken.
    // A trailing CR from CRLF is dropped.
    std::string_view line = request.substr(0, request.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const auto words = split_white_space(line);
    // The method is compared exactly and case-sensitively. The HTTP version word is not required.
    if (words.size() < 2 || words[0] != "GET")
        return err("OAuth callback did not contain a GET request.");

    // The request target is usually origin-form, such as "/callback?code=x&state=y". A fixed
    // origin is prefixed so that it parses as a full URL; that host is never looked at.
    auto target = url::Url::parse("http://127.0.0.1" + std::string(words[1]));
    if (!target)
        return err("Unable to parse OAuth callback URL: " + target.error());
    const std::string path = target->path();
    // Compared exactly with the path as the parser serialises it, so "/callback/" does not match
    // "/callback".
    if (path != expected_path) {
        return err(text::format("OAuth callback path did not match. Expected {}, received {}.",
                                {expected_path, path}));
    }

    // std::less<> lets find take string literals without building strings. insert_or_assign makes
    // the last of a repeated field win, so "state=a&state=b" gives "b".
    std::map<std::string, std::string, std::less<>> params;
    if (target->query()) {
        for (auto& [k, v] : url::form_urlencoded::parse(*target->query()))
            params.insert_or_assign(std::move(k), std::move(v));
    }
    // An error from the provider is reported before state is checked, so it shows even when the
    // redirect carries no state. Its value is quoted as sent.
    if (auto e = params.find("error"); e != params.end())
        return err("Veskor login returned an error: " + e->second);
    auto state = params.find("state");
    if (state == params.end())
        return err("OAuth callback was missing state.");
    // A mismatched state stops the sign-in before any code is returned.
    if (state->second != expected_state)
        return err("OAuth callback state did not match. Login was cancelled for safety.");
    auto code = params.find("code");
    if (code == params.end())
        return err("OAuth callback was missing an authorization code.");
    return code->second;
}

const std::string_view kCallbackSuccessPage =
    "<html><body style=\"font-family:system-ui;background:#06131f;color:#e8f7ff;padding:40px\">"
    "<h1>Play Veskor login received</h1>"
    "<p>You can close this browser tab and return to the launcher to finish signing in.</p>"
    "</body></html>";

const std::string_view kCallbackFailurePage =
    "<html><body style=\"font-family:system-ui;background:#1f0606;color:#ffe8e8;padding:40px\">"
    "<h1>Play Veskor login failed</h1>"
    "<p>Return to the launcher and try again.</p>"
    "</body></html>";

// The status is 200 for both pages, and Content-Length is the page's byte count. With "Connection:
// close", the browser expects nothing further on this connection.
Result<void> write_callback_response(Socket& connection, bool success) {
    const std::string_view page = success ? kCallbackSuccessPage : kCallbackFailurePage;
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
        std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
    answer.append(page);
    std::size_t sent = 0;
    // send can write only part of the buffer, so the loop continues from the count already sent. A
    // zero return is treated as failure so that the loop cannot spin forever.
    while (sent < answer.size()) {
        // MSG_NOSIGNAL: a browser that went away must not end the program with SIGPIPE.
        ssize_t n =
            ::send(connection.fd(), answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return err("Unable to write OAuth callback response: " + text::os_error(errno));
        if (n == 0)
            return err("Unable to write OAuth callback response: failed to write whole buffer");
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace pvl::account
