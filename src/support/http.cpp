/*
 * Runs HTTP requests on libcurl. make_easy turns a Request into a configured easy handle with its
 * own header list, body and callbacks. finish_easy turns libcurl's result, plus what the callbacks
 * saw, into a ResponseHead or a Failure. Client::send performs one handle on the calling thread,
 * and fetch builds on it to buffer the body under a cap. Transfers puts several handles on a multi
 * handle, and wait hands back each outcome in the order the transfers end. A Client's Connections
 * share connection, DNS and TLS session caches across all of these.
 */
#include "support/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/crypto.h"
#include "support/text.h"
#include "support/url.h"

namespace pvl::http {

namespace {

// The limit on a redirect chain, libcurl's receive buffer size, and the most that fetch reserves
// up front from an announced length, whatever the length says.
constexpr long kMaxRedirects = 10;
constexpr long kReceiveBuffer = 128 * 1024;
constexpr std::uint64_t kMaxReserve = 256ull * 1024 * 1024;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Trust comes from OpenSSL's default verify paths so that SSL_CERT_FILE and SSL_CERT_DIR work as
// they do for every other OpenSSL program; libcurl would otherwise use its own compiled-in bundle.
CURLcode use_default_verify_paths(CURL*, void* ssl_ctx, void*) {
    // Runs for every new TLS context. CAINFO and CAPATH are cleared when the handle is set up, so
    // these default paths are the only source of trust.
    SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
}

// Lower case first, as libcurl itself reads these variables; an empty value means none.
std::string env_either(const char* lower, const char* upper) {
    // A variable that is set but empty is returned as empty, not skipped: an empty no_proxy does
    // not fall back to NO_PROXY.
    if (const char* v = std::getenv(lower))
        return v;
    if (const char* v = std::getenv(upper))
        return v;
    return {};
}

// libcurl reads the proxy variables itself, anew for every hop of a redirect chain, but skips
// upper-case HTTP_PROXY on purpose. This program honours it like the others: only when it is the
// one that applies is the proxy handed over explicitly (and then kept for the whole chain).
std::optional<std::string> explicit_proxy_for(std::string_view scheme) {
    // For example, for an http URL with only HTTP_PROXY set, that proxy is returned. When
    // http_proxy is set, or for an https URL, libcurl's own reading applies and nothing is
    // returned.
    if (scheme != "http" || std::getenv("http_proxy"))
        return std::nullopt;
    const char* upper = std::getenv("HTTP_PROXY");
    if (!upper || !*upper)
        return std::nullopt;
    return std::string(upper);
}

// Refuses CR, LF and NUL, which could split or cut a header line, every other control character
// except tab, and DEL.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v) {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
        if (c < 0x20 && c != '\t')
            return false;
        if (c == 0x7F)
            return false;
    }
    return true;
}

// Names are compared ignoring ASCII case, so "content-type" counts as Content-Type.
bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (text::iequals_ascii(h.first, name))
            return true;
    }
    return false;
}

// What the header callback has seen of the response that is currently arriving.
struct Transfer {
    CURL* easy = nullptr;
    // These point into the owning Easy, whose address does not change while the transfer runs.
    const HeadHandler* on_head = nullptr;
    const ChunkHandler* on_chunk = nullptr;
    ResponseHead head;
    bool in_head = false;
    bool head_done = false;    // a complete head is waiting to be judged final or not
    bool delivered = false;    // the final head went to the caller
    bool stopped = false;      // the caller asked to stop
    std::exception_ptr error;  // thrown by a caller's handler

    // Returns false when the caller stops the transfer.
    bool deliver() {
        // Marked delivered before the handler runs, so a stop or a throw still counts as delivery
        // and later header lines are treated as trailers. The effective URL is the last hop after
        // any redirects.
        delivered = true;
        char* url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
            head.url = url;
        try {
            // An empty handler counts as accepting the head. An exception is stored, to be
            // rethrown by finish_easy, instead of being thrown through libcurl's C frames.
            if (on_head && *on_head && !(*on_head)(head))
                stopped = true;
        } catch (...) {
            error = std::current_exception();
        }
        return !stopped && !error;
    }
};

void parse_status_line(std::string_view line, ResponseHead& head) {
    // Resets the head first, so headers from an earlier hop do not carry over. "HTTP/1.1 404 Not
    // Found" gives status 404 and reason "Not Found", and "HTTP/2 200" gives 200 with an empty
    // reason. A non-digit or a fifth digit leaves the status at 0.
    head = ResponseHead{};
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos)
        return;
    std::string_view rest = line.substr(sp + 1);
    std::size_t sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    int status = 0;
    for (char c : code) {
        if (c < '0' || c > '9' || status > 999)
            return;
        status = status * 10 + (c - '0');
    }
    head.status = status;
    if (sp2 != std::string_view::npos)
        head.reason = std::string(rest.substr(sp2 + 1));
}

// A redirect that libcurl follows, or an interim 1xx answer, is not the caller's response.
bool is_interim(const ResponseHead& head) {
    // For example, a 302 with a non-empty Location is skipped because libcurl follows it. A 304,
    // or a 302 without a Location, is final.
    if (head.status >= 100 && head.status <= 199)
        return true;
    if (head.status >= 300 && head.status <= 399) {
        auto location = head.header("Location");
        return location && !location->empty();
    }
    return false;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Once the final head has gone out, every further header line is a trailer and is ignored.
    if (t->delivered)
        return n;  // trailers
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // A status line starts a new head, discarding what an earlier interim head collected.
    if (line.starts_with("HTTP/")) {
        parse_status_line(line, t->head);
        t->in_head = true;
        t->head_done = false;
        return n;
    }
    if (!t->in_head)
        return n;
    // The blank line ends a head, and a final head is delivered right away. Returning 0 makes
    // libcurl abort the transfer when the caller stopped it or its handler threw.
    if (line.empty()) {
        t->in_head = false;
        t->head_done = true;
        if (!is_interim(t->head) && !t->deliver())
            return 0;
        return n;
    }
    // A line starting with a space or tab continues the previous header and is joined with one
    // space: "X: a" followed by "  b" gives "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !t->head.headers.empty()) {
        std::string& value = t->head.headers.back().second;
        std::string_view more = line;
        while (!more.empty() && (more.front() == ' ' || more.front() == '\t'))
            more.remove_prefix(1);
        if (!value.empty())
            value += ' ';
        value += more;
        return n;
    }
    // A line without a colon is dropped. The value is trimmed of spaces and tabs on both sides;
    // the name is kept as sent.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    t->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

// Each chunk goes to the caller's handler. Returning 0 makes libcurl end the transfer with an
// error code, but finish_easy checks stopped and error before it looks at that code.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // A head judged interim that still carries a body was the final one after all.
    if (!t->delivered && !t->deliver())
        return 0;
    try {
        if (t->on_chunk && *t->on_chunk && !(*t->on_chunk)(std::string_view(data, n))) {
            t->stopped = true;
            return 0;
        }
    } catch (...) {
        t->error = std::current_exception();
        return 0;
    }
    return n;
}

// The URL as shown in messages, without a password.
std::string shown_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return url;
    char* password = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PASSWORD, &password, 0) != CURLUE_OK)
        return url;
    curl_free(password);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK)
        return url;
    std::string shown = out;
    curl_free(out);
    return shown;
}

// A no_response failure covers anything before the final head arrived; body_failure below covers
// failures after it.
Failure send_failure(const std::string& url, std::string_view cause) {
    return Failure{FailureKind::no_response,
                   text::format("error sending request for url ({}): {}", {shown_url(url), cause})};
}

Failure body_failure(const std::string& url, std::string_view cause) {
    return Failure{FailureKind::body, text::format("error reading response body for url ({}): {}",
                                                   {shown_url(url), cause})};
}

// Zero means no limit for each time-out, but total and stall cannot both be zero, so that a
// transfer always has some bound.
std::optional<std::string> limits_error(const Limits& limits) {
    if (limits.total.count() < 0 || limits.connect.count() < 0 || limits.stall.count() < 0)
        return "the HTTP client time-outs must not be negative";
    if (limits.total.count() == 0 && limits.stall.count() == 0)
        return "the HTTP client needs a total or a stall time-out";
    return std::nullopt;
}

// Shared by every client: curl_global_init runs at most once per process, and its result is kept
// for later create calls.
std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_OK;

}  // namespace

Request Request::get(std::string url) {
    return make("GET", std::move(url));
}

Request Request::make(std::string method, std::string url) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
}

// Headers keep their order and duplicates, and each is checked and sent as given.
Request& Request::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Replaces any earlier body; a raw body and a form exclude each other.
Request& Request::raw_body(std::string bytes) {
    body = std::move(bytes);
    return *this;
}

Request& Request::form(std::vector<std::pair<std::string, std::string>> fields) {
    body = FormBody{std::move(fields)};
    return *this;
}

// A missing password is sent as an empty one after the colon.
Request& Request::basic_auth(std::string user, std::optional<std::string> password) {
    auth = BasicAuth{std::move(user), std::move(password)};
    return *this;
}

Request& Request::bearer_auth(std::string token) {
    auth = BearerAuth{std::move(token)};
    return *this;
}

Request& Request::https_only() {
    only_https = true;
    return *this;
}

// Returns the first match, ignoring ASCII case; later headers with the same name are not seen.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::iequals_ascii(h.first, name))
            return h.second;
    }
    return std::nullopt;
}

// Accepts only plain decimal digits, at most 19 of them, so that the value fits in 64 bits. A
// sign, a space or an empty value gives nothing.
std::optional<std::uint64_t> ResponseHead::content_length() const {
    auto v = header("Content-Length");
    if (!v || v->empty() || v->size() > 19)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *v) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// The body bytes are turned into text by decode_text, given the Content-Type header when there is
// one.
std::string Response::text() const {
    return decode_text(body, header("Content-Type"));
}

// The client's connection cache (with its name and TLS session caches), shared by the transfers
// of its requests; libcurl asks for the locks when requests run on several threads.
struct Client::Connections {
    // Null when the share could not be set up; requests then run without it.
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed by libcurl's lock id, so users of different
    // caches do not block each other.
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Connections() {
        share = curl_share_init();
        if (!share)
            return;
        // Captureless lambdas convert to the C function pointers libcurl takes. The object itself
        // comes back as the user pointer, which is why it is neither copied nor moved.
        const auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* self) {
            static_cast<Connections*>(self)->locks[data].lock();
        };
        const auto unlock = [](CURL*, curl_lock_data data, void* self) {
            static_cast<Connections*>(self)->locks[data].unlock();
        };
        bool ok = curl_share_setopt(share, CURLSHOPT_LOCKFUNC,
                                    static_cast<curl_lock_function>(lock)) == CURLSHE_OK &&
                  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC,
                                    static_cast<curl_unlock_function>(unlock)) == CURLSHE_OK &&
                  curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK;
        // Connections, resolved names and TLS sessions are shared. If any option fails, the share
        // is dropped altogether.
        for (curl_lock_data data :
             {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
            ok = ok && curl_share_setopt(share, CURLSHOPT_SHARE, data) == CURLSHE_OK;
        }
        // Without a cache every request opens its own connection, which works the same.
        if (!ok) {
            curl_share_cleanup(share);
            share = nullptr;
        }
    }
    ~Connections() {
        if (share)
            curl_share_cleanup(share);
    }
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
};

// Unlike Limits, where 0 means no limit, this single-value form demands a positive total.
Result<Client> Client::create(std::chrono::milliseconds total_timeout) {
    if (total_timeout.count() <= 0)
        return err("the HTTP client time-out must be positive");
    return create(Limits{.total = total_timeout});
}

Result<Client> Client::create(const Limits& limits) {
    if (auto invalid = limits_error(limits))
        return err(*invalid);
    std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (g_curl_init != CURLE_OK) {
        return err(text::format("unable to initialise the HTTP library: {}",
                                {curl_easy_strerror(g_curl_init)}));
    }
    // Each created client gets a fresh connection cache, held by shared ownership, so copies of
    // the client use the same cache.
    return Client(limits, std::make_shared<Connections>());
}

// Keeps the same connection cache with other limits; the cache lives as long as any client that
// holds it.
Result<Client> Client::with_limits(const Limits& limits) const {
    if (auto invalid = limits_error(limits))
        return err(*invalid);
    return Client(limits, connections_);
}

namespace {

// One request made ready for the network library, with everything its handle points to; it
// stays in one place (the handle and the callbacks hold its address).
struct Easy {
    std::unique_ptr<CURL, EasyDeleter> handle;
    std::unique_ptr<CURLU, UrlDeleter> parsed;
    std::unique_ptr<curl_slist, SlistDeleter> list;
    std::string url;
    bool only_https = false;
    // payload owns the bytes that CURLOPT_POSTFIELDS points at. errbuf receives libcurl's detailed
    // message when a transfer fails.
    std::optional<std::string> payload;
    std::optional<std::string> proxy;
    std::string no_proxy;
    HeadHandler on_head;
    ChunkHandler on_chunk;
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {};
};

// Every failure here is a no_response Failure with the URL shown without its password, and nothing
// is sent.
Outcome<std::unique_ptr<Easy>> make_easy(const Request& request, const Limits& limits,
                                         CURLSH* share, HeadHandler on_head,
                                         ChunkHandler on_chunk) {
    const std::string& url = request.url;
    // The method must be a token; the same check is used below for header names.
    if (!is_valid_method(request.method))
        return send_failure(url, "invalid HTTP method");

    auto e = std::make_unique<Easy>();
    e->url = url;
    e->only_https = request.only_https;
    e->on_head = std::move(on_head);
    e->on_chunk = std::move(on_chunk);
    // Parsing into a CURLU handle first gives the scheme for the https-only check and the proxy
    // choice. The same handle is then given to the transfer.
    e->parsed.reset(curl_url());
    if (!e->parsed)
        return send_failure(url, "out of memory");
    // No scheme guessing: a URL without one is an error, not a plain-HTTP request.
    if (CURLUcode uc = curl_url_set(e->parsed.get(), CURLUPART_URL, url.c_str(), 0);
        uc != CURLUE_OK) {
        return send_failure(url, text::format("invalid URL: {}", {curl_url_strerror(uc)}));
    }
    std::string scheme;
    if (char* s = nullptr; curl_url_get(e->parsed.get(), CURLUPART_SCHEME, &s, 0) == CURLUE_OK) {
        scheme = text::to_lower_ascii(s);
        curl_free(s);
    }
    if (request.only_https && scheme != "https")
        return send_failure(url, "only https addresses are allowed here");

    // On failure the old list stays owned by e and is freed with it. On success release and reset
    // keep a single owner of the list libcurl returns.
    auto add_line = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(e->list.get(), line.c_str());
        if (!next)
            return false;
        e->list.release();
        e->list.reset(next);
        return true;
    };
    Headers all = request.headers;
    // Basic credentials are "user:password" in padded standard base64: user "a" with password "b"
    // gives "Basic YTpi".
    if (const auto* basic = std::get_if<BasicAuth>(&request.auth)) {
        all.emplace_back(
            "Authorization",
            "Basic " + crypto::base64_encode(basic->user + ":" + basic->password.value_or("")));
    } else if (const auto* bearer = std::get_if<BearerAuth>(&request.auth)) {
        all.emplace_back("Authorization", "Bearer " + bearer->token);
    }
    const std::string& method = request.method;
    if (const auto* raw = std::get_if<std::string>(&request.body))
        e->payload = *raw;
    // A form is URL-encoded here, and the form content type is added unless the request set one.
    if (const auto* form = std::get_if<FormBody>(&request.body)) {
        e->payload = url::form_urlencoded::serialize(form->fields);
        if (!has_header(all, "Content-Type")) {
            all.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        }
    }
    // Methods that define a body get "Content-Length: 0" when they have none.
    if (!e->payload && (method == "POST" || method == "PUT" || method == "PATCH"))
        e->payload.emplace();
    // Each header is checked before it is added; the first bad one fails the whole request.
    for (const auto& [name, value] : all) {
        if (!is_valid_method(name)) {  // header names are tokens too
            return send_failure(url, text::format("invalid HTTP header name \"{}\"", {name}));
        }
        if (!valid_header_value(value)) {
            return send_failure(url, text::format("invalid value for HTTP header {}", {name}));
        }
        // "Name;" is how libcurl sends a header with an empty value.
        if (!add_line(value.empty() ? name + ";" : name + ": " + value)) {
            return send_failure(url, "out of memory");
        }
    }
    // libcurl would add these on its own; the program sends only what the request says.
    if (e->payload && !has_header(all, "Content-Type") && !add_line("Content-Type:")) {
        return send_failure(url, "out of memory");
    }
    if (!has_header(all, "Expect") && !add_line("Expect:")) {
        return send_failure(url, "out of memory");
    }

    e->handle.reset(curl_easy_init());
    if (!e->handle) {
        return send_failure(url, "unable to create a transfer handle");
    }
    CURL* h = e->handle.get();
    Transfer& t = e->t;
    t.easy = h;
    t.on_head = &e->on_head;
    t.on_chunk = &e->on_chunk;

    // The setter stops at the first failing option and keeps its code, so one check at the end
    // covers all of them.
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) {
            rc = curl_easy_setopt(h, opt, value);
        }
    };
    set(CURLOPT_ERRORBUFFER, e->errbuf);
    set(CURLOPT_CURLU, e->parsed.get());
    set(CURLOPT_NOSIGNAL, 1L);
    // Redirects are held to the same protocols, so an https-only request cannot be led to http;
    // libcurl then ends with an unsupported-protocol code, which finish_easy reports.
    const char* protocols = request.only_https ? "https" : "http,https";
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    // A zero limit sets nothing, leaving libcurl's default for that option.
    if (limits.total.count() > 0)
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    if (limits.connect.count() > 0)
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    if (limits.stall.count() > 0) {
        // Below one byte a second for that long: nothing came in the library's speed window.
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
    }
    // Without a share, the handle keeps caches of its own.
    if (share)
        set(CURLOPT_SHARE, share);
    set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &use_default_verify_paths);
    // An explicit proxy goes together with the environment's exception list, read lower case
    // first.
    e->proxy = explicit_proxy_for(scheme);
    e->no_proxy = env_either("no_proxy", "NO_PROXY");
    if (e->proxy) {
        set(CURLOPT_PROXY, e->proxy->c_str());
        set(CURLOPT_NOPROXY, e->no_proxy.c_str());
    }
    set(CURLOPT_HTTPHEADER, e->list.get());
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &t);

    // The body is passed by pointer and length, so payload must stay in e for the whole transfer.
    // An empty payload still sends Content-Length: 0.
    if (e->payload) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(e->payload->size()));
        set(CURLOPT_POSTFIELDS, e->payload->data());
    }
    // For example, a PUT with a body is set up as a POST of the payload with its verb replaced by
    // PUT, and a DELETE without a body is sent as a custom verb with no payload.
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !e->payload) {
        set(CURLOPT_HTTPGET, 1L);
    } else if (method != "POST") {
        // Plain POST stays libcurl's own so that 301 to 303 redirects turn it into GET.
        set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (rc != CURLE_OK)
        return send_failure(url, curl_easy_strerror(rc));
    return e;
}

// What a request that the library has ended with `rc` answers.
Outcome<ResponseHead> finish_easy(Easy& e, CURLcode rc) {
    // A handler's exception is rethrown before any other outcome, so it reaches the caller of send
    // or wait.
    Transfer& t = e.t;
    if (t.error)
        std::rethrow_exception(t.error);
    // A clean end after a head judged interim, with no body to trigger on_body, means that head
    // was the final one, so it is delivered here.
    if (rc == CURLE_OK && !t.delivered && t.head_done && !t.deliver()) {
        if (t.error)
            std::rethrow_exception(t.error);
    }
    // A stop by the caller is not a failure: the head is returned whatever code libcurl ended
    // with.
    if (t.stopped)
        return std::move(t.head);
    // An https-only request was refused at a redirect hop; the Location comes from the last
    // interim head.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && e.only_https && !t.delivered) {
        // The refused hop's address, from the redirect that named it.
        auto location = t.head.header("Location");
        return send_failure(e.url, "the redirect to " +
                                     (location ? shown_url(*location) : std::string("it")) +
                                     " is refused: only https addresses are allowed here");
    }
    // For example, a reset after the final head is a body failure, and a DNS error before it is a
    // send failure. libcurl's detailed message is preferred to the generic text for the code.
    if (rc != CURLE_OK) {
        std::string cause = e.errbuf[0] ? e.errbuf : curl_easy_strerror(rc);
        return t.delivered ? body_failure(e.url, cause) : send_failure(e.url, cause);
    }
    if (!t.delivered)
        return send_failure(e.url, "no response head was received");
    return std::move(t.head);
}

}  // namespace

// Blocks the calling thread for the whole transfer, redirects included, and the handlers run on
// that thread.
Outcome<ResponseHead> Client::send(const Request& request, const HeadHandler& on_head,
                                   const ChunkHandler& on_chunk) const {
    auto easy = make_easy(request, limits_, connections_ ? connections_->share : nullptr,
                          on_head, on_chunk);
    if (!easy)
        return easy.failure();
    return finish_easy(**easy, curl_easy_perform((*easy)->handle.get()));
}

// Either handler can set too_long; the stop it causes returns the head, which is then turned into
// a body failure. With a cap of 1000, a Content-Length of 1500 stops at the head. Without a
// length, chunks of 600 and then 500 bytes stop at the second chunk, because 500 > 1000 − 600.
Outcome<Response> Client::fetch(const Request& request, ReadBody read) const {
    const std::uint64_t cap = limits_.max_buffered_body;
    Response response;
    bool too_long = false;
    HeadHandler head = [&](const ResponseHead& h) {
        // The head is kept even when the body is refused, so a failed status under if_success
        // still comes back with its status and headers but an empty body.
        static_cast<ResponseHead&>(response) = h;
        if (read == ReadBody::if_success && !h.success())
            return false;
        // Nothing is compressed on the way (none is asked for), so the announced length is
        // what would arrive.
        if (auto length = h.content_length(); length && *length > cap) {
            too_long = true;
            return false;
        }
        // The announced length saves re-allocations of large downloads; a lying server only
        // costs the cap.
        if (auto length = h.content_length(); length && !h.header("Content-Encoding")) {
            response.body.reserve(std::min<std::uint64_t>(*length, kMaxReserve));
        }
        return true;
    };
    ChunkHandler chunk = [&](std::string_view data) {
        // Written as a subtraction so that the sum cannot overflow; body.size() never exceeds the
        // cap.
        if (data.size() > cap - response.body.size()) {
            too_long = true;
            return false;
        }
        response.body.append(data);
        return true;
    };
    auto sent = send(request, head, chunk);
    if (!sent)
        return sent.failure();
    if (too_long) {
        return body_failure(request.url, text::format("the response body is longer than {} bytes",
                                                      {std::to_string(cap)}));
    }
    return response;
}

namespace {

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

struct Transfers::State {
    // Declared first, so that its connections outlast every handle below.
    Client client;
    // Copied from the client's Connections, which the client member keeps alive.
    CURLSH* share = nullptr;
    std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
    std::map<Id, std::unique_ptr<Easy>> running;
    std::deque<Ended> ended;  // not yet answered
    // Ids start at 1 and are never reused by this object.
    Id next = 1;

    explicit State(const Client& c) : client(c) {}
    // Handles are detached from the multi handle before they are freed, and the multi handle is
    // cleaned up before the client and its share are destroyed.
    ~State() {
        for (auto& [id, easy] : running)
            curl_multi_remove_handle(multi.get(), easy->handle.get());
        running.clear();
        multi.reset();
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

Transfers::Transfers(const Client& client) : state_(std::make_unique<State>(client)) {
    if (client.connections_)
        state_->share = client.connections_->share;
}

Transfers::~Transfers() = default;

// Always returns a fresh id. A request that cannot start is queued as already ended with its
// failure, so wait reports it like any other.
Transfers::Id Transfers::start(const Request& request, HeadHandler on_head,
                               ChunkHandler on_chunk) {
    State& s = *state_;
    const Id id = s.next++;
    auto easy =
        make_easy(request, s.client.limits(), s.share, std::move(on_head), std::move(on_chunk));
    if (!easy) {
        s.ended.push_back(Ended{id, easy.failure()});
        return id;
    }
    if (!s.multi) {
        s.ended.push_back(Ended{id, send_failure(request.url, "out of memory")});
        return id;
    }
    CURL* h = (*easy)->handle.get();
    // A request waits for a connection being opened to the same host rather than opening one
    // of its own, so that it can share it when the server multiplexes.
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    if (CURLMcode mc = curl_multi_add_handle(s.multi.get(), h); mc != CURLM_OK) {
        s.ended.push_back(Ended{id, send_failure(request.url, curl_multi_strerror(mc))});
        return id;
    }
    s.running.emplace(id, std::move(*easy));
    return id;
}

// Hands out queued outcomes first, without driving the network. Otherwise it performs and polls,
// waiting at most a second per poll, until at least one transfer ends. Returns nothing when
// nothing is running or queued.
std::optional<Transfers::Ended> Transfers::wait() {
    State& s = *state_;
    const auto answer = [&]() -> std::optional<Ended> {
        Ended first = std::move(s.ended.front());
        s.ended.pop_front();
        return first;
    };
    while (s.ended.empty() && !s.running.empty()) {
        int still = 0;
        if (CURLMcode mc = curl_multi_perform(s.multi.get(), &still); mc != CURLM_OK) {
            // The library cannot go on: every request in flight has failed.
            for (auto& [id, easy] : s.running) {
                curl_multi_remove_handle(s.multi.get(), easy->handle.get());
                s.ended.push_back(Ended{id, send_failure(easy->url, curl_multi_strerror(mc))});
            }
            s.running.clear();
            break;
        }
        int left = 0;
        // Each finished handle is matched back to its id by a linear search, then detached and
        // finished. Its Easy is freed only after finish_easy has built the outcome.
        while (CURLMsg* message = curl_multi_info_read(s.multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            auto it = std::find_if(s.running.begin(), s.running.end(), [&](const auto& entry) {
                return entry.second->handle.get() == message->easy_handle;
            });
            // A completion for a handle that is not in running is skipped.
            if (it == s.running.end())
                continue;
            const CURLcode rc = message->data.result;
            curl_multi_remove_handle(s.multi.get(), it->second->handle.get());
            const Id id = it->first;
            std::unique_ptr<Easy> easy = std::move(it->second);
            s.running.erase(it);
            s.ended.push_back(Ended{id, finish_easy(*easy, rc)});
        }
        if (s.ended.empty() && !s.running.empty())
            curl_multi_poll(s.multi.get(), nullptr, 0, 1000, nullptr);
    }
    if (s.ended.empty())
        return std::nullopt;
    return answer();
}

// Detaches a running transfer without producing an outcome and drops a queued one, so wait never
// returns that id; an unknown id does nothing.
void Transfers::cancel(Id id) {
    State& s = *state_;
    if (auto it = s.running.find(id); it != s.running.end()) {
        curl_multi_remove_handle(s.multi.get(), it->second->handle.get());
        s.running.erase(it);
    }
    std::erase_if(s.ended, [&](const Ended& e) { return e.id == id; });
}

// Counts running transfers plus ended ones not yet handed out, so calling wait until this reaches
// 0 collects every outcome.
std::size_t Transfers::in_flight() const {
    return state_->running.size() + state_->ended.size();
}

}  // namespace pvl::http
