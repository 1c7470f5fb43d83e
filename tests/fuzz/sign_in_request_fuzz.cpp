// The sign-in request reader, on the argument the page hands to oauth_login. Promises: a refusal
// carries no position; a request that reads keeps its strings exactly as received, writes back
// to a text that reads as the same request, and reads the same from the array of its members in
// declaration order.
#include "account/sign_in_types.h"
#include "fuzz/fuzz_check.h"
#include "support/json.h"
#include "support/json_reader.h"

using namespace pvl;
using account::OAuthLoginRequest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse(fuzz::as_text(data, size));
    if (!value)
        return 0;
    auto request = json::read_as<OAuthLoginRequest>(*value);
    if (!request) {
        PVL_FUZZ_CHECK(!fuzz::ends_with_position(request.error()));
        return 0;
    }
    if (value->is_object()) {
        const std::pair<const char*, const std::string*> strings[] = {
            {"clientId", &request->client_id},       {"clientSecret", &request->client_secret},
            {"redirectUri", &request->redirect_uri}, {"scope", &request->scope},
            {"authorizeUrl", &request->authorize_url}, {"tokenUrl", &request->token_url},
            {"userinfoUrl", &request->userinfo_url}};
        for (const auto& [key, member] : strings)
            PVL_FUZZ_CHECK(value->find(key)->as_string() == *member);
        if (!value->find("usePkce"))
            PVL_FUZZ_CHECK(!request->use_pkce);
    }

    const std::string written = json::write_compact(*request);
    auto parsed = json::parse(written);
    PVL_FUZZ_CHECK(parsed.ok() && parsed->is_object());
    auto again = json::read_as<OAuthLoginRequest>(*parsed);
    PVL_FUZZ_CHECK(again.ok());
    PVL_FUZZ_CHECK(json::write_compact(*again) == written);

    // The members in declaration order, as the array form takes them.
    static constexpr const char* kOrder[] = {"clientId",     "clientSecret",    "redirectUri",
                                             "scope",        "usePkce",         "tokenAuthMethod",
                                             "authorizeUrl", "tokenUrl",        "userinfoUrl"};
    json::Array members;
    for (const char* key : kOrder)
        members.push_back(*parsed->find(key));
    auto from_array = json::read_as<OAuthLoginRequest>(json::Value(std::move(members)));
    PVL_FUZZ_CHECK(from_array.ok());
    PVL_FUZZ_CHECK(json::write_compact(*from_array) == written);
    return 0;
}
