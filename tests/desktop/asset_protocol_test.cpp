/*
 * Tests how the embedded web files are served over the pvl scheme. EmbeddedTable holds the built
 * files. serve_asset turns a request URI into a table key and answers with status, headers and
 * body. asset_request_path extracts the decoded path, and mime_type_for picks the content type
 * from the path and the bytes. The tests compare against the real dist directory of the build. A
 * one-file table built from Brotli data checks decompression and the error answer.
 */
#include "desktop/asset_protocol.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/mime.h"

namespace pvl::desktop {
namespace {

// One table shared by all tests, built on first use by a function-local static.
const EmbeddedTable& table() {
    static const EmbeddedTable t = EmbeddedTable::compiled_in();
    return t;
}

// Returns the first key with the given prefix and suffix, so the tests do not depend on exact file
// names under /assets/ and /audio/; an empty string means none matched.
std::string key_like(std::string_view prefix, std::string_view suffix) {
    for (const auto& f : table().files()) {
        if (f.key.starts_with(prefix) && f.key.ends_with(suffix))
            return std::string(f.key);
    }
    return {};
}

// Reads the whole file in binary mode so the bytes compare exactly with the table's.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(EmbeddedTable, HoldsTheNineBuiltFilesExactly) {
    const std::filesystem::path dist = PVL_BINARY_DIR "/dist";
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file())
            continue;
        ++count;
        std::string key = "/";
        key += std::filesystem::relative(entry.path(), dist).generic_string();
        auto bytes = table().get(key);
        ASSERT_TRUE(bytes) << key;
        EXPECT_EQ(*bytes, read(entry.path())) << key;
    }
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(table().files().size(), 9u);
    EXPECT_FALSE(table().get("/missing.txt"));
    ASSERT_EQ(table().hashes_for("/index.html").size(), 1u);
    EXPECT_EQ(table().hashes_for("/index.html")[0].size(), 53u);
}

struct Case {
    std::string uri;
    std::string served_key;
    std::string type;
};

// A trailing slash is dropped and ".html" is added when missing, so "/index" and "/index.html/"
// both serve /index.html. Query and fragment are ignored, and "%2F" decodes to a slash. A path
// with no key, or a URI not under the given origin, falls back to /index.html with status 200.
TEST(AssetProtocol, ServesByTheFallbackRules) {
    const std::string script = key_like("/assets/", ".js");
    const std::string style = key_like("/assets/", ".css");
    const std::string track = key_like("/audio/quenrik/", ".mp3");
    ASSERT_FALSE(script.empty());
    const std::string o = "pvl://localhost";
    const Case cases[] = {
        {o + "/", "/index.html", "text/html"},
        {o, "/index.html", "text/html"},
        {o + "/index.html/", "/index.html", "text/html"},
        {o + "/index", "/index.html", "text/html"},
        {o + script + "?v=2#top", script, "text/javascript"},
        {o + style, style, "text/css"},
        {o + "/images%2Fplay-veskor-hero.png", "/images/play-veskor-hero.png", "image/png"},
        {o + "/images/veskor-app-icon-source.png", "/images/veskor-app-icon-source.png",
         "image/png"},
        {o + "/hero-card-placeholder.svg", "/hero-card-placeholder.svg", "image/svg+xml"},
        {o + track, track, "audio/mpeg"},
        {o + "/news/latest", "/index.html", "text/html"},
        {o + "/images/unknown.png", "/index.html", "text/html"},
        {"pvl://elsewhere" + script, "/index.html", "text/html"},
        {"https://localhost" + script, "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        // Every response, fallback or not, carries the origin as Access-Control-Allow-Origin and
        // no Cache-Control.
        AssetResponse r = serve_asset(table(), o, c.uri);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), c.type);
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), o);
        // Frames may show only the application's own pages; nothing else is restricted.
        EXPECT_EQ(r.header("Content-Security-Policy"),
                  c.type == "text/html" ? "frame-src 'self'" : "");
        EXPECT_EQ(r.header("Cache-Control"), "");
        EXPECT_EQ(r.body, *table().get(c.served_key));
    }
}

// The table holds Brotli data, which serve_asset decompresses, so the body comes back as "hello".
// packed is sized for the worst case, and size is overwritten with the real compressed length.
// With no /index.html to fall back to, an unknown key answers 500 with the decoded path in the
// message.
TEST(AssetProtocol, UnknownKeyWithoutIndexIs500) {
    std::string plain = "hello";
    size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    std::string packed(size, '\0');
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                      reinterpret_cast<uint8_t*>(packed.data())));
    // The entry's length is the compressed size written back by the encoder, not packed.size().
    const EmbeddedFile files[] = {
        {"/a.txt", reinterpret_cast<const unsigned char*>(packed.data()), size}};
    EmbeddedTable small(files);

    AssetResponse found = serve_asset(small, "pvl://localhost", "pvl://localhost/a.txt");
    EXPECT_EQ(found.body, "hello");
    EXPECT_EQ(found.header("Content-Type"), "text/plain");

    AssetResponse r = serve_asset(small, "pvl://localhost", "pvl://localhost/b%C3%A4.js?x");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.body, "asset not found: b\xC3\xA4.js");
}

// An empty path, "/" alone or a bare fragment gives index.html, while "//" gives an empty path. A
// trailing slash is removed and percent escapes are decoded, an undecodable byte becoming the
// three bytes shown. A URI under another origin gives index.html.
TEST(AssetProtocol, RequestPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"pvl://localhost", "index.html"},
        {"pvl://localhost/", "index.html"},
        {"pvl://localhost//", ""},
        {"pvl://localhost/a/b/", "a/b"},
        {"pvl://localhost/a%20b?q=1", "a b"},
        {"pvl://localhost/%FF", "\xEF\xBF\xBD"},
        {"pvl://localhost#frag", "index.html"},
        {"other://x/a", "index.html"},
    };
    for (const auto& [uri, path] : cases) {
        EXPECT_EQ(asset_request_path(uri, "pvl://localhost"), path) << uri;
    }
}

// The content can override the extension. A PNG signature makes a .txt image/png, leading HTML
// markup (even after spaces) makes a .png text/html, and an ID3 header gives audio/mpeg with no
// extension. An .svg keeps its type despite a PNG signature, and unknown or missing extensions
// fall to text/html.
TEST(Mime, TypeByPathAndContent) {
    struct M {
        std::string path, content, type;
    } cases[] = {
        {"a.svg", "\x89PNG\r\n\x1A\nxxxx", "image/svg+xml"},
        {"a.txt", std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
        {"song", "ID3\x03\x00rest", "audio/mpeg"},
        {"x.js", "export const a = 1;", "text/javascript"},
        {"x.mjs", "", "text/javascript"},
        {"x.css", "body{}", "text/css"},
        {"x.json", "{}", "application/json"},
        {"x.ico", "plain", "image/vnd.microsoft.icon"},
        {"x.bin", "plain", "application/octet-stream"},
        {"x.weird", "plain", "text/html"},
        {"noext", "plain", "text/html"},
        {"page.png", "<!doctype html><html>", "text/html"},
        {"x.txt", "  <html>", "text/html"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mime_type_for(c.path, c.content), c.type) << c.path;
}

}  // namespace
}  // namespace pvl::desktop
