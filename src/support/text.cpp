/*
 * Scans UTF-8 and provides small ASCII text helpers. utf8_sequence is the one validator:
 * utf8_lossy, is_valid_utf8 and utf8_sequence_length each step through their input with it.
 * cut_chars and count_chars only look for bytes that are not continuation bytes, so their counts
 * are right only for valid input. The other functions do percent decoding, ASCII case folding,
 * "{}" template filling and errno text, and none of them keeps state.
 */
#include "support/text.h"

#include <cstring>

namespace pvl::text {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
// On failure `bad` receives how many bytes form the maximal invalid subsequence.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80)
        return 1;
    std::size_t need;
    // lo and hi bound only the first continuation byte and are reset after it. E0 needs A0 or more
    // to exclude overlong forms, ED stops at 9F to exclude surrogates, F0 needs 90 or more, and F4
    // stops at 8F to stay at or below U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        // Bytes 80–C1 and F5–FF never start a sequence, so bad stays 1.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // bad counts the lead byte plus the continuation bytes that passed. For "E2 82 41", bad is
        // 2, and the 'A' is scanned again as the start of the next sequence.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char n = b(i + k);
        if (n < lo || n > hi) {
            bad = k;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
    std::size_t bad;
    return utf8_sequence(bytes, i, bad);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad;
        std::size_t n = utf8_sequence(bytes, i, bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            // Each invalid run becomes one U+FFFD, encoded as EF BF BD. bad is at least 1, so the
            // loop always advances.
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad;
        std::size_t n = utf8_sequence(bytes, i, bad);
        if (!n)
            return false;
        i += n;
    }
    return true;
}

std::string cut_chars(std::string_view utf8, std::size_t max_chars) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Only lead bytes are counted. Cutting at the lead byte numbered max_chars keeps
        // multi-byte characters whole. max_chars 0 gives "".
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            if (count == max_chars)
                return std::string(utf8.substr(0, i));
            ++count;
        }
    }
    return std::string(utf8);
}

std::size_t count_chars(std::string_view utf8) {
    std::size_t count = 0;
    for (char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view in) {
    const auto hex = hex_value;
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits after '%' must be hex, or the '%' is copied literally, as in "%4" at the end
        // or "%zz". Example: "%41b" gives "Ab".
        if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

std::string to_lower_ascii(std::string_view in) {
    std::string out(in);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string format(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto it = args.begin();
    std::size_t i = 0;
    while (i < pattern.size()) {
        // A "{}" left over after the arguments run out is copied as it is, and extra arguments are
        // ignored.
        if (pattern.compare(i, 2, "{}") == 0 && it != args.end()) {
            out.append(*it++);
            i += 2;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

std::string os_error(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    return msg;
}

}  // namespace pvl::text
