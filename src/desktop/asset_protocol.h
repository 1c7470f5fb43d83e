// Serving the embedded page under the application's own origin.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/embedded_files.h"

namespace pvl::desktop {

struct AssetResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(std::string_view name) const;
};

// The path part of a request address: query and fragment cut, the origin stripped (another
// origin gives an empty path), one trailing "/" removed, percent-decoded, "index.html" when
// empty, one leading "/" removed.
std::string asset_request_path(std::string_view uri, std::string_view origin);

// Answers one request of the page: decompresses the file found for the address (with the
// ".html", "/index.html" and "/index.html" fallbacks) and types it.
AssetResponse serve_asset(const EmbeddedTable& table, std::string_view origin,
                          std::string_view uri);

}  // namespace pvl::desktop
