/*
 * Chooses the content type of a served file, first from its leading bytes and then from its path.
 * sniff_mime_type tries the signature table in order, then an untagged MPEG audio frame, then an
 * MP4 box, then markup openers, and falls back to "text/plain". mime_type_for sends ".svg"
 * straight to image/svg+xml. For any other path it keeps a sniffed type other than text/plain and
 * only then maps the extension, so the bytes outrank the name.
 */
#include "desktop/mime.h"

#include <array>
#include <cstdint>

#include "support/text.h"

namespace pvl::desktop {

namespace {

struct Signature {
    std::string_view pattern;
    std::string_view mask;  // empty: every byte must match exactly
    std::string_view type;
};

using namespace std::string_view_literals;

// Checked top to bottom, and the first match wins. Every pattern is compared from byte 0 of the
// content.
constexpr std::array kSignatures{
    Signature{"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    Signature{"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    Signature{"GIF87a"sv, {}, "image/gif"},
    Signature{"GIF89a"sv, {}, "image/gif"},
    Signature{"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              "image/webp"},
    Signature{"BM"sv, {}, "image/bmp"},
    Signature{"\0\0\1\0"sv, {}, "image/x-icon"},
    Signature{"\0\0\2\0"sv, {}, "image/x-icon"},
    Signature{"ID3"sv, {}, "audio/mpeg"},
    Signature{"OggS\0"sv, {}, "application/ogg"},
    Signature{"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wav"},
    Signature{"fLaC"sv, {}, "audio/flac"},
    Signature{"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    Signature{"wOFF"sv, {}, "font/woff"},
    Signature{"wOF2"sv, {}, "font/woff2"},
    Signature{"\0\1\0\0"sv, {}, "font/ttf"},
    Signature{"OTTO"sv, {}, "font/otf"},
    Signature{"%PDF-"sv, {}, "application/pdf"},
    Signature{"PK\3\4"sv, {}, "application/zip"},
    Signature{"\x1F\x8B\x08"sv, {}, "application/gzip"},
};

// Each mask byte is ANDed with the content byte before comparing. The RIFF patterns' zero mask
// bytes at positions 4–7 match anything, because any byte AND 0 is 0, the pattern's value there.
// Content shorter than the pattern never matches, so empty content falls through every signature.
bool matches(std::string_view content, const Signature& s) {
    if (content.size() < s.pattern.size())
        return false;
    for (std::size_t i = 0; i < s.pattern.size(); ++i) {
        unsigned char mask = s.mask.empty() ? 0xFF : static_cast<unsigned char>(s.mask[i]);
        if ((static_cast<unsigned char>(content[i]) & mask) !=
            static_cast<unsigned char>(s.pattern[i])) {
            return false;
        }
    }
    return true;
}

// An MPEG audio frame header without a tag in front.
bool is_mp3_frame(std::string_view c) {
    if (c.size() < 4)
        return false;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(c[i]); };
    if (b(0) != 0xFF || (b(1) & 0xE0) != 0xE0)
        return false;
    // Example: bytes FF FB 90 give version (0xFB>>3)&3 = 3, layer (0xFB>>1)&3 = 1, bitrate 0x90>>4
    // = 9 and rate (0x90>>2)&3 = 0. None of these is a refused value, so the content is
    // audio/mpeg.
    unsigned version = (b(1) >> 3) & 3, layer = (b(1) >> 1) & 3;
    unsigned bitrate = b(2) >> 4, rate = (b(2) >> 2) & 3;
    return version != 1 && layer != 0 && bitrate != 0 && bitrate != 15 && rate != 3;
}

bool is_mp4(std::string_view c) {
    if (c.size() < 12)
        return false;
    // Only the box type at bytes 4–7 is checked, and the size field before it is not read.
    return c.substr(4, 4) == "ftyp";
}

// Markup openers after leading white space, matched without regard to case and followed by a
// blank or ">".
std::string_view sniff_markup(std::string_view c) {
    std::size_t i = 0;
    while (i < c.size() &&
           (c[i] == ' ' || c[i] == '\t' || c[i] == '\n' || c[i] == '\r' || c[i] == '\f')) {
        ++i;
    }
    // Leading blanks are dropped first, so "\n  <html>" still counts as HTML. "<?xml" is matched
    // with case, unlike the HTML openers.
    c.remove_prefix(i);
    if (c.starts_with("<?xml"))
        return "text/xml";
    static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML",
                                                 "<HTML",
                                                 "<HEAD",
                                                 "<SCRIPT",
                                                 "<IFRAME",
                                                 "<H1",
                                                 "<DIV",
                                                 "<FONT",
                                                 "<TABLE",
                                                 "<A",
                                                 "<STYLE",
                                                 "<TITLE",
                                                 "<B",
                                                 "<BODY",
                                                 "<BR",
                                                 "<P",
                                                 "<!--"};
    for (std::string_view opener : kHtml) {
        // At least one byte must follow the opener, so content that is exactly "<html" is not
        // HTML.
        if (c.size() <= opener.size())
            continue;
        if (!text::iequals_ascii(c.substr(0, opener.size()), opener))
            continue;
        // "<B" listed before "<BODY" does not hide it: "<BODY>" fails the blank-or-">" test for
        // "<B" and then matches "<BODY".
        if (opener == "<!--")
            return "text/html";
        char next = c[opener.size()];
        if (next == ' ' || next == '>')
            return "text/html";
    }
    return {};
}

}  // namespace

std::string sniff_mime_type(std::string_view content) {
    for (const auto& s : kSignatures) {
        if (matches(content, s))
            return std::string(s.type);
    }
    if (is_mp3_frame(content))
        return "audio/mpeg";
    if (is_mp4(content))
        return "video/mp4";
    if (auto markup = sniff_markup(content); !markup.empty())
        return std::string(markup);
    return "text/plain";
}

std::string mime_type_for(std::string_view path, std::string_view content) {
    // SVG text would sniff as text/xml or text/plain, so the extension decides first.
    if (path.ends_with(".svg"))
        return "image/svg+xml";
    std::string sniffed = sniff_mime_type(content);
    if (sniffed != "text/plain")
        return sniffed;

    // Example: "assets/app.js" holding script text sniffs as text/plain, and its extension "js"
    // then gives text/javascript. A path with no dot has an empty extension and ends as text/html.
    std::size_t dot = path.rfind('.');
    std::string_view ext =
        dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr Entry kByExtension[] = {
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
        {"bin", "application/octet-stream"},
    };
    for (const auto& e : kByExtension) {
        if (e.ext == ext)
            return std::string(e.type);
    }
    return "text/html";
}

}  // namespace pvl::desktop
