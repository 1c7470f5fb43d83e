#include "support/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/crypto.h"
#include "support/text.h"
#include "support/url.h"

namespace pvl::http {

namespace {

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
    SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
}

// Lower case first, as libcurl itself reads these variables; an empty value means none.
std::string env_either(const char* lower, const char* upper) {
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
    if (scheme != "http" || std::getenv("http_proxy"))
        return std::nullopt;
    const char* upper = std::getenv("HTTP_PROXY");
    if (!upper || !*upper)
        return std::nullopt;
    return std::string(upper);
}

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
        delivered = true;
        char* url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
            head.url = url;
        try {
            if (on_head && *on_head && !(*on_head)(head))
                stopped = true;
        } catch (...) {
            error = std::current_exception();
        }
        return !stopped && !error;
    }
};

void parse_status_line(std::string_view line, ResponseHead& head) {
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
    if (t->delivered)
        return n;  // trailers
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        parse_status_line(line, t->head);
        t->in_head = true;
        t->head_done = false;
        return n;
    }
    if (!t->in_head)
        return n;
    if (line.empty()) {
        t->in_head = false;
        t->head_done = true;
        if (!is_interim(t->head) && !t->deliver())
            return 0;
        return n;
    }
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

Failure send_failure(const std::string& url, std::string_view cause) {
    return Failure{FailureKind::no_response,
                   text::format("error sending request for url ({}): {}", {shown_url(url), cause})};
}

Failure body_failure(const std::string& url, std::string_view cause) {
    return Failure{FailureKind::body, text::format("error reading response body for url ({}): {}",
                                                   {shown_url(url), cause})};
}

std::optional<std::string> limits_error(const Limits& limits) {
    if (limits.total.count() < 0 || limits.connect.count() < 0 || limits.stall.count() < 0)
        return "the HTTP client time-outs must not be negative";
    if (limits.total.count() == 0 && limits.stall.count() == 0)
        return "the HTTP client needs a total or a stall time-out";
    return std::nullopt;
}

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

Request& Request::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Request& Request::raw_body(std::string bytes) {
    body = std::move(bytes);
    return *this;
}

Request& Request::form(std::vector<std::pair<std::string, std::string>> fields) {
    body = FormBody{std::move(fields)};
    return *this;
}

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

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::iequals_ascii(h.first, name))
            return h.second;
    }
    return std::nullopt;
}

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

std::string Response::text() const {
    return decode_text(body, header("Content-Type"));
}

// The client's connection cache (with its name and TLS session caches), shared by the transfers
// of its requests; libcurl asks for the locks when requests run on several threads.
struct Client::Connections {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Connections() {
        share = curl_share_init();
        if (!share)
            return;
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
    return Client(limits, std::make_shared<Connections>());
}

Result<Client> Client::with_limits(const Limits& limits) const {
    if (auto invalid = limits_error(limits))
        return err(*invalid);
    return Client(limits, connections_);
}

Outcome<ResponseHead> Client::send(const Request& request, const HeadHandler& on_head,
                                   const ChunkHandler& on_chunk) const {
    const std::string& url = request.url;
    if (!is_valid_method(request.method))
        return send_failure(url, "invalid HTTP method");

    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed)
        return send_failure(url, "out of memory");
    // No scheme guessing: a URL without one is an error, not a plain-HTTP request.
    if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
        return send_failure(url, text::format("invalid URL: {}", {curl_url_strerror(uc)}));
    }
    std::string scheme;
    if (char* s = nullptr; curl_url_get(parsed.get(), CURLUPART_SCHEME, &s, 0) == CURLUE_OK) {
        scheme = text::to_lower_ascii(s);
        curl_free(s);
    }
    if (request.only_https && scheme != "https")
        return send_failure(url, "only https addresses are allowed here");

    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add_line = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next)
            return false;
        list.release();
        list.reset(next);
        return true;
    };
    Headers all = request.headers;
    if (const auto* basic = std::get_if<BasicAuth>(&request.auth)) {
        all.emplace_back(
            "Authorization",
            "Basic " + crypto::base64_encode(basic->user + ":" + basic->password.value_or("")));
    } else if (const auto* bearer = std::get_if<BearerAuth>(&request.auth)) {
        all.emplace_back("Authorization", "Bearer " + bearer->token);
    }
    const std::string& method = request.method;
    std::string form_text;
    const std::string* payload = std::get_if<std::string>(&request.body);
    if (const auto* form = std::get_if<FormBody>(&request.body)) {
        form_text = url::form_urlencoded::serialize(form->fields);
        payload = &form_text;
        if (!has_header(all, "Content-Type")) {
            all.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        }
    }
    // Methods that define a body get "Content-Length: 0" when they have none.
    static const std::string kEmpty;
    if (!payload && (method == "POST" || method == "PUT" || method == "PATCH")) {
        payload = &kEmpty;
    }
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
    if (payload && !has_header(all, "Content-Type") && !add_line("Content-Type:")) {
        return send_failure(url, "out of memory");
    }
    if (!has_header(all, "Expect") && !add_line("Expect:")) {
        return send_failure(url, "out of memory");
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        return send_failure(url, "unable to create a transfer handle");
    }
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t;
    t.easy = h;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) {
            rc = curl_easy_setopt(h, opt, value);
        }
    };
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_CURLU, parsed.get());
    set(CURLOPT_NOSIGNAL, 1L);
    const char* protocols = request.only_https ? "https" : "http,https";
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    if (limits_.total.count() > 0)
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
    if (limits_.connect.count() > 0)
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    if (limits_.stall.count() > 0) {
        // Below one byte a second for that long: nothing came in the library's speed window.
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall.count()));
    }
    if (connections_ && connections_->share)
        set(CURLOPT_SHARE, connections_->share);
    set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &use_default_verify_paths);
    const std::optional<std::string> proxy = explicit_proxy_for(scheme);
    const std::string no_proxy = env_either("no_proxy", "NO_PROXY");
    if (proxy) {
        set(CURLOPT_PROXY, proxy->c_str());
        set(CURLOPT_NOPROXY, no_proxy.c_str());
    }
    set(CURLOPT_HTTPHEADER, list.get());
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &t);

    if (payload) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
        set(CURLOPT_POSTFIELDS, payload->data());
    }
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !payload) {
        set(CURLOPT_HTTPGET, 1L);
    } else if (method != "POST") {
        // Plain POST stays libcurl's own so that 301 to 303 redirects turn it into GET.
        set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (rc != CURLE_OK)
        return send_failure(url, curl_easy_strerror(rc));

    rc = curl_easy_perform(h);
    if (t.error)
        std::rethrow_exception(t.error);
    if (rc == CURLE_OK && !t.delivered && t.head_done && !t.deliver()) {
        if (t.error)
            std::rethrow_exception(t.error);
    }
    if (t.stopped)
        return std::move(t.head);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && request.only_https && !t.delivered) {
        // The refused hop's address, from the redirect that named it.
        auto location = t.head.header("Location");
        return send_failure(url, "the redirect to " +
                                     (location ? shown_url(*location) : std::string("it")) +
                                     " is refused: only https addresses are allowed here");
    }
    if (rc != CURLE_OK) {
        std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return t.delivered ? body_failure(url, cause) : send_failure(url, cause);
    }
    if (!t.delivered)
        return send_failure(url, "no response head was received");
    return std::move(t.head);
}

Outcome<Response> Client::fetch(const Request& request, ReadBody read) const {
    const std::uint64_t cap = limits_.max_buffered_body;
    Response response;
    bool too_long = false;
    HeadHandler head = [&](const ResponseHead& h) {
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

}  // namespace pvl::http
