// The lenient readers of the token answer and the user information, and how a user is condensed
// from what a service sends.
#include "account/oauth_documents.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json.h"
#include "support/text.h"

namespace pvl::account {
namespace {

json::Value parse(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : json::Value();
}

TEST(TokenResponseReading, WrappersAndForms) {
    struct Case {
        const char* doc;
        const char* access;
        std::optional<std::string> refresh;
        std::optional<std::uint64_t> expires_in;
        std::optional<std::string> expires_at;
    };
    const Case cases[] = {
        {R"({"access_token": "a"})", "a", {}, {}, {}},
        {R"({"access_token": "a", "refresh_token": "r", "expires_in": 3600,
             "expires_at": "2030-01-01T00:00:00Z", "token_type": "Bearer", "scope": 5})",
         "a", "r", 3600, "2030-01-01T00:00:00Z"},
        {R"({"access_token": "a", "refresh_token": null, "expires_in": null})", "a", {}, {}, {}},
        {R"({"access_token": "a", "expires_in": 18446744073709551615})",
         "a",
         {},
         18446744073709551615ull,
         {}},
        {R"({"data": {"access_token": "d"}, "access_token": "top"})", "d", {}, {}, {}},
        {R"({"token": {"access_token": "t"}})", "t", {}, {}, {}},
        {R"({"oauth": {"access_token": "o"}})", "o", {}, {}, {}},
        // data wins over token, whatever the order in the text.
        {R"({"token": {"access_token": "t"}, "data": {"access_token": "d"}})", "d", {}, {}, {}},
        {R"({"token": {"access_token": "t"}, "oauth": {"access_token": "o"}})", "t", {}, {}, {}},
        // One level only: the inner data is an unknown member.
        {R"({"data": {"data": {"access_token": "x"}, "access_token": "outer"}})",
         "outer",
         {},
         {},
         {}},
        {R"(["a", null, 3600, null])", "a", {}, 3600, {}},
        {R"({"data": ["a", "r", 1, "e"]})", "a", "r", 1, "e"},
        {R"({"access_token": " spaced ", "refresh_token": ""})", " spaced ", "", {}, {}},
    };
    for (const auto& c : cases) {
        auto r = extract_token_response(parse(c.doc));
        ASSERT_TRUE(r.ok()) << c.doc << ": " << r.error();
        EXPECT_EQ(r->access_token, c.access) << c.doc;
        EXPECT_EQ(r->refresh_token, c.refresh) << c.doc;
        EXPECT_EQ(r->expires_in, c.expires_in) << c.doc;
        EXPECT_EQ(r->expires_at, c.expires_at) << c.doc;
    }
}

TEST(TokenResponseReading, RefusalsQuoteTheTakenValue) {
    const std::string p = "Unable to parse Veskor token response: ";
    struct Case {
        const char* doc;
        std::string message;
    };
    const Case cases[] = {
        {R"({})", p + "missing field `access_token`. Body: {}"},
        {R"({"access_token": null})",
         p + R"(invalid type: null, expected a string. Body: {"access_token":null})"},
        {R"({"data": null, "access_token": "a"})",
         p + "invalid type: null, expected struct TokenResponse. Body: null"},
        // A wrapper holding a bare string most likely holds the token itself.
        {R"({"token": "abc"})",
         p + R"(invalid type: string "<hidden>", expected struct TokenResponse. Body: "<hidden>")"},
        {R"("eyJ.secret")",
         p + R"(invalid type: string "<hidden>", expected struct TokenResponse. Body: "<hidden>")"},
        {R"(5)", p + "invalid type: integer `5`, expected struct TokenResponse. Body: 5"},
        {R"({"access_token": "a", "expires_in": 3600.0})",
         p + "invalid type: floating point `3600.0`, expected u64. Body: "
             R"({"access_token":"<hidden>","expires_in":3600.0})"},
        {R"({"access_token": "a", "expires_in": 3.6e3})",
         p + "invalid type: floating point `3600.0`, expected u64. Body: "
             R"({"access_token":"<hidden>","expires_in":3600.0})"},
        {R"({"access_token": "a", "expires_in": "3600"})",
         p + R"(invalid type: string "3600", expected u64. Body: )"
             R"({"access_token":"<hidden>","expires_in":"3600"})"},
        {R"({"access_token": "a", "expires_in": -1})",
         p + "invalid value: integer `-1`, expected u64. Body: "
             R"({"access_token":"<hidden>","expires_in":-1})"},
        {R"({"access_token": "a", "expires_in": 18446744073709551616})",
         p + "invalid type: floating point `1.8446744073709552e19`, expected u64. Body: "
             R"({"access_token":"<hidden>","expires_in":1.8446744073709552e19})"},
        {R"({"access_token": "a", "expires_in": true})",
         p + "invalid type: boolean `true`, expected u64. Body: "
             R"({"access_token":"<hidden>","expires_in":true})"},
        {R"({"access_token": "a", "refresh_token": 1})",
         p + "invalid type: integer `1`, expected a string. Body: "
             R"({"access_token":"<hidden>","refresh_token":1})"},
        {R"(["a"])",
         p + R"(invalid length 1, expected struct TokenResponse with 4 elements. Body: ["<hidden>"])"},
        // Optional members may be null in the array form, but not left out.
        {R"(["a", null, 3600])",
         p + "invalid length 3, expected struct TokenResponse with 4 elements. Body: "
             R"(["<hidden>",null,3600])"},
        {R"(["a", null, null, null, null])",
         p + "invalid length 5, expected fewer elements in array. Body: "
             R"(["<hidden>",null,null,null,null])"},
        // What the answer carries as credentials never shows on the sign-in screen.
        {R"({"access_token": "at-secret", "refresh_token": "rt-secret", "id_token": "it-secret", "expires_in": "x"})",
         p + R"(invalid type: string "x", expected u64. Body: )"
             R"({"access_token":"<hidden>","expires_in":"x","id_token":"<hidden>","refresh_token":"<hidden>"})"},
    };
    for (const auto& c : cases) {
        auto r = extract_token_response(parse(c.doc));
        ASSERT_FALSE(r.ok()) << c.doc;
        EXPECT_EQ(r.error(), c.message) << c.doc;
    }
}

TEST(TokenResponseReading, QuotedBodyIsCutByCharacters) {
    // 600 two-byte letters: the quote keeps 500 characters, never half of one.
    std::string letters;
    for (int i = 0; i < 600; ++i)
        letters += "\xC3\xA9";
    json::Value doc = json::Object{{"access_token", 1}, {"pad", letters}};
    auto r = extract_token_response(doc);
    ASSERT_FALSE(r.ok());
    const std::string head =
        "Unable to parse Veskor token response: invalid type: integer `1`, "
        "expected a string. Body: ";
    ASSERT_EQ(r.error().rfind(head, 0), 0u) << r.error();
    const std::string quoted = r.error().substr(head.size());
    EXPECT_EQ(text::count_chars(quoted), 500u);
    EXPECT_EQ(quoted, text::cut_chars(json::write_compact(doc), 500));

    // 500 non-ASCII letters in all: longer than 500 bytes, still quoted whole.
    json::Value whole = json::Array{1, nullptr, std::string(letters, 0, 2 * 480)};  // 491 in all
    auto w = extract_token_response(whole);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().substr(w.error().find("Body: ") + 6), json::write_compact(whole));
}

TEST(TokenResponseReading, CredentialsMaskedInAnAnswersText) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {R"({"access_token": "at", "token_type": "Bearer"} trailing)",
         R"({"access_token": "<hidden>", "token_type": "Bearer"} trailing)"},
        {"\xEF\xBB\xBF{\"refresh_token\" :\n \"r\\\"t\\\\\", \"id_token\":\"\", \"expires_in\": 5}",
         "\xEF\xBB\xBF{\"refresh_token\" :\n \"<hidden>\", \"id_token\":\"<hidden>\", "
         "\"expires_in\": 5}"},
        {R"({"access_token":"cut short)", R"({"access_token":"<hidden>)"},
        {"access_token=at&token_type=bearer&refresh_token=rt\nscope=x",
         "access_token=<hidden>&token_type=bearer&refresh_token=<hidden>\nscope=x"},
        {"id_token=", "id_token=<hidden>"},
        // Nothing else is touched.
        {R"({"access_token": 5, "xaccess_token": "v", "error": "access_token expired"})",
         R"({"access_token": 5, "xaccess_token": "v", "error": "access_token expired"})"},
        {"my_access_token=x&token=y", "my_access_token=x&token=y"},
        {"", ""},
        // Names as the decoder reads them: escaped, nested, camel case, any letter case.
        {R"({"\u0061ccess_token":"at"})", R"({"\u0061ccess_token":"<hidden>"})"},
        {R"({"access\u005ftoken" : "at"})", R"({"access\u005ftoken" : "<hidden>"})"},
        {R"({"result":{"access_token":"at","list":[{"refresh_token":"rt"}]}})",
         R"({"result":{"access_token":"<hidden>","list":[{"refresh_token":"<hidden>"}]}})"},
        {R"({"accessToken":"at","RefreshToken":"rt","idToken":"it","client_secret":"cs","codeVerifier":"v"})",
         R"({"accessToken":"<hidden>","RefreshToken":"<hidden>","idToken":"<hidden>","client_secret":"<hidden>","codeVerifier":"<hidden>"})"},
        // A member "code" is an error's code; the request's form field "code" is the one sent.
        {R"({"error":{"code":"invalid_client","message":"x"},"code":"E42"})",
         R"({"error":{"code":"invalid_client","message":"x"},"code":"E42"})"},
        {"grant_type=authorization_code&code=c0de&redirect_uri=x;Code=c2",
         "grant_type=authorization_code&code=<hidden>&redirect_uri=x;Code=<hidden>"},
        // A value that merely looks like a member name is a value.
        {R"({"error":"access_token","x":"y"})", R"({"error":"access_token","x":"y"})"},
        // Form fields split by ";" too, names form-decoded.
        {"token_type=bearer;access_token=at;scope=x", "token_type=bearer;access_token=<hidden>;scope=x"},
        {"access%5Ftoken=at&refresh+token=rt&accessToken=a2",
         "access%5Ftoken=<hidden>&refresh+token=rt&accessToken=<hidden>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(without_credentials_text(c.text), c.shown) << c.text;
}

TEST(TokenResponseReading, ClientSecretHiddenWhereverItStands) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"invalid client s3cr et/+", "invalid client <hidden>"},
        {"{\"echo\":\"s3cr et/+\"}", "{\"echo\":\"<hidden>\"}"},
        {"client_secret_echo=s3cr+et%2F%2B&x=1", "client_secret_echo=<hidden>&x=1"},
        {"nothing here", "nothing here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(without_credentials_text(c.text, "s3cr et/+"), c.shown) << c.text;
    EXPECT_EQ(without_credentials_text("abc", ""), "abc");
    // The authorization code sent, wherever the answer echoes it, whatever the member's name.
    EXPECT_EQ(without_credentials_text(
                  R"({"error":{"code":"invalid_grant","detail":"code c0de/x+ used twice"},"code":"c0de/x+"} c0de%2Fx%2B)",
                  "s3cr et/+", "c0de/x+"),
              R"({"error":{"code":"invalid_grant","detail":"code <hidden> used twice"},"code":"<hidden>"} <hidden>)");

    json::Value doc = json::Object{{"s3cr et/+", json::Array{"was s3cr et/+", 1}}};
    EXPECT_EQ(json::write_compact(without_secret(doc, "s3cr et/+")),
              R"({"<hidden>":["was <hidden>",1]})");
    EXPECT_EQ(json::write_compact(without_secret(
                  json::Object{{"code", "c0de"}, {"error", json::Object{{"code", "bad"}}}}, "",
                  "c0de")),
              R"({"code":"<hidden>","error":{"code":"bad"}})");
    auto r = extract_token_response(without_secret(
        json::Object{{"access_token", 1}, {"error", "bad secret s3cr et/+"}}, "s3cr et/+"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().find("s3cr"), std::string::npos) << r.error();
}

TEST(TokenResponseReading, NestedAndCamelCaseCredentialsMaskedInRefusals) {
    auto r = extract_token_response(parse(
        R"({"access_token":"at","expires_in":"x","result":{"accessToken":"a2","code":"c"},"list":[{"id_token":"it"}]})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "Unable to parse Veskor token response: invalid type: string \"x\", expected u64. "
              "Body: "
              R"({"access_token":"<hidden>","expires_in":"x","list":[{"id_token":"<hidden>"}],"result":{"accessToken":"<hidden>","code":"c"}})");
}

TEST(ValueToString, EveryKind) {
    struct Case {
        const char* json;
        const char* text;
    };
    const Case cases[] = {
        {R"("abc")", "abc"},
        {R"("")", ""},
        {"42", "42"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {"1e3", "1000.0"},
        {"2.5", "2.5"},
        {"1e16", "1e16"},
        {"0.000001", "1e-6"},
        {"true", "true"},
        {"false", "false"},
        {"[1, 2]", "[1,2]"},
        {R"({"b": 1, "a": [true, null]})", R"({"a":[true,null],"b":1})"},
        {"null", "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value_to_string(parse(c.json)), std::optional<std::string>(c.text)) << c.json;
    EXPECT_EQ(value_to_string(std::nullopt), std::nullopt);
}

UserProfile profile_of(const std::string& doc) {
    auto info = extract_user_info(parse(doc));
    EXPECT_TRUE(info.ok()) << doc << ": " << (info.ok() ? "" : info.error());
    return info.ok() ? user_profile_from_info(std::move(info).value()) : UserProfile{};
}

TEST(UserProfileFromInfo, PrecedenceAndFallbacks) {
    using O = std::optional<std::string>;
    const O none;
    struct Case {
        const char* doc;
        UserProfile expected;
    };
    const Case cases[] = {
        {"{}", {"veskor-user", "Veskor Hero", none, none, none, none, none}},
        {R"({"sub": 12345, "id": "abc"})", {"12345", "Veskor Hero", none, none, none, none, none}},
        {R"({"sub": "", "id": "abc"})", {"", "Veskor Hero", none, none, none, none, none}},
        {R"({"sub": null, "id": "abc"})", {"abc", "Veskor Hero", none, none, none, none, none}},
        {R"({"id": true})", {"true", "Veskor Hero", none, none, none, none, none}},
        {R"({"id": {"b": 1, "a": 2}})",
         {R"({"a":2,"b":1})", "Veskor Hero", none, none, none, none, none}},
        {R"({"userId": 9.5, "discord_user_id": 1})", {"9.5", "1", none, none, none, none, none}},
        {R"({"discord_user_id": 42, "email": "e"})", {"42", "42", none, "e", none, none, none}},
        {R"({"email": "e"})", {"veskor-user", "e", none, "e", none, none, none}},
        {R"({"name": "N", "username": "u"})", {"veskor-user", "N", "u", none, none, none, none}},
        {R"({"displayName": "", "name": "N"})", {"veskor-user", "", none, none, none, none, none}},
        {R"({"discord_username": "d"})", {"veskor-user", "d", "d", none, none, none, none}},
        {R"({"username": "u", "discord_username": "d"})",
         {"veskor-user", "u", "u", none, none, none, none}},
        {R"({"avatar": "a", "picture": "p"})",
         {"veskor-user", "Veskor Hero", none, none, "a", none, none}},
        {R"({"picture": "p"})", {"veskor-user", "Veskor Hero", none, none, "p", none, none}},
        {R"({"avatarUrl": "u", "avatar": "a"})",
         {"veskor-user", "Veskor Hero", none, none, "u", none, none}},
        {R"({"minecraft_username": "Steve", "minecraftUuid": "uu"})",
         {"veskor-user", "Veskor Hero", none, none, none, "Steve", "uu"}},
        {R"({"Sub": "x", "display-name": "y", "MinecraftName": "z"})",
         {"veskor-user", "Veskor Hero", none, none, none, none, none}},
        {R"({"data": {"sub": "in"}, "sub": "out"})",
         {"in", "Veskor Hero", none, none, none, none, none}},
        {R"({"user": {"id": 1}, "account": {"id": 2}})",
         {"1", "Veskor Hero", none, none, none, none, none}},
        {R"({"data": {"data": {"sub": "x"}}})",
         {"veskor-user", "Veskor Hero", none, none, none, none, none}},
        {R"({"sub": " S ", "name": " N "})", {" S ", " N ", none, none, none, none, none}},
        // A key the text repeats is no duplicate member: the text reader keeps its last value.
        {R"({"name": "A", "name": "B"})", {"veskor-user", "B", none, none, none, none, none}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(profile_of(c.doc), c.expected) << c.doc;
}

TEST(UserInfoReading, Refusals) {
    const std::string p = "Unable to parse Veskor user info response: ";
    struct Case {
        const char* doc;
        std::string message;
    };
    const Case cases[] = {
        {R"({"displayName": "A", "display_name": null})",
         p + R"(duplicate field `display_name`. Body: {"displayName":"A","display_name":null})"},
        {R"({"userId": 1, "user_id": 2})",
         p + R"(duplicate field `user_id`. Body: {"userId":1,"user_id":2})"},
        {R"({"minecraftName": "a", "minecraft_username": "b"})",
         p + "duplicate field `minecraft_name`. Body: "
             R"({"minecraftName":"a","minecraft_username":"b"})"},
        {R"({"minecraft_name": "a", "minecraft_username": "b"})",
         p + "duplicate field `minecraft_name`. Body: "
             R"({"minecraft_name":"a","minecraft_username":"b"})"},
        {R"({"avatarUrl": "a", "avatar_url": "b"})",
         p + R"(duplicate field `avatar_url`. Body: {"avatarUrl":"a","avatar_url":"b"})"},
        // Visited in key order: avatar before email.
        {R"({"email": 5, "avatar": true})",
         p + R"(invalid type: boolean `true`, expected a string. Body: {"avatar":true,"email":5})"},
        {R"({"user": "someone", "sub": "x"})",
         p + R"(invalid type: string "someone", expected struct FlexibleUserInfo. Body: "someone")"},
        {R"({"sub": "x", "profile": "https://example.org/me"})",
         p + "invalid type: string \"https://example.org/me\", expected struct FlexibleUserInfo. "
             "Body: \"https://example.org/me\""},
        {"[]", p + "invalid length 0, expected struct FlexibleUserInfo with 14 elements. Body: []"},
        {"[1,2,3,4,null,null,null,null,null,null,null,null,null]",
         p + "invalid length 13, expected struct FlexibleUserInfo with 14 elements. Body: "
             "[1,2,3,4,null,null,null,null,null,null,null,null,null]"},
        {"[1,2,3,4,null,null,null,null,null,null,null,null,null,null,null]",
         p + "invalid length 15, expected fewer elements in array. Body: "
             "[1,2,3,4,null,null,null,null,null,null,null,null,null,null,null]"},
        {"true", p + "invalid type: boolean `true`, expected struct FlexibleUserInfo. Body: true"},
    };
    for (const auto& c : cases) {
        auto r = extract_user_info(parse(c.doc));
        ASSERT_FALSE(r.ok()) << c.doc;
        EXPECT_EQ(r.error(), c.message) << c.doc;
    }
}

TEST(UserInfoReading, ArrayFormHasFourteenElements) {
    auto info = extract_user_info(parse(
        R"([{"k": 1}, null, null, 7, "u", null, "n", null, "e", null, "a", null, "m", "id"])"));
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(user_profile_from_info(std::move(info).value()),
              (UserProfile{R"({"k":1})", "n", "u", "e", "a", "m", "id"}));

    auto bad = extract_user_info(parse(
        R"([null, null, null, null, 5, null, null, null, null, null, null, null, null, null])"));
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("invalid type: integer `5`, expected a string"), std::string::npos)
        << bad.error();
}

}  // namespace
}  // namespace pvl::account
