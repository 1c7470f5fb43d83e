// The URL behaviours the launcher leans on: the pack download rule, the loopback redirect URI,
// the API host check and the authorization URL's query.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/url.h"

namespace {

using pvl::url::EncodeSet;
using pvl::url::HostKind;
using pvl::url::Url;
namespace form = pvl::url::form_urlencoded;

// Parses text, relative to base when one is given. On failure it records the parser's error and
// returns a default Url, so the test goes on to its later checks.
Url parsed(std::string_view text, const Url* base = nullptr) {
    auto url = Url::parse(text, base);
    EXPECT_TRUE(url.ok()) << text << ": " << (url.ok() ? "" : url.error());
    return url.ok() ? std::move(url).value() : Url();
}

TEST(UrlParse, PackFileUrlComponents) {
    const Url url =
        parsed("https://www.veskor.example/launcher/quenrik/stable/files/mods/a%20b.jar");
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.host(), "www.veskor.example");
    EXPECT_EQ(url.host_kind(), HostKind::domain);
    EXPECT_EQ(url.port(), std::nullopt);
    // port() is empty because 443 is the https default, and port_or_known_default falls back to
    // that default. The path keeps %20 as written, not decoded.
    EXPECT_EQ(url.port_or_known_default(), 443);
    EXPECT_EQ(url.path(), "/launcher/quenrik/stable/files/mods/a%20b.jar");
    EXPECT_EQ(url.username(), "");
    EXPECT_EQ(url.password(), "");
    EXPECT_EQ(url.query(), std::nullopt);
    EXPECT_EQ(url.fragment(), std::nullopt);
    EXPECT_EQ(url.origin(), "https://www.veskor.example");
    EXPECT_EQ(url.href(),
              "https://www.veskor.example/launcher/quenrik/stable/files/mods/a%20b.jar");
}

struct HrefCase {
    const char* input;
    const char* href;
};

// Normalisations the allow-lists depend on: the comparisons are made after these.
TEST(UrlParse, Normalises) {
    // Dot segments count even when percent-encoded, in either case. %2e%2e%2f stays, because its
    // slash is encoded and so separates nothing. A .. at the root stays at the root, and
    // backslashes separate segments in special schemes. A port equal to the scheme default is
    // dropped, even when written 0443.
    const HrefCase cases[] = {
        {"HTTPS://WWW.Veskor.Example/x", "https://www.veskor.example/x"},
        {"https://h/a/../b", "https://h/b"},
        {"https://h/a/%2e%2E/b", "https://h/b"},
        {"https://h/a/.%2e/b", "https://h/b"},
        {"https://h/a/%2E./b", "https://h/b"},
        {"https://h/a/%2e/b", "https://h/a/b"},
        {"https://h/a/b/..", "https://h/a/"},
        {"https://h/../../x", "https://h/x"},
        {"https://h\\a\\..\\b", "https://h/b"},
        {"https://h/files/%2e%2e%2fx", "https://h/files/%2e%2e%2fx"},
        {"https://h:443/", "https://h/"},
        {"http://h:80/", "http://h/"},
        {"https://h:0443/", "https://h/"},
        {"http://h:8080", "http://h:8080/"},
        {"https://h.example./", "https://h.example./"},
        {" \t\x01https://h/a\nb\r \x1f", "https://h/ab"},
        {"https:h/x", "https://h/x"},
        {"https://h/\xFF", "https://h/%EF%BF%BD"},
        {"https://h/a b<>\"`{}^", "https://h/a%20b%3C%3E%22%60%7B%7D%5E"},
        {"https://h/?a b'#c d", "https://h/?a%20b%27#c%20d"},
        {"sc://h/?a b'", "sc://h/?a%20b'"},
        {"https://Bücher.example/", "https://xn--bcher-kva.example/"},
        {"https://%e2%98%83/", "https://xn--n3h/"},
        {"https://ＥＸＡＭＰＬＥ。com/", "https://example.com/"},
        {"file:///C:/x/../..", "file:///C:/"},
        {"file://localhost/etc", "file:///etc"},
        {"file:c|/x", "file:///c:/x"},
    };
    // Leading and trailing controls and spaces are stripped, and tab, newline and carriage return
    // are removed inside. 0xFF becomes the encoded replacement sequence. ' is encoded in a query
    // only for special schemes. Hosts are percent-decoded, width-mapped and converted to punycode.
    // A file drive letter is not popped by .., localhost becomes an empty host, and c| becomes c:.
    for (const auto& c : cases) {
        EXPECT_EQ(parsed(c.input).href(), c.href) << c.input;
    }
}

struct HostCase {
    const char* input;
    const char* host;
    HostKind kind;
    std::optional<std::uint16_t> port;
};

TEST(UrlParse, Hosts) {
    const HostCase cases[] = {
        {"http://127.1:38987/cb", "127.0.0.1", HostKind::ipv4, 38987},
        {"http://0x7f.1/", "127.0.0.1", HostKind::ipv4, std::nullopt},
        {"http://0177.0.0.1/", "127.0.0.1", HostKind::ipv4, std::nullopt},
        {"http://2130706433/", "127.0.0.1", HostKind::ipv4, std::nullopt},
        {"http://127.0.0.1./", "127.0.0.1", HostKind::ipv4, std::nullopt},
        {"http://LOCALHOST:5000", "localhost", HostKind::domain, 5000},
        {"http://[::1]:80/", "[::1]", HostKind::ipv6, std::nullopt},
        {"http://[0:0:0:0:0:0:0:1]:81/", "[::1]", HostKind::ipv6, 81},
        {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]", HostKind::ipv6, std::nullopt},
        {"http://[1:0:0:2::3:0]/", "[1::2:0:0:3:0]", HostKind::ipv6, std::nullopt},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", HostKind::ipv6, std::nullopt},
        {"sc://Opaque%41:1/p", "Opaque%41", HostKind::opaque, 1},
        {"sc:///p", "", HostKind::empty, std::nullopt},
        {"file:///etc", "", HostKind::empty, std::nullopt},
        {"file://Server/share", "server", HostKind::domain, std::nullopt},
    };
    // IPv6 is written with the first longest run of zero pieces compressed. 1:0:0:2:0:0:3:0 has
    // two runs of two, and the first wins, giving 1::2:0:0:3:0. An embedded IPv4 tail is written
    // as hex pieces. Non-special hosts stay opaque, keeping case and escapes, while file hosts are
    // lowercased domains.
    for (const auto& c : cases) {
        const Url url = parsed(c.input);
        EXPECT_EQ(url.host(), c.host) << c.input;
        EXPECT_EQ(url.host_kind(), c.kind) << c.input;
        EXPECT_EQ(url.port(), c.port) << c.input;
    }
    // A scheme with no // has no host and an opaque path, and its origin serialises as "null".
    const Url mail = parsed("mailto:someone@example.org");
    EXPECT_EQ(mail.host(), std::nullopt);
    EXPECT_EQ(mail.host_kind(), HostKind::none);
    EXPECT_TRUE(mail.has_opaque_path());
    EXPECT_EQ(mail.path(), "someone@example.org");
    EXPECT_EQ(mail.origin(), "null");
}

TEST(UrlParse, UserInfo) {
    // Credentials end at the last '@' and split at the first ':', so p@ss:w is the whole password.
    // Space, '@' and ':' are percent-encoded there, and the origin leaves the credentials out.
    const Url url = parsed("https://us er:p@ss:w@h/");
    EXPECT_EQ(url.username(), "us%20er");
    EXPECT_EQ(url.password(), "p%40ss%3Aw");
    EXPECT_EQ(url.host(), "h");
    EXPECT_EQ(url.href(), "https://us%20er:p%40ss%3Aw@h/");
    EXPECT_EQ(url.origin(), "https://h");

    EXPECT_EQ(parsed("https://user@h:8443/").href(), "https://user@h:8443/");
    // An empty username and password write no '@' at all.
    EXPECT_EQ(parsed("https://:@h/").href(), "https://h/");
}

TEST(UrlParse, QueryAndFragmentPresence) {
    // Absent and empty differ: nullopt means no '?' or '#', while an empty string keeps the marker
    // in href.
    const Url bare = parsed("https://h/p");
    EXPECT_EQ(bare.query(), std::nullopt);
    EXPECT_EQ(bare.fragment(), std::nullopt);
    const Url empty = parsed("https://h/p?#");
    EXPECT_EQ(empty.query(), "");
    EXPECT_EQ(empty.fragment(), "");
    EXPECT_EQ(empty.href(), "https://h/p?#");
}

TEST(UrlParse, Relative) {
    const Url base = parsed("https://h:8443/a/b/d?q#f");
    // Against the base path /a/b/d, ../c drops d and b. Empty input keeps the query but drops the
    // fragment. //other/p keeps only the scheme, losing the base port. http:x names a scheme other
    // than the base's, so it is read as absolute.
    const HrefCase cases[] = {
        {"../c?x", "https://h:8443/a/c?x"}, {"c", "https://h:8443/a/b/c"},
        {"/c", "https://h:8443/c"},         {"?y", "https://h:8443/a/b/d?y"},
        {"#g", "https://h:8443/a/b/d?q#g"}, {"", "https://h:8443/a/b/d?q"},
        {"//other/p", "https://other/p"},   {"http:x", "http://x/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsed(c.input, &base).href(), c.href) << c.input;
    }
    const Url mail = parsed("mailto:a@b");
    // A fragment-only reference resolves against an opaque-path base, while a path reference such
    // as x is refused further down.
    EXPECT_EQ(parsed("#top", &mail).href(), "mailto:a@b#top");
}

struct ErrorCase {
    const char* input;
    const char* error;
};

TEST(UrlParse, Failures) {
    // 65536 is one past the largest 16-bit port, and 0x100000000 is 2^32, one past the largest
    // IPv4 address. A zero-led part in an IPv6 address's IPv4 tail is refused, though a plain IPv4
    // host reads it as octal. %25 and %00 are checked after decoding, as '%' and a NUL byte.
    const ErrorCase cases[] = {
        {"launcher/quenrik", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"https://", "empty host"},
        {"https://user@/x", "empty host"},
        {"http://:80/", "empty host"},
        {"http://h:65536/", "invalid port number"},
        {"http://h:99999999999999999999/", "invalid port number"},
        {"http://h:8a/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://0x100000000/", "invalid IPv4 address"},
        {"http://1..2/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"http://[::1.2.3.04]/", "invalid IPv6 address"},
        {"http://[g::]/", "invalid IPv6 address"},
        {"https://%C2%AD/", "invalid international domain name"},
        {"https://a\xE2\x80\x8D"
         "b.example/",
         "invalid international domain name"},
        {"http://a b/", "invalid domain character"},
        {"http://a%25b/", "invalid domain character"},
        {"http://a%00b/", "invalid domain character"},
        {"http://a^b/", "invalid domain character"},
        {"sc://a<b/", "invalid domain character"},
    };
    for (const auto& c : cases) {
        const auto url = Url::parse(c.input);
        // url->href() is evaluated for the message only when the assertion fails, that is, only
        // when parsing succeeded.
        ASSERT_FALSE(url.ok()) << c.input << " parsed as " << url->href();
        EXPECT_EQ(url.error(), c.error) << c.input;
    }
    const Url mail = parsed("mailto:a@b");
    EXPECT_FALSE(Url::parse("x", &mail).ok());
}

TEST(UrlQuery, AppendPairs) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"response_type", "code"},
        {"redirect_uri", "http://127.0.0.1:38987/oauth/callback"},
        {"scope", "openid profile discord"},
    };
    const std::string encoded =
        "response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A38987%2Foauth%2Fcallback"
        "&scope=openid+profile+discord";
    // The separator depends on the query already present: none adds '?', a non-empty one adds '&',
    // and a bare '?' adds nothing. Values are form-encoded, so spaces become + and ':' and '/' are
    // escaped.
    const HrefCase cases[] = {
        {"https://auth.example/authorize", "https://auth.example/authorize?"},
        {"https://auth.example/authorize?prompt=login",
         "https://auth.example/authorize?prompt=login&"},
        {"https://auth.example/authorize?", "https://auth.example/authorize?"},
    };
    for (const auto& c : cases) {
        Url url = parsed(c.input);
        url.append_query_pairs(pairs);
        EXPECT_EQ(url.href(), std::string(c.href) + encoded) << c.input;
        // Re-parsing the result must not change it, so the appended text needs no further
        // normalisation.
        EXPECT_EQ(parsed(url.href()).href(), url.href()) << "reads back the same";
    }
    Url with_fragment = parsed("https://auth.example/a?x=1#frag");
    with_fragment.append_query_pairs({{"state", "S"}});
    // Pairs go at the end of the query, ahead of the fragment, which is kept.
    EXPECT_EQ(with_fragment.href(), "https://auth.example/a?x=1&state=S#frag");
}

TEST(UrlQuery, SetQuery) {
    Url url = parsed("https://h/p?old#f");
    // The newline is stripped. # is encoded, and so is ' in this special scheme, so all the text
    // stays in the query. nullopt removes the '?', while an empty string keeps it.
    url.set_query("a b'\n#");
    EXPECT_EQ(url.href(), "https://h/p?a%20b%27%23#f");
    url.set_query(std::nullopt);
    EXPECT_EQ(url.href(), "https://h/p#f");
    url.set_query("");
    EXPECT_EQ(url.href(), "https://h/p?#f");
    Url other = parsed("sc://h/p");
    other.set_query("a'b");
    EXPECT_EQ(other.href(), "sc://h/p?a'b");
}

TEST(FormUrlencoded, Serialize) {
    // Space becomes + and the marks *-._ stay, while ~ and ! are escaped. Non-ASCII bytes are
    // escaped one by one. An empty pair still writes =, and pairs are joined by &.
    EXPECT_EQ(form::serialize({{"a b*-._~!", "\xC3\xA4"}}), "a+b*-._%7E%21=%C3%A4");
    EXPECT_EQ(form::serialize({{"k", "+&=%/"}, {"", ""}}), "k=%2B%26%3D%25%2F&=");
    EXPECT_EQ(form::serialize({}), "");
}

TEST(FormUrlencoded, Parse) {
    const form::Pairs expected = {
        {"code", "a b"}, {"state", "S"}, {"state", "T"},
        {"empty", ""},   {"flag", ""},   {"\xC3\xA4", "\xEF\xBF\xBD"},
        {"%zz", "=x"},
    };
    // Parsing turns + into a space and skips empty segments between &. A name without = gets an
    // empty value, and only the first = splits, so ==x yields =x. %zz is kept as written, the
    // invalid byte is replaced, and duplicate names keep their order.
    EXPECT_EQ(form::parse("code=a+b&state=S&&state=T&empty=&flag&%C3%A4=%FF&%zz==x"), expected);
    EXPECT_TRUE(form::parse("").empty());
    EXPECT_TRUE(form::parse("&&").empty());
}

TEST(PercentEncode, NamedSets) {
    // The sample covers the punctuation these sets disagree on, plus DEL and a two-byte non-ASCII
    // sequence that every set escapes. c0_control escapes only those last two. fragment adds
    // space, ", <, > and `, but leaves #, ' and ? alone. A literal % stays as it is wherever %
    // itself is not in the set.
    const std::string sample = " \"#'<>?`{}^/:;=@[\\]|$%&+,!()~\x7F\xC3\xA4";
    const std::pair<EncodeSet, const char*> cases[] = {
        {EncodeSet::c0_control, " \"#'<>?`{}^/:;=@[\\]|$%&+,!()~%7F%C3%A4"},
        {EncodeSet::fragment, "%20%22#'%3C%3E?%60{}^/:;=@[\\]|$%&+,!()~%7F%C3%A4"},
        {EncodeSet::query, "%20%22%23'%3C%3E?`{}^/:;=@[\\]|$%&+,!()~%7F%C3%A4"},
        {EncodeSet::special_query, "%20%22%23%27%3C%3E?`{}^/:;=@[\\]|$%&+,!()~%7F%C3%A4"},
        {EncodeSet::path, "%20%22%23'%3C%3E%3F%60%7B%7D%5E/:;=@[\\]|$%&+,!()~%7F%C3%A4"},
        {EncodeSet::userinfo,
         "%20%22%23'%3C%3E%3F%60%7B%7D%5E%2F%3A%3B%3D%40%5B%5C%5D%7C$%&+,!()~%7F%C3%A4"},
        {EncodeSet::component,
         "%20%22%23'%3C%3E%3F%60%7B%7D%5E%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C!()~%7F%C3%A4"},
        {EncodeSet::form_urlencoded,
         "%20%22%23%27%3C%3E%3F%60%7B%7D%5E%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C%21%28%29%7E"
         "%7F%C3%A4"},
    };
    // Compared with query, special_query adds '. path adds ?, `, {, } and ^. userinfo adds /, :,
    // ;, =, @, [, \, ] and | on top of path. component adds $, %, &, + and , on top of userinfo.
    // form_urlencoded adds ', !, (, ) and ~ on top of component.
    for (const auto& [set, expected] : cases) {
        EXPECT_EQ(pvl::url::percent_encode(sample, set), expected) << static_cast<int>(set);
    }
}

}  // namespace
