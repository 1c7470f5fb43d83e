// The page's only ways onto the web: the three news feeds as text, and JSON requests to the
// maker's account API (or a loopback service). Both check their target before anything is sent.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/json.h"
#include "support/result.h"

namespace pvl::account {

inline constexpr std::chrono::seconds kWebTimeout{12};

// https://<web host>/rss.php?division=<division>, built exactly as the page builds them.
std::array<std::string, 3> feed_urls();

// Exact text comparison with the feed URLs: no parsing, no normalising.
bool is_allowed_feed_url(std::string_view url);

Result<std::string> fetch_text(const std::string& url);

// A header name or value that HTTP does not allow fails the sending.
Result<json::Value> api_request_json(const std::string& url, const std::string& method,
                                     const std::unordered_map<std::string, std::string>& headers,
                                     const std::optional<std::string>& body);

}  // namespace pvl::account
