// Reading the page's sign-in settings and writing the session: the wire format with the page.
#include "account/sign_in_types.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json.h"
#include "support/json_reader.h"

namespace pvl::account {
namespace {

// Every member differs from its default, so each assertion below proves the value was read rather
// than defaulted; usePkce and tokenAuthMethod are the two members the next test shows defaulting.
const char* const kFull = R"({
    "clientId": "play_veskor_launcher_example",
    "clientSecret": "pvl_sec_0123456789",
    "redirectUri": "http://127.0.0.1:38987/oauth/callback",
    "scope": "openid profile discord",
    "usePkce": true,
    "tokenAuthMethod": "clientSecretPost",
    "authorizeUrl": "https://www.veskor.example/oauth/authorize/",
    "tokenUrl": "https://www.veskor.example/oauth/token/",
    "userinfoUrl": "https://www.veskor.example/api/account/userinfo/"
})";

// The seven required strings, as text to splice members into.
const char* const kRequired =
    R"("clientId": "c", "clientSecret": "s", "redirectUri": "r", "scope": "",)"
    R"("authorizeUrl": "a", "tokenUrl": "t", "userinfoUrl": "u")";

// Parses the text and hands the value to the reader; a parse failure is reported with the text, so
// each table case names its own input.
Result<OAuthLoginRequest> read(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.ok()) << text;
    return json::read_as<OAuthLoginRequest>(*value);
}

TEST(OAuthLoginRequestReading, ObjectFormWithEveryMember) {
    auto r = read(kFull);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->client_id, "play_veskor_launcher_example");
    EXPECT_EQ(r->client_secret, "pvl_sec_0123456789");
    EXPECT_EQ(r->redirect_uri, "http://127.0.0.1:38987/oauth/callback");
    EXPECT_EQ(r->scope, "openid profile discord");
    EXPECT_TRUE(r->use_pkce);
    EXPECT_EQ(r->token_auth_method, TokenAuthMethod::clientSecretPost);
    EXPECT_EQ(r->authorize_url, "https://www.veskor.example/oauth/authorize/");
    EXPECT_EQ(r->token_url, "https://www.veskor.example/oauth/token/");
    EXPECT_EQ(r->userinfo_url, "https://www.veskor.example/api/account/userinfo/");
}

TEST(OAuthLoginRequestReading, DefaultsExtrasAndUntouchedStrings) {
    // Only the seven required strings are given, so usePkce falls back to false and
    // tokenAuthMethod to clientSecretBasic; the unknown logoutUrl member, though not a string, is
    // ignored instead of refused.
    auto r = read(std::string("{") + kRequired + R"(, "logoutUrl": 5})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->use_pkce);
    EXPECT_EQ(r->token_auth_method, TokenAuthMethod::clientSecretBasic);
    EXPECT_EQ(r->scope, "");

    auto kept = read(R"({"clientId": " C ", "clientSecret": "", "redirectUri": "HTTP://X",
        "scope": "a  b", "authorizeUrl": "not a url", "tokenUrl": "", "userinfoUrl": "\u00e9"})");
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->client_id, " C ");
    EXPECT_EQ(kept->client_secret, "");
    EXPECT_EQ(kept->redirect_uri, "HTTP://X");
    EXPECT_EQ(kept->scope, "a  b");
    EXPECT_EQ(kept->userinfo_url, "\xC3\xA9");
}

// The method is read either as a bare variant name or as a map with one variant key whose value is
// null; the refusals test shows names match case-sensitively.
TEST(OAuthLoginRequestReading, TokenAuthMethodForms) {
    struct Case {
        const char* member;
        TokenAuthMethod expected;
    };
    const Case ok[] = {
        {R"("clientSecretBasic")", TokenAuthMethod::clientSecretBasic},
        {R"("clientSecretPost")", TokenAuthMethod::clientSecretPost},
        {R"("none")", TokenAuthMethod::none},
        {R"({"none": null})", TokenAuthMethod::none},
        {R"({"clientSecretPost": null})", TokenAuthMethod::clientSecretPost},
    };
    for (const auto& c : ok) {
        // Each case splices tokenAuthMethod after the required members, so it is the only member
        // that varies.
        auto r = read(std::string("{") + kRequired + R"(, "tokenAuthMethod": )" + c.member + "}");
        ASSERT_TRUE(r.ok()) << c.member << ": " << r.error();
        EXPECT_EQ(r->token_auth_method, c.expected) << c.member;
    }
}

TEST(OAuthLoginRequestReading, RefusalsCarryTheReadersMessages) {
    const std::string req = kRequired;
    struct Case {
        std::string text;
        const char* message;
    };
    // The refusals pass the reader's wording through unchanged. Wrong top-level types name the
    // struct, wrong member types name the expected type, variant names are exact, a map needs
    // exactly one key, the first absent field in declaration order is reported, and the array form
    // must have exactly nine elements, with too many refused differently from too few.
    const Case cases[] = {
        {"5", "invalid type: integer `5`, expected struct OAuthLoginRequest"},
        {R"("config")", R"(invalid type: string "config", expected struct OAuthLoginRequest)"},
        {"null", "invalid type: null, expected struct OAuthLoginRequest"},
        {"{" + req + R"(, "usePkce": null})", "invalid type: null, expected a boolean"},
        {"{" + req + R"(, "usePkce": "true"})",
         R"(invalid type: string "true", expected a boolean)"},
        {"{" + req + R"(, "tokenAuthMethod": "client_secret_post"})",
         "unknown variant `client_secret_post`, expected one of `clientSecretBasic`, "
         "`clientSecretPost`, `none`"},
        {"{" + req + R"(, "tokenAuthMethod": "ClientSecretPost"})",
         "unknown variant `ClientSecretPost`, expected one of `clientSecretBasic`, "
         "`clientSecretPost`, `none`"},
        {"{" + req + R"(, "tokenAuthMethod": null})", "invalid type: null, expected string or map"},
        {"{" + req + R"(, "tokenAuthMethod": 1})",
         "invalid type: integer `1`, expected string or map"},
        {"{" + req + R"(, "tokenAuthMethod": {"none": 1}})",
         "invalid type: integer `1`, expected unit"},
        {"{" + req + R"(, "tokenAuthMethod": {"none": null, "clientSecretPost": null}})",
         "invalid value: map, expected map with a single key"},
        {"{" + req + R"(, "tokenAuthMethod": {}})",
         "invalid value: map, expected map with a single key"},
        // Key order decides: scope is visited (and refused) before the absence of clientId counts.
        {R"({"scope": 5, "clientSecret": "s"})", "invalid type: integer `5`, expected a string"},
        {R"({"clientId": null})", "invalid type: null, expected a string"},
        {R"({"clientId": "c", "clientSecret": "s", "redirectUri": "r",
             "authorizeUrl": "a", "userinfoUrl": "u"})",
         "missing field `scope`"},
        {"{}", "missing field `clientId`"},
        {R"(["c", "s", "r", "scope"])",
         "invalid length 6, expected struct OAuthLoginRequest with 9 elements"},
        {R"([])", "invalid length 0, expected struct OAuthLoginRequest with 9 elements"},
        {R"(["c", "s", "r", "p", false, "none", "a", "t", "u", "extra"])",
         "invalid length 10, expected fewer elements in array"},
        {R"(["c", "s", "r", "p", null, "none", "a", "t", "u"])",
         "invalid type: null, expected a boolean"},
    };
    // ASSERT_FALSE stops the loop at the first text that is wrongly accepted, so its message is
    // never compared.
    for (const auto& c : cases) {
        auto r = read(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.message) << c.text;
    }
}

TEST(OAuthLoginRequestReading, ArrayFormInDeclarationOrder) {
    // The array form takes positions in declaration order: clientId, clientSecret, redirectUri,
    // scope, usePkce, tokenAuthMethod, authorizeUrl, tokenUrl, userinfoUrl; the sixth element here
    // uses the map form of the method.
    auto r = read(R"(["c", "s", "r", "p", true, {"none": null}, "a", "t", "u"])");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->client_id, "c");
    EXPECT_EQ(r->scope, "p");
    EXPECT_TRUE(r->use_pkce);
    EXPECT_EQ(r->token_auth_method, TokenAuthMethod::none);
    EXPECT_EQ(r->authorize_url, "a");
    EXPECT_EQ(r->userinfo_url, "u");
}

TEST(SessionWriting, CompactInMemberOrderWithNulls) {
    AuthSession bare;
    bare.access_token = "tok";
    bare.user.id = "veskor-user";
    bare.user.display_name = "Veskor Hero";
    // Output has no whitespace, keeps a fixed camelCase member order, and writes each unset
    // optional member as an explicit null rather than leaving it out.
    EXPECT_EQ(json::write_compact(bare),
              R"({"accessToken":"tok","refreshToken":null,"expiresAt":null,"user":{"id":)"
              R"("veskor-user","displayName":"Veskor Hero","username":null,"email":null,)"
              R"("avatarUrl":null,"minecraftName":null,"minecraftUuid":null}})");

    AuthSession full;
    full.access_token = "a\"b";
    full.refresh_token = "r";
    full.expires_at = "unix:1700000000";
    // Braced values follow the written member order: id, displayName, username, email, avatarUrl,
    // minecraftName, minecraftUuid.
    full.user = {"7", "Zoë", "zo", "z@x", "https://x/a.png", "Zo\n", "uuid"};
    EXPECT_EQ(
        json::write_compact(full),
        "{\"accessToken\":\"a\\\"b\",\"refreshToken\":\"r\",\"expiresAt\":\"unix:1700000000\","
        "\"user\":{\"id\":\"7\",\"displayName\":\"Zo\xC3\xAB\",\"username\":\"zo\",\"email\":"
        "\"z@x\",\"avatarUrl\":\"https://x/a.png\",\"minecraftName\":\"Zo\\n\","
        "\"minecraftUuid\":\"uuid\"}}");
}

}  // namespace
}  // namespace pvl::account
