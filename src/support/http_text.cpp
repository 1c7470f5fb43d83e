// The parts of the HTTP client that are plain text work: reason phrases, method tokens and
// decoding a body by its charset.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/http.h"
#include "support/text.h"

namespace pvl::http {

namespace {

// The registered reason phrases; 418 keeps its well-known phrase although the registry marks the
// code unused.
std::string_view reason_phrase(int code) {
    // Only codes with a registered phrase, plus 418, get one; every other value, negative or above
    // 599 included, falls to the empty view that status_text() replaces.
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

// The token characters of HTTP: digits, ASCII letters and the fifteen listed marks. Bytes of 0x80
// and above fail, so a method or charset name holding non-ASCII text is refused.
bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Strips only spaces and tabs, HTTP's optional whitespace, from both ends; an all-blank view comes
// back empty.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Writes one, two or three bytes, which covers every value below 0x10000; its callers here pass
// only byte values and entries of the 16-bit table below.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Web content labelled Latin-1 or ASCII is in practice windows-1252, which is how browsers read
// it; the five unassigned bytes map to the C1 controls of the same value.
std::string decode_windows_1252(std::string_view bytes) {
    static constexpr std::uint16_t k80[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    // ASCII bytes stay one byte and the others grow to two or three, so this is only a first
    // guess; the string still grows past it when needed.
    out.reserve(bytes.size() + bytes.size() / 2);
    for (unsigned char c : bytes) {
        // Bytes 0x80 to 0x9F go through the table and every other byte is its own code point: 0xE9
        // gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
        append_utf8(out, c >= 0x80 && c < 0xA0 ? k80[c - 0x80] : c);
    }
    return out;
}

// An exact, case-sensitive comparison; charset_of() has already lowered the label, so every name
// listed must be lower case.
bool label_in(std::string_view label, std::initializer_list<std::string_view> names) {
    for (auto n : names) {
        if (label == n)
            return true;
    }
    return false;
}

// iconv's UTF-8 as text: some of glibc's decoders ("ucs4", "wchar_t", even "utf'8") hand on
// values above U+10FFFF, as four- to six-byte forms. Each such form whole, and every other byte
// that is not UTF-8, becomes one U+FFFD.
std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // A well-formed sequence, as text::utf8_sequence_length judges it, is copied through
        // unchanged.
        if (const std::size_t n = text::utf8_sequence_length(bytes, i); n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // A lead byte from 0xF0 to 0xFD claims a form of four, five or six bytes by its top bits.
        // If any claimed byte is missing or is not a continuation byte, the form shrinks to one,
        // so only that lead byte is replaced. For example, F8 88 80 80 80 becomes one U+FFFD and i
        // moves on by 5.
        std::size_t form = lead >= 0xF0 && lead <= 0xFD ? (lead >= 0xFC ? 6 : lead >= 0xF8 ? 5 : 4)
                                                        : 1;
        for (std::size_t k = 1; k < form; ++k) {
            if (i + k >= bytes.size() || (static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80)
                form = 1;
        }
        out += "\xEF\xBF\xBD";
        i += form;
    }
    return out;
}

// Nothing when iconv does not know the charset.
std::optional<std::string> decode_with_iconv(std::string_view bytes, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string out;
    char buf[4096];
    // iconv() takes a non-const input pointer but only reads through it and advances it.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = buf;
        std::size_t o_left = sizeof buf;
        // Converts as much as fits into the 4096-byte buffer; whatever was written is appended
        // before the return code is looked at, so no output is lost on any path.
        std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, static_cast<std::size_t>(o - buf));
        if (rc != static_cast<std::size_t>(-1))
            break;
        // E2BIG only means the buffer filled up; it has just been emptied into out, so conversion
        // simply resumes.
        if (errno == E2BIG)
            continue;
        out += "\xEF\xBF\xBD";
        if (errno == EINVAL)
            break;  // cut off inside a sequence at the end
        // EILSEQ: the byte that cannot be decoded is skipped after its replacement character, and
        // decoding goes on from the next byte.
        ++in;
        --in_left;
    }
    char* o = buf;
    std::size_t o_left = sizeof buf;
    // A call with no input lets a stateful decoder write the bytes it still owes and return to its
    // initial state.
    iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    iconv_close(cd);
    // iconv's output passes through valid_utf8(), so values above U+10FFFF never reach the caller.
    return valid_utf8(out);
}

std::optional<std::string> charset_of(std::string_view content_type) {
    // Only the parameters after the first ';' are looked at. The first one named charset, in any
    // letter case, wins; a parameter without '=' is skipped.
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        std::size_t next = rest.find(';');
        std::string_view param = trim_ows(rest.substr(0, next));
        // pos moves to the next ';' in the whole string, or to npos after the last parameter,
        // which ends the loop.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
        std::size_t eq = param.find('=');
        if (eq == std::string_view::npos)
            continue;
        if (!text::iequals_ascii(trim_ows(param.substr(0, eq)), "charset"))
            continue;
        std::string_view value = trim_ows(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // Example: `text/html; Charset="ISO-8859-1"` gives "iso-8859-1". A bare `charset=` gives
        // an empty string, which decode_text() treats as UTF-8.
        return text::to_lower_ascii(trim_ows(value));
    }
    return std::nullopt;
}

}  // namespace

// Example: 404 gives "404 Not Found", and 599 gives "599 <unknown status code>".
std::string status_text(int code) {
    std::string_view phrase = reason_phrase(code);
    return std::to_string(code) + " " +
           std::string(phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// Letter case is left alone: "get" passes as it is written. An empty string fails.
bool is_valid_method(std::string_view method) {
    if (method.empty())
        return false;
    for (unsigned char c : method) {
        if (!is_tchar(c))
            return false;
    }
    return true;
}

std::string decode_text(std::string_view body, std::optional<std::string_view> content_type) {
    std::optional<std::string> label;
    if (content_type)
        label = charset_of(*content_type);
    // No Content-Type, no charset parameter, an empty value or a UTF-8 label all decode as UTF-8,
    // with invalid bytes replaced.
    if (!label || label->empty() ||
        label_in(*label, {"utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
                          "x-unicode20utf8"})) {
        return text::utf8_lossy(body);
    }
    // These labels all take the windows-1252 path without iconv, so every byte maps to a code
    // point and nothing is replaced.
    if (label_in(*label,
                 {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819",
                  "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1",
                  "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"})) {
        return decode_windows_1252(body);
    }
    // The copy lets the UTF-16 names be renamed without touching label.
    std::string name = *label;
    // A bare "utf-16" means little-endian on the web; naming the order keeps a BOM in the text.
    if (name == "utf-16" || name == "unicode" || name == "ucs-2")
        name = "utf-16le";
    // Only plain charset names reach iconv, never its "//" conversion suffixes.
    for (char c : name) {
        // A '/' or any other non-token byte sends the body to the UTF-8 path, so a suffix such as
        // "//IGNORE" never reaches iconv_open(). ':' is let through for names such as
        // "iso_8859-1:1987".
        if (!is_tchar(static_cast<unsigned char>(c)) && c != ':')
            return text::utf8_lossy(body);
    }
    // A name iconv cannot open falls back to UTF-8 as well.
    if (auto decoded = decode_with_iconv(body, name))
        return *decoded;
    return text::utf8_lossy(body);
}

}  // namespace pvl::http
