/*
 * Adapts the account operations for the dispatcher. Each command takes its named arguments from
 * the call in order and returns the error of the first one that cannot be taken. It then runs the
 * operation, passes on any failure, and returns the answer as compact JSON text. None of them uses
 * the app handle.
 */
#include "account/commands.h"

#include <optional>
#include <unordered_map>

#include "account/oauth_login.h"
#include "account/sign_in_types.h"
#include "account/web_access.h"
#include "support/json.h"
#include "support/json_reader.h"

namespace pvl::account {

Result<std::string> run_oauth_login(shell::Args& args, desktop::AppHandle&) {
    auto config = args.take<OAuthLoginRequest>("config");
    if (!config)
        return config.take_error();
    auto session = oauth_login(*config);
    if (!session)
        return session.take_error();
    return json::write_compact(*session);
}

Result<std::string> run_fetch_text(shell::Args& args, desktop::AppHandle&) {
    auto url = args.take<std::string>("url");
    if (!url)
        return url.take_error();
    auto text = fetch_text(*url);
    if (!text)
        return text.take_error();
    json::Writer w;
    // The fetched text is written as a JSON string literal, so its quotes, backslashes and control
    // characters come out escaped.
    w.string(*text);
    return w.take();
}

Result<std::string> run_api_request_json(shell::Args& args, desktop::AppHandle&) {
    auto url = args.take<std::string>("url");
    if (!url)
        return url.take_error();
    auto method = args.take<std::string>("method");
    if (!method)
        return method.take_error();
    auto headers = args.take<std::unordered_map<std::string, std::string>>("headers");
    if (!headers)
        return headers.take_error();
    auto body = args.take<std::optional<std::string>>("body");
    if (!body)
        return body.take_error();
    auto answer = api_request_json(*url, *method, *headers, *body);
    if (!answer)
        return answer.take_error();
    return json::write_compact(*answer);
}

}  // namespace pvl::account
