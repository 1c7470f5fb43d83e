/*
 * Turns a URL's host text into its kind and serialised form. parse_host sends bracketed input to
 * the IPv6 parser and opaque hosts to a character check with C0 encoding. For other hosts it
 * percent-decodes, maps the text to ASCII through libidn2, rejects forbidden characters, and hands
 * names whose last label is numeric to the IPv4 parser. Both address parsers re-serialise
 * canonically, so different spellings of one address give the same text.
 */
#include "support/url_host.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/text.h"

namespace pvl::url::detail {

namespace {

bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_char(unsigned char c) {
    // Domains forbid everything hosts do, plus all C0 controls, "%" and DEL.
    return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// One dotted part: decimal, octal with a leading 0 or hexadecimal after 0x. Values that do not
// fit 32 bits are clamped above the IPv4 range, which fails the caller's range checks alike.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty())
        return std::nullopt;
    int radix = 10;
    // A lone "0" stays decimal because both prefixes need two characters. "0x" alone leaves an
    // empty part and yields 0.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        // hex_value serves all three radices, and a digit at or above the radix fails. So "08" is
        // refused while "0x1F" gives 31.
        const int d = text::hex_value(c);
        if (d < 0 || d >= radix)
            return std::nullopt;
        // Accumulation stops once the value passes 32 bits. The value stays at most
        // 0xFFFFFFFF*16+15, so the 64-bit number cannot wrap.
        if (value <= 0xFFFFFFFFull)
            value = value * radix + d;
    }
    return value;
}

// One trailing dot is ignored. "1.2.3.4." checks "4", "example.com" checks "com" (where 'c' is not
// a decimal digit), and "foo.09" counts as numeric and then fails in parse_ipv4.
bool ends_in_number(std::string_view input) {
    if (input.empty())
        return false;
    if (input.back() == '.')
        input.remove_suffix(1);
    const std::size_t dot = input.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    if (last.empty())
        return false;
    bool all_digits = true;
    for (char c : last)
        all_digits = all_digits && is_digit(c);
    return all_digits || parse_ipv4_number(last).has_value();
}

Result<Host> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            break;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
    // A single trailing empty part is dropped, but "1.2.3.4.." still leaves an empty part, which
    // parse_ipv4_number refuses.
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return err("invalid IPv4 address");
    std::array<std::uint64_t, 4> numbers{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto n = parse_ipv4_number(parts[i]);
        if (!n)
            return err("invalid IPv4 address");
        numbers[i] = *n;
    }
    const std::size_t count = parts.size();
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255)
            return err("invalid IPv4 address");
    }
    // The last number fills all remaining bytes: below 2^32 alone, below 2^24 after one number,
    // and below 2^8 after three.
    if (numbers[count - 1] >= (1ull << (8 * (5 - count))))
        return err("invalid IPv4 address");
    std::uint32_t address = static_cast<std::uint32_t>(numbers[count - 1]);
    for (std::size_t i = 0; i + 1 < count; ++i) {
        address += static_cast<std::uint32_t>(numbers[i]) << (8 * (3 - i));
    }
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!text.empty())
            text += '.';
        text += std::to_string((address >> shift) & 0xFF);
    }
    return Host{HostKind::ipv4, std::move(text)};
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written "::".
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0)
            continue;
        ignore0 = false;
        if (i == best_start) {
            // At index 0 both colons are written here. Elsewhere the previous piece's ":" supplies
            // the first one. [1,0,0,2,0,0,0,3] gives "[1:0:0:2::3]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const std::uint16_t v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int d = (v >> shift) & 0xF;
            // Leading zeros are dropped, and shift 0 makes a zero piece still print "0".
            if (d || started || shift == 0) {
                out += kHex[d];
                started = true;
            }
        }
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

Result<Host> parse_ipv6(std::string_view input) {
    const auto fail = [] { return err("invalid IPv6 address"); };
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = input.size();
    // Returns -1 past the end, so every lookahead doubles as an end check.
    const auto at = [&](std::size_t i) -> int {
        return i < n ? static_cast<unsigned char>(input[i]) : -1;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return fail();
        p += 2;
        // A leading "::" counts as one piece and marks where the zero run goes.
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8)
            return fail();
        if (at(p) == ':') {
            if (compress != -1)
                return fail();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits make up one piece.
        while (length < 4 && at(p) != -1 && text::hex_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + text::hex_value(static_cast<char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return fail();
            // A "." after the digits means an embedded IPv4 address. The digits are read again as
            // decimal, and it needs two free pieces, so the piece index cannot exceed 6.
            p -= length;
            if (piece > 6)
                return fail();
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail();
                    }
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p))))
                    return fail();
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return fail();
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255)
                        return fail();
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return fail();
            break;
        } else if (at(p) == ':') {
            ++p;
            // A trailing single ":" is refused.
            if (at(p) == -1)
                return fail();
        } else if (at(p) != -1) {
            return fail();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces written after the "::" to the end. For "1::2" the pieces are
        // [1,2,0,...] with compress 1, and one swap gives [1,0,0,0,0,0,0,2].
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail();
    }
    return Host{HostKind::ipv6, serialize_ipv6(address)};
}

Result<Host> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (is_forbidden_host_char(static_cast<unsigned char>(c))) {
            return err("invalid domain character");
        }
    }
    // Apart from the forbidden characters, the text is kept, with only C0 controls and non-ASCII
    // bytes percent-encoded. Empty input gives the empty kind.
    return Host{input.empty() ? HostKind::empty : HostKind::opaque,
                percent_encode(input, EncodeSet::c0_control)};
}

bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// The characters that transitional and non-transitional processing treat differently.
bool has_deviation(std::string_view s) {
    for (std::string_view d : {"\u00DF", "\u1E9E", "\u03C2", "\u200C", "\u200D"}) {
        if (s.find(d) != std::string_view::npos)
            return true;
    }
    return false;
}

std::optional<std::string> idn2_ascii(const std::string& input, int flags) {
    char* out = nullptr;
    // Output is kept only on IDN2_OK, and any buffer libidn2 handed back is freed on every path.
    const int rc = idn2_to_ascii_8z(input.c_str(), &out, flags);
    std::optional<std::string> result;
    if (rc == IDN2_OK && out)
        result.emplace(out);
    if (out)
        idn2_free(out);
    return result;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
    // An ASCII domain is only lower-cased, even when a label looks like an A-label.
    if (is_ascii(domain))
        return text::to_lower_ascii(domain);
    const std::string input(domain);
    auto ascii = idn2_ascii(input, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // libidn2's non-transitional mode also refuses what IDNA2008 calls NV8 (symbols such as
    // U+2603), which UTS #46 keeps; its transitional mode keeps them and differs only for the
    // deviation characters, so it stands in when none of those is present.
    if (!ascii && !has_deviation(input)) {
        ascii = idn2_ascii(input, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
    }
    // An empty conversion result is refused like a failed one.
    if (!ascii || ascii->empty())
        return err("invalid international domain name");
    return text::to_lower_ascii(*ascii);
}

}  // namespace

Result<Host> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" or a missing "]" fails before the IPv6 parser runs.
        if (input.size() < 2 || input.back() != ']')
            return err("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (opaque)
        return parse_opaque_host(input);
    // Percent-decoding and the U+FFFD repair happen before IDNA mapping.
    const std::string domain = text::utf8_lossy(text::percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii)
        return ascii.take_error();
    // The check runs on the mapped text, so characters revealed by decoding are caught too, for
    // example "%2F" decoding to "/".
    for (char c : *ascii) {
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) {
            return err("invalid domain character");
        }
    }
    // The numeric check comes last, after mapping, so full-width digits that map to ASCII digits
    // also reach the IPv4 parser.
    if (ends_in_number(*ascii))
        return parse_ipv4(*ascii);
    return Host{HostKind::domain, std::move(*ascii)};
}

}  // namespace pvl::url::detail
