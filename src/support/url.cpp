/*
 * Parses URL strings into Url objects with a state machine that reads one byte at a time, and
 * serialises them back. Url::parse cleans the input with prepare_input and hands it to a Parser.
 * The Parser's run loop reads one byte per step, plus an end marker, and dispatches on the current
 * State. Stepping the position back hands the same byte to the next state, and stepping it forward
 * skips bytes. The parser fills its own Url and, for relative input, copies parts from the base
 * Url, sending host text through detail::parse_host and other bytes through percent_encode with an
 * encode set per component. The remaining Url members rebuild href, path and origin from the
 * stored parts, or edit the query later.
 */
#include "support/url.h"

#include <cstddef>

#include "support/text.h"
#include "support/url_host.h"

namespace pvl::url {

namespace {

// Marks the position past the end. It lies outside the unsigned char range 0–255, so it never
// equals a real byte.
constexpr int kEof = -1;

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
// Folds ASCII letters only; bytes above 0x7F come back unchanged.
char lower(int c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

// Both "C:" and "C|" count as a drive letter, but only the ':' form counts as normalized.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

// "C:", "C:/x" and "C:#f" qualify, but "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    if (s.size() == 2)
        return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
    return s == "." || text::iequals_ascii(s, "%2e");
}

// The percent forms are matched without regard to case, so "%2E%2e" counts as "..".
bool is_double_dot(std::string_view s) {
    return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") ||
           text::iequals_ascii(s, "%2e%2e");
}

// Invalid UTF-8 becomes U+FFFD, C0 controls and blanks at either end go, and so do tabs and
// newlines anywhere.
std::string prepare_input(std::string_view raw) {
    const std::string decoded = text::utf8_lossy(raw);
    std::string_view s = decoded;
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20)
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20)
        s.remove_suffix(1);
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    }
    return out;
}

// Each state is one step of the parse; the switch in run handles every state.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

}  // namespace

// Holds the cleaned input, an optional base and the Url being built. run moves url_ out at the
// end, so each Parser gives one result.
class Parser {
  public:
    Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

    Result<Url> run();

  private:
    // Reads url_.scheme_, so the answer changes once a scheme is set or copied from the base.
    bool special() const { return is_special_scheme(url_.scheme_); }
    void shorten_path();
    Result<void> set_host(std::string_view text, bool opaque);

    std::string input_;
    const Url* base_;
    Url url_;
};

void Parser::shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
        return;
    }
    if (!path.empty())
        path.pop_back();
}

// On failure url_ is left as it was; on success both the host kind and the host text are replaced.
Result<void> Parser::set_host(std::string_view text, bool opaque) {
    auto host = detail::parse_host(text, opaque);
    if (!host)
        return host.take_error();
    url_.host_kind_ = host->kind;
    url_.host_ = std::move(host->text);
    return {};
}

Result<Url> Parser::run() {
    const std::string_view in = input_;
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const Url* base = base_;

    // p runs from 0 to n, and position n reads kEof. --p feeds the same byte again to the new
    // state on the next pass, and ++p skips the next byte. The loop ends only after a pass at p >=
    // n, so every state that the end marker is fed to gets to see it.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(in[p]) : kEof;
        // remaining starts after c, while rest starts at c. Drive-letter checks need rest.
        const std::string_view remaining = p + 1 < n ? in.substr(p + 1) : std::string_view();
        const std::string_view rest = p < n ? in.substr(p) : std::string_view();
        // Encodes only the current byte. Callers call it only when c is not kEof.
        const auto encode = [&](std::string& out, EncodeSet set) {
            const char ch = static_cast<char>(c);
            out += percent_encode(std::string_view(&ch, 1), set);
        };

        switch (state) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer += lower(c);
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    // A first byte that is not a letter means there is no scheme; that byte is fed
                    // again to no_scheme.
                    --p;
                }
                break;

            case State::scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += lower(c);
                } else if (c == ':') {
                    url_.scheme_ = std::move(buffer);
                    buffer.clear();
                    // file comes first. A special scheme equal to the base's may still be relative
                    // ("http:foo" against an http base), and other special schemes need an
                    // authority. A non-special scheme followed by '/' may have an authority, and
                    // anything else has an opaque path, as in "mailto:x".
                    if (url_.scheme_ == "file") {
                        state = State::file;
                    } else if (special() && base && base->scheme_ == url_.scheme_) {
                        state = State::special_relative_or_authority;
                    } else if (special()) {
                        state = State::special_authority_slashes;
                    } else if (!remaining.empty() && remaining[0] == '/') {
                        state = State::path_or_authority;
                        // Skips the first '/' so that path_or_authority can check for a second
                        // one.
                        ++p;
                    } else {
                        url_.opaque_path_ = true;
                        state = State::opaque_path;
                    }
                } else {
                    buffer.clear();
                    state = State::no_scheme;
                    // p becomes 0 after the loop's ++p, so the whole input is read again as
                    // relative text. For example, "a/b" hits '/' before any ':'.
                    p = -1;
                }
                break;

            case State::no_scheme:
                if (!base)
                    return err("relative URL without a base");
                // A base with an opaque path accepts only input that starts with '#'.
                if (base->opaque_path_ && c != '#') {
                    return err("relative URL with a base that has an opaque path");
                }
                if (base->opaque_path_) {
                    url_.scheme_ = base->scheme_;
                    url_.opaque_path_ = true;
                    url_.opaque_ = base->opaque_;
                    url_.query_ = base->query_;
                    url_.fragment_ = "";
                    state = State::fragment;
                } else if (base->scheme_ != "file") {
                    state = State::relative;
                    --p;
                } else {
                    state = State::file;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && !remaining.empty() && remaining[0] == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                // The scheme is copied first so that special() below uses the base's scheme.
                url_.scheme_ = base->scheme_;
                if (c == '/' || (special() && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    url_.username_ = base->username_;
                    url_.password_ = base->password_;
                    url_.host_ = base->host_;
                    url_.host_kind_ = base->host_kind_;
                    url_.port_ = base->port_;
                    url_.segments_ = base->segments_;
                    url_.query_ = base->query_;
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::fragment;
                    } else if (c != kEof) {
                        url_.query_.reset();
                        shorten_path();
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                // For special schemes, "//" or "\\" leads to an authority, and any further slashes
                // are skipped.
                if (special() && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    // A single slash keeps the base's authority but not its segments, so the path
                    // starts again from the root.
                    url_.username_ = base->username_;
                    url_.password_ = base->password_;
                    url_.host_ = base->host_;
                    url_.host_kind_ = base->host_kind_;
                    url_.port_ = base->port_;
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                // With no "//" after the scheme, as in "http:h", the byte is fed again and
                // authority parsing starts right there.
                if (c == '/' && !remaining.empty() && remaining[0] == '/') {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // A later '@' means the earlier '@' belonged to the credentials, so it is put
                    // back in encoded form.
                    if (at_sign_seen)
                        buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char ch : buffer) {
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        // Only the first ':' overall splits the user name from the password. Later
                        // colons, even after another '@', go into the password.
                        std::string& target = password_token_seen ? url_.password_ : url_.username_;
                        target += percent_encode(std::string_view(&ch, 1), EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty())
                        return err("empty host");
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::host:
                // A ':' between '[' and ']' is part of an IPv6 literal and not the start of a
                // port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty())
                        return err("empty host");
                    // A host of a non-special scheme is parsed as opaque.
                    if (auto r = set_host(buffer, !special()); !r)
                        return r.take_error();
                    buffer.clear();
                    state = State::port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    --p;
                    if (special() && buffer.empty())
                        return err("empty host");
                    if (auto r = set_host(buffer, !special()); !r)
                        return r.take_error();
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[')
                        inside_brackets = true;
                    if (c == ']')
                        inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            // The limit is checked after each digit, so a long run of digits fails
                            // before the uint32 can overflow. "65536" fails.
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535)
                                return err("invalid port number");
                        }
                        if (default_port(url_.scheme_) == port) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    // Any other byte, such as a letter, makes the port invalid.
                    return err("invalid port number");
                }
                break;

            case State::file:
                url_.scheme_ = "file";
                url_.host_ = "";
                url_.host_kind_ = HostKind::empty;
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base && base->scheme_ == "file") {
                    url_.host_ = base->host_;
                    url_.host_kind_ = base->host_kind_;
                    url_.segments_ = base->segments_;
                    url_.query_ = base->query_;
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::fragment;
                    } else if (c != kEof) {
                        url_.query_.reset();
                        if (!starts_with_windows_drive_letter(rest)) {
                            shorten_path();
                        } else {
                            url_.segments_.clear();
                        }
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base && base->scheme_ == "file") {
                        url_.host_ = base->host_;
                        url_.host_kind_ = base->host_kind_;
                        if (!starts_with_windows_drive_letter(rest) && !base->segments_.empty() &&
                            is_normalized_windows_drive_letter(base->segments_[0])) {
                            url_.segments_.push_back(base->segments_[0]);
                        }
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // Kept in the buffer: it becomes the first path segment.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url_.host_ = "";
                        url_.host_kind_ = HostKind::empty;
                        state = State::path_start;
                    } else {
                        if (auto r = set_host(buffer, false); !r)
                            return r.take_error();
                        if (url_.host_ == "localhost") {
                            url_.host_ = "";
                            url_.host_kind_ = HostKind::empty;
                        }
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::path_start:
                if (special()) {
                    state = State::path;
                    // Special schemes consume one leading slash or backslash here.
                    if (c != '/' && c != '\\')
                        --p;
                } else if (c == '?') {
                    url_.query_ = "";
                    state = State::query;
                } else if (c == '#') {
                    url_.fragment_ = "";
                    state = State::fragment;
                } else if (c != kEof) {
                    state = State::path;
                    // Non-special schemes consume a leading '/'; any other byte starts the path
                    // and is fed again.
                    if (c != '/')
                        --p;
                }
                break;

            case State::path:
                if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special() && c == '\\');
                    // ".." removes the last segment. If the path ends there, an empty segment is
                    // added: "/a/b/.." gives [a, ""], which prints as "/a/".
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        if (!slash)
                            url_.segments_.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        // A final "." adds an empty segment: "/a/." gives "/a/". A "." in the
                        // middle of the path is dropped.
                        url_.segments_.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        if (url_.scheme_ == "file" && url_.segments_.empty() &&
                            is_windows_drive_letter(buffer)) {
                            // A leading "C|" in a file path is stored as "C:".
                            buffer[1] = ':';
                        }
                        url_.segments_.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::fragment;
                    }
                } else {
                    // Other bytes are percent-encoded one at a time with the path set, into the
                    // current segment.
                    encode(buffer, EncodeSet::path);
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    url_.query_ = "";
                    state = State::query;
                } else if (c == '#') {
                    url_.fragment_ = "";
                    state = State::fragment;
                } else if (c == ' ') {
                    // A blank that would end the path before "?" or "#" is kept visible, so the
                    // serialisation reads back the same.
                    const bool before_mark =
                        !remaining.empty() && (remaining[0] == '?' || remaining[0] == '#');
                    url_.opaque_ += before_mark ? "%20" : " ";
                } else if (c != kEof) {
                    encode(url_.opaque_, EncodeSet::c0_control);
                }
                break;

            case State::query:
                if (c == '#' || c == kEof) {
                    *url_.query_ += percent_encode(
                        buffer, special() ? EncodeSet::special_query : EncodeSet::query);
                    buffer.clear();
                    if (c == '#') {
                        url_.fragment_ = "";
                        state = State::fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::fragment:
                if (c != kEof)
                    encode(*url_.fragment_, EncodeSet::fragment);
                break;
        }

        if (p >= n)
            break;
    }
    return std::move(url_);
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
    return Parser(prepare_input(input), base).run();
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool Url::is_special() const {
    return is_special_scheme(scheme_);
}

// Returns the explicit port, or else the scheme's default, which is nullopt for schemes such as
// "file".
std::optional<std::uint16_t> Url::port_or_known_default() const {
    return port_ ? port_ : default_port(scheme_);
}

// Puts a '/' before each segment: [a, ""] gives "/a/", and no segments give "". An opaque path is
// returned as stored.
std::string Url::path() const {
    if (opaque_path_)
        return opaque_;
    std::string out;
    for (const auto& segment : segments_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme_;
    out += ':';
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += *host_;
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
        // Without it "//" would read back as the start of a host.
        out += "/.";
    }
    out += path();
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        // A blob URL takes the origin of the URL in its path if that URL is http or https;
        // otherwise the origin is "null".
        auto inner = Url::parse(path());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) {
            return inner->origin();
        }
        return "null";
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
        scheme_ == "ftp") {
        std::string out = scheme_;
        out += "://";
        out += host_.value_or("");
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
        return out;
    }
    return "null";
}

void Url::set_query(std::optional<std::string_view> query) {
    // nullopt removes the query, while an empty string keeps an empty one.
    if (!query) {
        query_.reset();
        return;
    }
    std::string cleaned;
    for (char c : *query) {
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned += c;
    }
    // Tabs and newlines are removed and invalid UTF-8 is replaced before encoding, the same
    // cleaning that parsing applies.
    query_ = percent_encode(text::utf8_lossy(cleaned),
                            is_special() ? EncodeSet::special_query : EncodeSet::query);
}

void Url::append_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Empty pairs leave the URL unchanged. Otherwise a non-empty query is joined to the new pairs
    // with '&'.
    if (pairs.empty())
        return;
    std::string query = query_.value_or("");
    if (!query.empty())
        query += '&';
    query += form_urlencoded::serialize(pairs);
    query_ = std::move(query);
}

}  // namespace pvl::url
