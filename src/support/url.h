// URLs as browsers read them: the WHATWG URL parser and serialiser, percent-encoding with the
// standard's named sets and application/x-www-form-urlencoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace pvl::url {

enum class HostKind {
    none,    // no host at all ("mailto:x", "sc:/p")
    empty,   // a present but empty host ("file:///p", "sc:///p")
    domain,  // a domain name, already in ASCII form and lower case
    ipv4,
    ipv6,
    opaque,  // the host of a non-special URL, percent-encoded as written
};

// A default-constructed Url is empty (no scheme); real ones come from parse().
class Url {
  public:
    // Failure texts are short English phrases ("relative URL without a base", "empty host",
    // "invalid port number", ...) meant to follow ": " in a caller's own message.
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    // The whole URL as the standard serialises it.
    std::string href() const;

    const std::string& scheme() const { return scheme_; }
    // http, https, ws, wss, ftp and file.
    bool is_special() const;
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // The serialised host: IPv4 in dotted decimal, IPv6 in brackets, domains lower case.
    const std::optional<std::string>& host() const { return host_; }
    HostKind host_kind() const { return host_kind_; }
    // Absent when the URL gives none or gives the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    std::optional<std::uint16_t> port_or_known_default() const;
    // The serialised path ("/a/b", "" for an empty list, the text itself for an opaque path).
    std::string path() const;
    bool has_opaque_path() const { return opaque_path_; }
    // Without the leading "?" / "#"; absent is not the same as empty.
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    // "scheme://host[:port]" for http(s), ws(s), ftp and blob URLs of those; "null" otherwise.
    std::string origin() const;

    // Replaces the query (nothing removes it), percent-encoding what the parser would.
    void set_query(std::optional<std::string_view> query);
    // Appends form-encoded pairs: "?" first when there is no query, "&" first after a
    // non-empty one. The fragment stays where it is.
    void append_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

    friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

  private:
    friend class Parser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    HostKind host_kind_ = HostKind::none;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string opaque_;                 // the path when opaque_path_
    std::vector<std::string> segments_;  // the path otherwise
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// 80, 443, 21 for the special schemes that have one; nothing otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// The standard's percent-encode sets; from path on, each adds to the one before it.
enum class EncodeSet {
    c0_control,
    fragment,
    query,
    special_query,
    path,
    userinfo,
    component,
    form_urlencoded,
};

// Each byte of the UTF-8 text that is in the set becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text, EncodeSet set);

namespace form_urlencoded {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// "name=value" joined by "&"; blanks as "+", and only ASCII alphanumerics and "*-._" kept.
std::string serialize(const Pairs& pairs);
// Splits on "&", reads "+" as a blank, percent-decodes and replaces invalid UTF-8 with U+FFFD.
Pairs parse(std::string_view input);

}  // namespace form_urlencoded

}  // namespace pvl::url
