/*
 * Turns JSON text into parsed values and syntax-checked skips, one byte at a time, and gives each
 * error a line and column. `peek_ws` skips white space, and `bump` consumes one byte. The number,
 * string and literal readers all advance the shared cursor `i_` over the one borrowed text.
 * `value` builds values by recursion and stops at a fixed depth. `skip_value` checks the same
 * grammar with an explicit bracket stack instead, so it needs no depth limit. After the top-level
 * value, a caller uses `finish` to check that nothing but white space follows.
 */
#include "support/json_scanner.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "support/text.h"

namespace pvl::json::detail {

namespace {

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Writes one code point as UTF-8 in one to four bytes, chosen by its range. For example, 0xE9
// becomes 0xC3 0xA9: 0xC0|(0xE9>>6) and 0x80|(0xE9&0x3F). `escape` combines or rejects surrogates
// first, so only scalar values up to 0x10FFFF reach it.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// For a decimal number text that did not fit a double: whether it is too large (rather than too
// close to zero). Compares the decimal exponent of its first significant digit with 0.
bool too_large(std::string_view t) {
    std::size_t i = 0;
    if (t[i] == '-')
        ++i;
    std::int64_t first_digit_exp = 0;
    bool found = false;
    std::int64_t int_digits = 0;
    std::size_t int_start = i;
    // Only runs on text that `number` has already accepted, so the digits and exponent here are
    // well formed.
    while (i < t.size() && is_digit(t[i]))
        ++i;
    int_digits = static_cast<std::int64_t>(i - int_start);
    for (std::size_t k = int_start; k < i; ++k) {
        if (t[k] != '0') {
            // The exponent of the first nonzero integer digit. For "0123" there are 4 digits and
            // the '1' is at offset 1, giving 4-1-1 = 2, because the value is 1.23 times 10 to the
            // 2.
            first_digit_exp = int_digits - static_cast<std::int64_t>(k - int_start) - 1;
            found = true;
            break;
        }
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        std::size_t frac_start = i;
        while (i < t.size() && is_digit(t[i])) {
            if (!found && t[i] != '0') {
                // The integer part was all zeros, so the first nonzero fraction digit sets the
                // exponent. In "0.0005" the '5' is at offset 3, giving -4.
                first_digit_exp = -static_cast<std::int64_t>(i - frac_start) - 1;
                found = true;
            }
            ++i;
        }
    }
    std::int64_t exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool neg = false;
        if (t[i] == '+' || t[i] == '-')
            neg = t[i++] == '-';
        for (; i < t.size(); ++i) {
            // Growth stops once the exponent passes a billion, so the int64 cannot overflow, and
            // the sign still decides the outcome.
            if (exp < 1'000'000'000)
                exp = exp * 10 + (t[i] - '0');
        }
        if (neg)
            exp = -exp;
    }
    // "1e400" gives 0+400 > 0, so it is too large. "0.0005e-400" gives -4-400, so it underflows. A
    // text of zeros only leaves `found` false and counts as too small.
    return found && first_digit_exp + exp > 0;
}

}  // namespace

int Scanner::peek_ws() {
    while (i_ < s_.size()) {
        char c = s_[i_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
            break;
        ++i_;
    }
    return peek();
}

Error Scanner::error_at(std::size_t index, std::string_view message) const {
    std::size_t line = 1, column = 0;
    for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
        if (s_[k] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return err(text::format("{} at line {} column {}",
                            {message, std::to_string(line), std::to_string(column)}));
}

Error Scanner::peek_error(std::string_view message) const {
    // Reports as if the peeked byte had been consumed. At the end of the text there is no byte to
    // count, so the position stops at the text's size.
    return error_at(i_ < s_.size() ? i_ + 1 : s_.size(), message);
}

// Consumes each byte before it compares it, so a mismatch is reported just after the wrong byte.
Result<void> Scanner::literal(std::string_view rest) {
    for (char expected : rest) {
        if (i_ >= s_.size())
            return here("EOF while parsing a value");
        if (s_[i_++] != expected)
            return here("expected ident");
    }
    return {};
}

Result<Number> Scanner::number() {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative)
        bump();

    int c = peek();
    if (c < 0)
        return here("EOF while parsing a value");
    // The first byte is consumed before it is judged, so an error from `here` includes it in the
    // column.
    bump();
    if (c == '0') {
        // A leading zero may not be followed by more digits: "012" is refused, while "0", "0.5"
        // and "0e1" are accepted.
        if (is_digit(peek()))
            return peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek()))
            bump();
    } else {
        return here("invalid number");
    }
    bool integer = true;
    if (peek() == '.') {
        integer = false;
        bump();
        if (!is_digit(peek()))
            return peek_error(peek() < 0 ? "EOF while parsing a value" : "invalid number");
        while (is_digit(peek()))
            bump();
    }
    if (peek() == 'e' || peek() == 'E') {
        integer = false;
        bump();
        if (peek() == '+' || peek() == '-')
            bump();
        c = peek();
        if (c < 0)
            return here("EOF while parsing a value");
        bump();
        if (!is_digit(c))
            return here("invalid number");
        while (is_digit(peek()))
            bump();
    }
    // The whole token, sign included, is kept to pass to `from_chars` and `too_large`.
    const std::string_view t = s_.substr(start, i_ - start);

    Number n;
    if (integer) {
        std::uint64_t sig = 0;
        bool overflow = false;
        for (std::size_t k = negative ? 1 : 0; k < t.size(); ++k) {
            const auto digit = static_cast<std::uint64_t>(t[k] - '0');
            // Checks before each multiply-add that sig*10+digit will fit. For
            // "18446744073709551616" the last step would exceed 18446744073709551615, so the token
            // is sent to the double path instead.
            if (sig > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
                break;
            }
            sig = sig * 10 + digit;
        }
        if (!overflow) {
            if (!negative) {
                n.kind = Number::Kind::u64;
                n.u = sig;
                return n;
            }
            // -0 has no integer form; it stays the double -0.0.
            if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
                n.kind = Number::Kind::i64;
                // The bound 2^63 lets "-9223372036854775808" fit. Unsigned 0-sig wraps to 2^63,
                // and converting that to int64 gives the minimum value.
                n.i = static_cast<std::int64_t>(0 - sig);
                return n;
            }
        }
    }
    n.kind = Number::Kind::f64;
    auto r = std::from_chars(t.data(), t.data() + t.size(), n.f);
    // `from_chars` signals both overflow and underflow as out of range, and `too_large` tells them
    // apart. Underflow becomes a signed zero instead of an error.
    if (r.ec == std::errc::result_out_of_range) {
        if (too_large(t))
            return here("number out of range");
        n.f = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc{} || r.ptr != t.data() + t.size()) {
        return error_at(start, "invalid number");
    }
    return n;
}

Result<std::uint16_t> Scanner::hex4() {
    // When fewer than four bytes are left, the cursor moves to the end, so the EOF error points at
    // the end of the text.
    if (s_.size() - i_ < 4) {
        i_ = s_.size();
        return here("EOF while parsing a string");
    }
    std::uint16_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        int h = text::hex_value(s_[i_ + k]);
        if (h < 0)
            ok = false;
        v = static_cast<std::uint16_t>(v * 16 + (h < 0 ? 0 : h));
    }
    i_ += 4;
    if (!ok)
        return here("invalid escape");
    return v;
}

Result<void> Scanner::escape(std::string& out) {
    if (i_ >= s_.size())
        return here("EOF while parsing a string");
    const char c = s_[i_++];
    switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return {};
        case 'b':
            out += '\b';
            return {};
        case 'f':
            out += '\f';
            return {};
        case 'n':
            out += '\n';
            return {};
        case 'r':
            out += '\r';
            return {};
        case 't':
            out += '\t';
            return {};
        case 'u':
            break;
        default:
            return here("invalid escape");
    }
    auto hi = hex4();
    if (!hi)
        return hi.take_error();
    std::uint32_t cp = *hi;
    // A low surrogate may only follow a high one, so one that comes first is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF)
        return here("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (char expected : {'\\', 'u'}) {
            if (i_ >= s_.size())
                return here("EOF while parsing a string");
            if (s_[i_++] != expected)
                return here("unexpected end of hex escape");
        }
        auto lo = hex4();
        if (!lo)
            return lo.take_error();
        if (*lo < 0xDC00 || *lo > 0xDFFF)
            return here("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
    }
    append_utf8(out, cp);
    return {};
}

Result<void> Scanner::string(std::string& out) {
    for (;;) {
        // Finds the longest run of plain ASCII with no quote, backslash or control byte, and
        // copies it with one append.
        std::size_t run = i_;
        while (run < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[run]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                break;
            ++run;
        }
        out.append(s_.substr(i_, run - i_));
        i_ = run;
        if (i_ >= s_.size())
            return here("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return {};
        }
        if (c == '\\') {
            ++i_;
            if (auto r = escape(out); !r)
                return r;
        } else if (c < 0x20) {
            ++i_;
            return here("control character (\\u0000-\\u001F) found while parsing a string");
        } else {
            // A byte of 0x80 or above starts a multi-byte sequence, which is copied unchanged. A
            // length of 0 is treated as invalid, and the error counts the first byte as consumed.
            const std::size_t n = text::utf8_sequence_length(s_, i_);
            if (n == 0) {
                ++i_;
                return here("invalid UTF-8 in string");
            }
            out.append(s_.substr(i_, n));
            i_ += n;
        }
    }
}

// Applies the same grammar and error messages as `value` without building anything. String
// contents go into one reused buffer and are thrown away. Each non-empty container pushes its
// closing bracket. After each finished value, the inner loop pops the brackets that close there,
// or consumes a comma (and in an object the next key and colon), then returns to read the next
// value. The method returns once the stack is empty.
Result<void> Scanner::skip_value() {
    std::string scratch;
    std::vector<char> open;  // the closing bracket of each container around the value
    // At '"' inside an object: the key and its colon.
    const auto member_key = [&]() -> Result<void> {
        bump();
        scratch.clear();
        if (auto r = string(scratch); !r)
            return r;
        const int c = peek_ws();
        if (c != ':')
            return peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`");
        bump();
        return {};
    };
    for (;;) {
        int c = peek_ws();
        Result<void> r;
        switch (c) {
            case -1:
                return peek_error("EOF while parsing a value");
            case 'n':
                bump();
                r = literal("ull");
                break;
            case 't':
                bump();
                r = literal("rue");
                break;
            case 'f':
                bump();
                r = literal("alse");
                break;
            case '"':
                bump();
                scratch.clear();
                r = string(scratch);
                break;
            case '[':
                bump();
                c = peek_ws();
                if (c == ']') {
                    bump();
                    break;
                }
                if (c < 0)
                    return peek_error("EOF while parsing a list");
                open.push_back(']');
                // Goes straight on to the first element, with ']' on the stack waiting for it.
                continue;
            case '{':
                bump();
                c = peek_ws();
                if (c == '}') {
                    bump();
                    break;
                }
                if (c < 0)
                    return peek_error("EOF while parsing an object");
                if (c != '"')
                    return peek_error("key must be a string");
                if (auto k = member_key(); !k)
                    return k;
                open.push_back('}');
                // The key and colon are already consumed, so the loop next reads the member's
                // value.
                continue;
            default:
                if (c == '-' || is_digit(c)) {
                    auto n = number();
                    if (!n)
                        return n.take_error();
                    break;
                }
                return peek_error("expected value");
        }
        if (!r)
            return r;
        // After a value: close what ends here, stop at the next element or member.
        for (;;) {
            if (open.empty())
                return {};
            c = peek_ws();
            if (c == open.back()) {
                bump();
                open.pop_back();
                continue;
            }
            // In an array, a comma only needs a check that no ']' follows. The outer loop then
            // reads the next element, or reports EOF.
            if (open.back() == ']') {
                if (c != ',')
                    return peek_error(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
                bump();
                if (peek_ws() == ']')
                    return peek_error("trailing comma");
                break;
            }
            if (c != ',')
                return peek_error(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
            bump();
            c = peek_ws();
            if (c == '}')
                return peek_error("trailing comma");
            if (c < 0)
                return peek_error("EOF while parsing a value");
            if (c != '"')
                return peek_error("key must be a string");
            if (auto k = member_key(); !k)
                return k;
            break;
        }
    }
}

// The cursor is left just past the value. Errors from nested calls are passed up unchanged.
Result<Value> Scanner::value(int depth) {
    const int c = peek_ws();
    switch (c) {
        case -1:
            return peek_error("EOF while parsing a value");
        case 'n': {
            bump();
            if (auto r = literal("ull"); !r)
                return r.take_error();
            return Value();
        }
        case 't': {
            bump();
            if (auto r = literal("rue"); !r)
                return r.take_error();
            return Value(true);
        }
        case 'f': {
            bump();
            if (auto r = literal("alse"); !r)
                return r.take_error();
            return Value(false);
        }
        case '"': {
            bump();
            std::string s;
            if (auto r = string(s); !r)
                return r.take_error();
            return Value(std::move(s));
        }
        case '[': {
            // Checked before the bracket is consumed. With a limit of 128, value(126) may still
            // open a container but value(127) may not, so at most 127 containers can be nested.
            if (depth + 1 >= kMaxDepth)
                return peek_error("recursion limit exceeded");
            bump();
            Array items;
            int n = peek_ws();
            if (n == ']') {
                bump();
                return Value(std::move(items));
            }
            if (n < 0)
                return peek_error("EOF while parsing a list");
            for (;;) {
                auto item = value(depth + 1);
                if (!item)
                    return item;
                items.push_back(std::move(*item));
                n = peek_ws();
                if (n == ']') {
                    bump();
                    return Value(std::move(items));
                }
                if (n != ',')
                    return peek_error(n < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
                bump();
                // Only ']' right after a comma is checked here. At the end of the text, the next
                // value() call reports the EOF.
                if (peek_ws() == ']')
                    return peek_error("trailing comma");
            }
        }
        case '{': {
            if (depth + 1 >= kMaxDepth)
                return peek_error("recursion limit exceeded");
            bump();
            Object members;
            int n = peek_ws();
            if (n == '}') {
                bump();
                return Value(std::move(members));
            }
            if (n < 0)
                return peek_error("EOF while parsing an object");
            for (;;) {
                if (n != '"')
                    return peek_error("key must be a string");
                bump();
                std::string key;
                if (auto r = string(key); !r)
                    return r.take_error();
                n = peek_ws();
                if (n != ':')
                    return peek_error(n < 0 ? "EOF while parsing an object" : "expected `:`");
                bump();
                auto member = value(depth + 1);
                if (!member)
                    return member;
                // A repeated key replaces the earlier one, so {"a":1,"a":2} keeps a = 2.
                members.insert_or_assign(std::move(key), std::move(*member));
                n = peek_ws();
                if (n == '}') {
                    bump();
                    return Value(std::move(members));
                }
                if (n != ',')
                    return peek_error(n < 0 ? "EOF while parsing an object"
                                            : "expected `,` or `}`");
                bump();
                n = peek_ws();
                if (n == '}')
                    return peek_error("trailing comma");
                if (n < 0)
                    return peek_error("EOF while parsing a value");
            }
        }
        default:
            if (c == '-' || is_digit(c)) {
                auto num = number();
                if (!num)
                    return num.take_error();
                switch (num->kind) {
                    case Number::Kind::u64:
                        return Value(num->u);
                    case Number::Kind::i64:
                        return Value(num->i);
                    case Number::Kind::f64:
                        return Value(num->f);
                }
            }
            return peek_error("expected value");
    }
}

// Any byte other than white space after the top-level value is an error, and it counts that byte
// as consumed.
Result<void> Scanner::finish() {
    if (peek_ws() >= 0)
        return peek_error("trailing characters");
    return {};
}

}  // namespace pvl::json::detail
