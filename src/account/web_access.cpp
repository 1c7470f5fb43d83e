/*
 * Gives the launcher two guarded ways onto the web. fetch_text downloads one of the three RSS
 * feeds as text, and api_request_json sends a request to the account API or a loopback host and
 * returns the parsed JSON reply. Each first checks its target: feeds by exact string match, API
 * URLs by their parsed scheme and host. Each then creates a fresh HTTP client with kWebTimeout and
 * sends the request. Every failure becomes an err Result whose prefix names the stage that failed.
 */
#include "account/web_access.h"

#include "config/build_settings.h"
#include "support/http.h"
#include "support/text.h"
#include "support/url.h"

namespace pvl::account {

namespace {

// Upper bound, in characters, on how much of a non-JSON error body is quoted in the API error
// message.
constexpr std::size_t kApiErrorChars = 300;

std::string feed_url(std::string_view division) {
    return "https://" + std::string(build::kWebHost) + "/rss.php?division=" + std::string(division);
}

bool is_allowed_api_target(const url::Url& u) {
    // A URL without a host gives an empty string here, which matches none of the names below, so
    // it is refused.
    const std::string host = u.host().value_or("");
    // Loopback hosts pass whatever their scheme; the two build-time hosts pass only over https.
    if (host == "localhost" || host == "127.0.0.1")
        return true;
    return u.scheme() == "https" && (host == build::kWebHost || host == build::kApiHost);
}

}  // namespace

std::array<std::string, 3> feed_urls() {
    return {feed_url(build::kFeedDivisionPlayVeskor), feed_url(build::kFeedDivisionVeskorOnline),
            feed_url(build::kFeedDivisionQuenrik)};
}

bool is_allowed_feed_url(std::string_view url) {
    // The list is rebuilt on each call, and comparison is character for character, so a difference
    // in case or a trailing slash is refused.
    for (const std::string& allowed : feed_urls()) {
        if (url == allowed)
            return true;
    }
    return false;
}

Result<std::string> fetch_text(const std::string& url) {
    if (!is_allowed_feed_url(url))
        return err("URL is not allowed by the launcher.");
    auto client = http::Client::create(kWebTimeout);
    if (!client)
        return err("Unable to create RSS HTTP client: " + client.error());
    // A failed status is reported without waiting for a body nobody reads.
    auto response = client->fetch(http::Request::get(url), http::ReadBody::if_success);
    if (!response) {
        // no_response means nothing came back; any other failure kind means a reply began but
        // could not be read.
        const char* prefix = response.kind() == http::FailureKind::no_response
                                 ? "Unable to fetch RSS feed: "
                                 : "Unable to read RSS response: ";
        return err(prefix + response.error());
    }
    if (!response->success())
        return err("RSS feed returned HTTP " + http::status_text(response->status));
    return response->text();
}

Result<json::Value> api_request_json(const std::string& url, const std::string& method,
                                     const std::unordered_map<std::string, std::string>& headers,
                                     const std::optional<std::string>& body) {
    auto parsed = url::Url::parse(url);
    if (!parsed)
        return err("Invalid API URL: " + parsed.error());
    if (!is_allowed_api_target(*parsed))
        return err("API host is not allowed by the launcher: " + parsed->host().value_or(""));
    auto client = http::Client::create(kWebTimeout);
    if (!client)
        return err("Unable to create API HTTP client: " + client.error());
    if (!http::is_valid_method(method))
        return err("Invalid API method: invalid HTTP method");

    http::Request request = http::Request::make(method, parsed->href());
    for (const auto& [name, value] : headers)
        request.header(name, value);
    if (body)
        request.raw_body(*body);

    auto response = client->fetch(request, http::ReadBody::always);
    if (!response) {
        const char* prefix = response.kind() == http::FailureKind::no_response
                                 ? "Unable to send API request: "
                                 : "Unable to read API response: ";
        return err(prefix + response.error());
    }
    const std::string text = response->text();
    auto value = json::parse(text);
    // The body is read and parsed before the status check, so that an error reply can still supply
    // its JSON message.
    if (response->success()) {
        if (!value)
            return err("Unable to parse API JSON: " + value.error());
        return std::move(value).value();
    }
    std::string message;
    // On an error status, a string "message" member is preferred; otherwise, including when the
    // body is not JSON, at most kApiErrorChars characters of the raw text are quoted.
    const json::Value* member = value ? value->find("message") : nullptr;
    if (member && member->is_string())
        message = member->as_string();
    else
        message = text::cut_chars(text, kApiErrorChars);
    return err(
        text::format("API returned HTTP {}: {}", {http::status_text(response->status), message}));
}

}  // namespace pvl::account
