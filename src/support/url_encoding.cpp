/*
 * Builds one 256-entry lookup table per percent-encode set at compile time, then encodes text byte
 * by byte against the chosen table. Form serialising uses the widest set and writes blanks as "+".
 * Form parsing splits on "&", turns "+" into blanks, percent-decodes each name and value and
 * repairs invalid UTF-8.
 */
#include <array>

#include "support/text.h"
#include "support/url.h"

namespace pvl::url {

namespace {

using Table = std::array<bool, 256>;

constexpr Table make_table(EncodeSet set) {
    Table t{};
    for (int c = 0; c < 256; ++c)
        t[c] = c < 0x20 || c > 0x7E;
    const auto add = [&t](std::string_view chars) {
        for (char c : chars)
            t[static_cast<unsigned char>(c)] = true;
    };
    // The fallthroughs chain the sets: form_urlencoded holds component, which holds userinfo,
    // which holds path, and special_query holds query; fragment and c0_control stand alone.
    switch (set) {
        case EncodeSet::c0_control:
            break;
        case EncodeSet::fragment:
            add(" \"<>`");
            break;
        case EncodeSet::special_query:
            add("'");
            [[fallthrough]];
        case EncodeSet::query:
            add(" \"#<>");
            break;
        case EncodeSet::form_urlencoded:
            add("!'()~");
            [[fallthrough]];
        case EncodeSet::component:
            add("$%&+,");
            [[fallthrough]];
        case EncodeSet::userinfo:
            add("/:;=@[\\]^|");
            [[fallthrough]];
        case EncodeSet::path:
            add(" \"#<>?^`{}");
            break;
    }
    return t;
}

// Indexed by static_cast<int>(EncodeSet), so the entries must keep the enum's order.
constexpr std::array<Table, 8> kTables = {
    make_table(EncodeSet::c0_control), make_table(EncodeSet::fragment),
    make_table(EncodeSet::query),      make_table(EncodeSet::special_query),
    make_table(EncodeSet::path),       make_table(EncodeSet::userinfo),
    make_table(EncodeSet::component),  make_table(EncodeSet::form_urlencoded),
};

constexpr char kHex[] = "0123456789ABCDEF";

// With space_as_plus, a blank is handled before the table lookup. "é" (0xC3 0xA9) becomes "%C3%A9"
// and "a b" becomes "a+b".
void encode_into(std::string& out, std::string_view text, const Table& table, bool space_as_plus) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (space_as_plus && c == ' ') {
            out += '+';
        } else if (table[c]) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

}  // namespace

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    // Only a lower bound, because each encoded byte takes three characters.
    out.reserve(text.size());
    encode_into(out, text, kTables[static_cast<int>(set)], false);
    return out;
}

namespace form_urlencoded {

std::string serialize(const Pairs& pairs) {
    const Table& table = kTables[static_cast<int>(EncodeSet::form_urlencoded)];
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Every pair writes at least "=", so "&" goes before every pair but the first. {{"a
        // b","1&2"}} gives "a+b=1%262".
        if (!out.empty())
            out += '&';
        encode_into(out, name, table, true);
        out += '=';
        encode_into(out, value, table, true);
    }
    return out;
}

Pairs parse(std::string_view input) {
    Pairs pairs;
    std::size_t start = 0;
    // The "<=" lets the item after the last "&" be read, and start then passes the end. "a=1&&b"
    // yields ("a","1") and ("b",""); empty input yields no pairs.
    while (start <= input.size()) {
        std::size_t end = input.find('&', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view item = input.substr(start, end - start);
        start = end + 1;
        if (item.empty())
            continue;
        // Only the first "=" splits, so "a=b=c" gives the name "a" and the value "b=c".
        const std::size_t eq = item.find('=');
        std::string name(item.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        // "+" becomes a blank before decoding, so "%2B" still decodes to a literal "+".
        for (char& c : name) {
            if (c == '+')
                c = ' ';
        }
        for (char& c : value) {
            if (c == '+')
                c = ' ';
        }
        pairs.emplace_back(text::utf8_lossy(text::percent_decode(name)),
                           text::utf8_lossy(text::percent_decode(value)));
    }
    return pairs;
}

}  // namespace form_urlencoded

}  // namespace pvl::url
