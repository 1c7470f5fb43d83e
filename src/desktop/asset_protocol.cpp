#include "desktop/asset_protocol.h"

#include "desktop/mime.h"
#include "support/text.h"

namespace pvl::desktop {

std::string AssetResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (text::iequals_ascii(k, name))
            return v;
    }
    return {};
}

std::string asset_request_path(std::string_view uri, std::string_view origin) {
    uri = uri.substr(0, uri.find_first_of("?#"));
    std::string_view path =
        uri.starts_with(origin) ? uri.substr(origin.size()) : std::string_view{};
    if (path.ends_with('/'))
        path.remove_suffix(1);
    std::string decoded = text::utf8_lossy(text::percent_decode(path));
    if (decoded.empty())
        return "index.html";
    if (decoded.front() == '/')
        decoded.erase(0, 1);
    return decoded;
}

AssetResponse serve_asset(const EmbeddedTable& table, std::string_view origin,
                          std::string_view uri) {
    const std::string path = asset_request_path(uri, origin);
    const std::string key = "/" + path;
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};

    AssetResponse response;
    for (const std::string& candidate : candidates) {
        if (!table.contains(candidate))
            continue;
        auto bytes = table.get(candidate);
        if (!bytes)
            break;
        // HTML goes out as built, its text made valid UTF-8. Its one policy keeps frames to
        // the application's own pages: a frame's navigation elsewhere is refused inside the web
        // engine, before it could be handed to the desktop's browser (which the main frame's
        // navigations are).
        if (candidate.ends_with(".html"))
            *bytes = text::utf8_lossy(*bytes);
        response.headers = {{"Content-Type", mime_type_for(path, *bytes)},
                            {"Access-Control-Allow-Origin", std::string(origin)},
                            {"Content-Length", std::to_string(bytes->size())}};
        if (candidate.ends_with(".html"))
            response.headers.emplace_back("Content-Security-Policy", "frame-src 'self'");
        response.body = std::move(*bytes);
        return response;
    }
    response.status = 500;
    response.body = "asset not found: " + path;
    response.headers = {{"Content-Type", "text/plain"},
                        {"Access-Control-Allow-Origin", std::string(origin)},
                        {"Content-Length", std::to_string(response.body.size())}};
    return response;
}

}  // namespace pvl::desktop
