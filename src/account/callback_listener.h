// The local end of the browser sign-in: a blocking loopback listener that takes exactly one
// connection, reads the browser's redirect, pulls the authorization code out of it and answers
// with a small page.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace pvl::account {

struct CallbackTarget {
    std::string host;  // "127.0.0.1" or "localhost", as the parser writes it
    std::uint16_t port = 0;
    std::string expected_path;  // serialised, "/" when the URI has none

    // "127.0.0.1:38987"
    std::string address() const { return host + ":" + std::to_string(port); }
};

// Accepts only http on 127.0.0.1 or localhost with an explicit port.
Result<CallbackTarget> callback_listener_from_redirect_uri(std::string_view redirect_uri);

// An owned socket descriptor, closed when dropped.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

  private:
    int fd_ = -1;
};

// How long the sign-in waits for the browser to come back.
inline constexpr std::chrono::minutes kBrowserWait{5};
inline constexpr std::chrono::seconds kCallbackReadTimeout{120};

class CallbackListener {
  public:
    // Binds the target's address. "localhost" is resolved and the port is held on every
    // loopback address it has, or on none: with 127.0.0.1 alone, another program could take
    // [::1] on the same port (or the other way round) and receive the browser's redirect.
    static Result<CallbackListener> bind(const CallbackTarget& target);

    // Takes the first connection that arrives on any of the addresses within `wait`; never a
    // second one. When the wait passes the listener is closed.
    Result<Socket> accept_one(std::chrono::milliseconds wait = kBrowserWait);

    std::uint16_t port() const { return port_; }
    bool is_open() const { return !sockets_.empty(); }

  private:
    CallbackListener(std::vector<Socket> s, std::uint16_t port)
        : sockets_(std::move(s)), port_(port) {}
    std::vector<Socket> sockets_;
    std::uint16_t port_ = 0;
    bool accepted_ = false;
};

// One read of at most 8,192 bytes; the bytes must be UTF-8.
Result<std::string> read_http_request(Socket& connection,
                                      std::chrono::milliseconds timeout = kCallbackReadTimeout);

// The authorization code, after checking method, path, error, state and code in that order.
Result<std::string> parse_callback(std::string_view request, std::string_view expected_state,
                                   std::string_view expected_path);

// The pages shown in the browser; the failure page never tells why.
extern const std::string_view kCallbackSuccessPage;
extern const std::string_view kCallbackFailurePage;

Result<void> write_callback_response(Socket& connection, bool success);

}  // namespace pvl::account
