// HTTP(S) client: a client keeps its connections for its own requests, which run one at a time
// on the calling thread or side by side (Transfers); the network library stays behind this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/result.h"

namespace pvl::http {

// Name/value pairs in the order sent or received; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Sent as application/x-www-form-urlencoded (url::form_urlencoded::serialize).
struct FormBody {
    std::vector<std::pair<std::string, std::string>> fields;
};

struct BasicAuth {
    std::string user;
    std::optional<std::string> password;
};

struct BearerAuth {
    std::string token;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    // Nothing, raw bytes sent as they are (no Content-Type added), or a form.
    std::variant<std::monostate, std::string, FormBody> body;
    std::variant<std::monostate, BasicAuth, BearerAuth> auth;
    // Refuses plain http: for the URL given and for every redirect.
    bool only_https = false;

    static Request get(std::string url);
    static Request make(std::string method, std::string url);

    Request& header(std::string name, std::string value);
    Request& raw_body(std::string bytes);
    Request& form(std::vector<std::pair<std::string, std::string>> fields);
    Request& basic_auth(std::string user, std::optional<std::string> password = std::nullopt);
    Request& bearer_auth(std::string token);
    Request& https_only();
};

// The final response head, after redirects.
struct ResponseHead {
    int status = 0;
    std::string reason;  // as the server wrote it; empty over HTTP/2
    Headers headers;
    std::string url;  // where the answer came from, after redirects

    bool success() const { return status >= 200 && status <= 299; }
    // First header of that name, compared without letter case.
    std::optional<std::string> header(std::string_view name) const;
    // The Content-Length header when it is a plain decimal number.
    std::optional<std::uint64_t> content_length() const;
};

struct Response : ResponseHead {
    std::string body;

    // The body decoded by the Content-Type charset (UTF-8 when none or unknown), with U+FFFD for
    // undecodable bytes; a byte-order mark is kept.
    std::string text() const;
};

// Where a request failed: before the final response head arrived (nothing was answered: an
// invalid request, connection, name resolution, TLS, proxy, too many redirects, the time-out), or
// while the body was being read.
enum class FailureKind { no_response, body };

struct Failure {
    FailureKind kind;
    std::string message;
};

template <typename T>
class [[nodiscard]] Outcome {
  public:
    Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Failure& failure() const { return std::get<1>(v_); }
    FailureKind kind() const { return failure().kind; }
    const std::string& error() const { return failure().message; }
    Error take_error() const { return Error{error()}; }

  private:
    std::variant<T, Failure> v_;
};

// What bounds each request of a client; zero turns a time bound off.
struct Limits {
    // Connecting, the answer and the whole body together.
    std::chrono::milliseconds total{0};
    // Name resolution, the connection, a proxy's tunnel and the TLS handshake.
    std::chrono::milliseconds connect{0};
    // A transfer that receives nothing for this long fails, however long it has run before.
    // Measured by the network library over a window of a few seconds, so it may fire up to about
    // five seconds late.
    std::chrono::seconds stall{0};
    // The longest body fetch() holds in memory; a longer one fails as a body failure as soon as
    // it is known to be longer. Streaming with send() bounds nothing: its caller decides.
    std::uint64_t max_buffered_body = std::uint64_t{32} << 20;
};

// Return false to stop the transfer at that point; the request then still succeeds.
using HeadHandler = std::function<bool(const ResponseHead&)>;
using ChunkHandler = std::function<bool(std::string_view chunk)>;

enum class ReadBody { always, if_success };

// A client keeps its connections open between its own requests (copies share them); nothing
// passes between two clients, so every command that builds its own starts afresh.
class Client {
  public:
    // One time-out covers connecting, the answer and the whole body of each request.
    static Result<Client> create(std::chrono::milliseconds total_timeout);
    // A client needs a total or a stall bound, so that no request can hang for ever.
    static Result<Client> create(const Limits& limits);

    // The same connections under other limits.
    Result<Client> with_limits(const Limits& limits) const;

    // Streaming: `on_head` once the final head is in, then `on_chunk` per piece of the body.
    Outcome<ResponseHead> send(const Request& request, const HeadHandler& on_head,
                               const ChunkHandler& on_chunk) const;

    // Buffered. With ReadBody::if_success an answer outside 2xx is dropped unread (empty body).
    Outcome<Response> fetch(const Request& request, ReadBody read = ReadBody::always) const;

    const Limits& limits() const { return limits_; }

  private:
    friend class Transfers;
    struct Connections;
    Client(const Limits& l, std::shared_ptr<Connections> c)
        : limits_(l), connections_(std::move(c)) {}
    Limits limits_;
    std::shared_ptr<Connections> connections_;
};

// Streaming requests of one client in flight side by side on its connections: multiplexed over
// one HTTP/2 connection where the server offers it, else one HTTP/1.1 connection each. Each
// request is bounded by the client's limits as with send(). Everything happens on the thread
// that calls wait(): the requests' handlers run within it.
class Transfers {
  public:
    using Id = std::uint64_t;
    struct Ended {
        Id id;
        Outcome<ResponseHead> outcome;  // as send() would answer
    };

    explicit Transfers(const Client& client);
    // Abandons whatever is still in flight; no handler runs after it.
    ~Transfers();
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    // The request is copied; the handlers are kept until its end has been answered by wait().
    Id start(const Request& request, HeadHandler on_head, ChunkHandler on_chunk);
    // Until one request has ended: that one (an exception thrown by its handler is thrown from
    // here). Nothing in flight: nothing.
    std::optional<Ended> wait();
    // Stops a request at once; its end is never answered.
    void cancel(Id id);
    // Started and not yet answered by wait().
    std::size_t in_flight() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// "404 Not Found"; "599 <unknown status code>" for a code without a registered reason phrase.
std::string status_text(int code);

// A method token as HTTP allows it (any letter case; "get" stays "get").
bool is_valid_method(std::string_view method);

// Decodes a body by the charset its Content-Type names, as Response::text() does.
std::string decode_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace pvl::http
