/*
 * Parses, prints and orders semantic version strings. parse first splits off the build part after
 * the first '+', then the pre-release after the first '-' of what is left, and then needs exactly
 * three dot-separated decimal numbers. valid_identifiers checks the two optional parts and
 * parse_number checks the three numbers. The ordering skips build, compares the numbers, and then
 * walks the pre-release identifiers in pairs using split_dots. to_string rebuilds the text and
 * leaves out an empty pre-release or build part.
 */
#include "support/semver.h"

#include <charconv>
#include <vector>

namespace pvl::semver {

namespace {

// Empty text and leading zeros such as "01" fail before conversion. from_chars fails on values
// above 64 bits, and the end-pointer check rejects trailing characters, so "1x" fails.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0'))
        return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// With numeric_rule (pre-release) an all-digit identifier with a leading zero is rejected: "rc.01"
// fails, while build text "b.01" passes. Empty identifiers from "a..b" or a trailing dot fail in
// both modes.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
    if (s.empty())
        return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        if (id.empty())
            return false;
        bool all_digits = true;
        for (char c : id) {
            bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '-';
            if (!alnum)
                return false;
            if (c < '0' || c > '9')
                all_digits = false;
        }
        if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0')
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

// Always returns at least one part: "a..b" gives ["a", "", "b"] and "" gives [""].
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
        if (dot == std::string_view::npos)
            return parts;
        start = dot + 1;
    }
}

}  // namespace

// '+' is split off first, so a '-' inside build metadata ("1.0.0+x-y") is not read as a
// pre-release. For example, "1.2.3-rc.1+b5" gives build "b5", then pre "rc.1", then core 1, 2, 3.
Result<Version> Version::parse(std::string_view text) {
    const std::string bad = "invalid semantic version: " + std::string(text);
    Version v;
    std::string_view rest = text;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(v.build, false))
            return err(bad);
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(v.pre, true))
            return err(bad);
        rest = rest.substr(0, dash);
    }
    auto core = split_dots(rest);
    if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
        !parse_number(core[2], v.patch)) {
        return err(bad);
    }
    return v;
}

std::string Version::to_string() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty())
        s += "-" + pre;
    if (!build.empty())
        s += "+" + build;
    return s;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // A release ranks above any pre-release of the same numbers.
    if (a.pre.empty() || b.pre.empty())
        return a.pre.empty() <=> b.pre.empty();
    // Here both versions have the same numbers and non-empty pre-release parts. The result is
    // 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0.
    auto x = split_dots(a.pre), y = split_dots(b.pre);
    auto numeric = [](std::string_view id) {
        return id.find_first_not_of("0123456789") == std::string_view::npos;
    };
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        bool xn = numeric(x[i]), yn = numeric(y[i]);
        if (xn && yn) {
            // By value, however long: numeric identifiers carry no leading zeros.
            if (auto c = x[i].size() <=> y[i].size(); c != 0)
                return c;
            // The lengths are equal, so comparing the characters compares the values: "9" < "10"
            // is settled by length, and "12" < "13" is settled here.
            if (auto c = x[i].compare(y[i]); c != 0)
                return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (xn != yn) {
            // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x[i].compare(y[i]); c != 0) {
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    // When every shared identifier is equal, the one with more identifiers ranks higher: "alpha" <
    // "alpha.1".
    return x.size() <=> y.size();
}

}  // namespace pvl::semver
