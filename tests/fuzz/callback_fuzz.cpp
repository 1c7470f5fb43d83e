// The loopback side of the sign-in: the redirect-URI rule and the parser of the browser's
// request. The input is the request, then optionally a NUL byte and a redirect URI, then a NUL
// byte and the expected state. Promises: an accepted redirect URI is http on 127.0.0.1 or
// localhost with an explicit port, and a browser coming back to its path with a code and the
// state gets that code; a code is handed over only for a GET whose path and state were checked
// (the same request is refused for any other path or state); every refusal is one of the fixed
// messages.
#include <string>

#include "account/callback_listener.h"
#include "fuzz/fuzz_check.h"
#include "support/text.h"
#include "support/url.h"

using namespace pvl;
namespace form = url::form_urlencoded;

namespace {

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes) {
        if (s.starts_with(p))
            return true;
    }
    return false;
}

void check_redirect_rule(std::string_view uri, std::string_view state) {
    auto target = account::callback_listener_from_redirect_uri(uri);
    if (!target) {
        const std::string& e = target.error();
        PVL_FUZZ_CHECK(e.starts_with("Invalid OAuth redirect URI: ") ||
                       e == "OAuth redirect URI must use http for the local callback." ||
                       e == "OAuth redirect URI must use 127.0.0.1 or localhost." ||
                       e == "OAuth redirect URI must include an explicit local port.");
        return;
    }
    auto parsed = url::Url::parse(uri);
    PVL_FUZZ_CHECK(parsed.ok() && parsed->scheme() == "http");
    PVL_FUZZ_CHECK(target->host == "127.0.0.1" || target->host == "localhost");
    PVL_FUZZ_CHECK(parsed->host() == target->host);
    PVL_FUZZ_CHECK(parsed->port() && *parsed->port() == target->port && target->port != 80);
    PVL_FUZZ_CHECK(target->address() == target->host + ":" + std::to_string(target->port));
    PVL_FUZZ_CHECK(target->expected_path == parsed->path() && target->expected_path.starts_with('/'));

    const std::string code = "c0de +/%\xc3\xa4";
    const std::string request = "GET " + target->expected_path + "?" +
                                form::serialize({{"code", code}, {"state", std::string(state)}}) +
                                " HTTP/1.1\r\nHost: " + target->address() + "\r\n\r\n";
    auto answer = account::parse_callback(request, state, target->expected_path);
    PVL_FUZZ_CHECK(answer.ok() && *answer == code);
}

void check_request(std::string_view request, std::string_view state, std::string_view path) {
    auto code = account::parse_callback(request, state, path);
    if (!code) {
        PVL_FUZZ_CHECK(starts_with_any(
            code.error(),
            {"OAuth callback did not contain a GET request.", "Unable to parse OAuth callback URL: ",
             "OAuth callback path did not match. Expected ", "Veskor login returned an error: ",
             "OAuth callback was missing state.",
             "OAuth callback state did not match. Login was cancelled for safety.",
             "OAuth callback was missing an authorization code."}));
        return;
    }
    PVL_FUZZ_CHECK(request.substr(0, request.find('\n')).find("GET") != std::string_view::npos);
    // The same request is refused for any other state or path: both were checked.
    const std::string other_state = std::string(state) + "#";
    auto wrong_state = account::parse_callback(request, other_state, path);
    PVL_FUZZ_CHECK(!wrong_state && wrong_state.error() ==
                                       "OAuth callback state did not match. Login was cancelled "
                                       "for safety.");
    const std::string other_path = std::string(path) + "x";
    auto wrong_path = account::parse_callback(request, state, other_path);
    PVL_FUZZ_CHECK(!wrong_path &&
                   wrong_path.error().starts_with("OAuth callback path did not match. Expected "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all = fuzz::as_text(data, size);
    const std::size_t first = all.find('\0');
    const std::string_view request = all.substr(0, first);
    std::string_view uri = "http://127.0.0.1:38987/oauth/callback";
    // The state is the program's own random text, always UTF-8.
    std::string state = "Zs1pWq8N";
    if (first != std::string_view::npos) {
        const std::string_view rest = all.substr(first + 1);
        const std::size_t second = rest.find('\0');
        uri = rest.substr(0, second);
        if (second != std::string_view::npos)
            state = text::utf8_lossy(rest.substr(second + 1));
    }
    check_redirect_rule(uri, state);
    auto target = account::callback_listener_from_redirect_uri(uri);
    check_request(request, state, target ? target->expected_path : "/oauth/callback");
    return 0;
}
