// The typed record reader, from text (text order, positions) and from a parsed value (key order),
// over a small record set shaped like the program's own records, and the record writer.
#include "support/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace json = pvl::json;
using json::Array;
using json::Object;
using json::Value;

namespace sample {

struct Minecraft {
    std::string version;
    std::string loader;
    std::optional<std::string> loader_version;
    std::optional<std::uint64_t> java_major;
    bool operator==(const Minecraft&) const = default;
};

struct Launch {
    std::optional<std::vector<std::string>> jvm_args;
    std::optional<std::vector<std::string>> game_args;
    bool operator==(const Launch&) const = default;
};

struct File {
    std::string path;
    std::optional<std::string> url;
    std::string sha256;
    std::optional<std::uint64_t> size_bytes;
    bool operator==(const File&) const = default;
};

// Seven fields, so the array form needs seven elements. Only minecraft, launch and remove_extra
// may be absent in object form; the other four are reported as missing fields.
struct Pack {
    std::string game_id;
    std::string channel;
    std::string display_name;
    std::optional<Minecraft> minecraft;
    std::optional<Launch> launch;
    std::optional<std::vector<std::string>> remove_extra;
    std::vector<File> files;
    bool operator==(const Pack&) const = default;
};

// Found by overload on Tag<T>. The name passed to record() is the one shown in messages such as
// "expected struct SampleMinecraft". The order of the fields sets the array-form element order,
// the order in which missing fields are reported, and the order in which the writer emits members.
inline json::RecordSchema<Minecraft> json_record(json::Tag<Minecraft>) {
    return json::record<Minecraft>("SampleMinecraft", json::field("version", &Minecraft::version),
                                   json::field("loader", &Minecraft::loader),
                                   json::field("loaderVersion", &Minecraft::loader_version),
                                   json::field("javaMajor", &Minecraft::java_major));
}

// Both fields are optional, so an empty object or all-null array reads as an empty Launch.
inline json::RecordSchema<Launch> json_record(json::Tag<Launch>) {
    return json::record<Launch>("SampleLaunch", json::field("jvmArgs", &Launch::jvm_args),
                                json::field("gameArgs", &Launch::game_args));
}

inline json::RecordSchema<File> json_record(json::Tag<File>) {
    return json::record<File>("SampleFile", json::field("path", &File::path),
                              json::field("url", &File::url), json::field("sha256", &File::sha256),
                              json::field("sizeBytes", &File::size_bytes));
}

inline json::RecordSchema<Pack> json_record(json::Tag<Pack>) {
    return json::record<Pack>(
        "SamplePack", json::field("gameId", &Pack::game_id), json::field("channel", &Pack::channel),
        json::field("displayName", &Pack::display_name), json::field("minecraft", &Pack::minecraft),
        json::field("launch", &Pack::launch),
        json::field("removeExtraFilesUnder", &Pack::remove_extra),
        json::field("files", &Pack::files));
}

// Variant names come only from the json_enum table below, not from these identifiers.
enum class Method { basic, post, none };

// Read either from a string or from a map with one key whose value is null, as in {"none":null}.
// Written back as the plain string. The "expected one of" list in errors follows this table's
// order.
inline json::EnumSchema<Method> json_enum(json::Tag<Method>) {
    return json::enumeration<Method>(
        {{"basic", Method::basic}, {"post", Method::post}, {"none", Method::none}});
}

// Defaulted members in the middle, as in a sign-in request.
struct Login {
    std::string client_id;
    std::string secret;
    bool use_pkce = false;
    Method method = Method::basic;
    std::string url;
    bool operator==(const Login&) const = default;
};

inline json::RecordSchema<Login> json_record(json::Tag<Login>) {
    return json::record<Login>(
        "SampleLogin", json::field("clientId", &Login::client_id),
        json::field("secret", &Login::secret), json::field("usePkce", &Login::use_pkce).defaulted(),
        json::field("method", &Login::method).defaulted(), json::field("url", &Login::url));
}

// Alias keys and members of any JSON kind, as in a lenient user-information answer.
struct Info {
    std::optional<Value> id;
    std::optional<Value> user_id;
    std::optional<std::string> display_name;
    std::optional<std::string> minecraft_name;
};

// alias() adds another key for the same member. Finding both the key and an alias, or two aliases,
// is a duplicate, and the message always names the first key given to field().
inline json::RecordSchema<Info> json_record(json::Tag<Info>) {
    return json::record<Info>("SampleInfo", json::field("id", &Info::id),
                              json::field("user_id", &Info::user_id).alias("userId"),
                              json::field("display_name", &Info::display_name).alias("displayName"),
                              json::field("minecraft_name", &Info::minecraft_name)
                                  .alias("minecraftName")
                                  .alias("minecraft_username"));
}

// Command-argument shaped: a header map, an optional body, anything at all, a default value.
struct Call {
    // Required even though it is a plain std::string; only defaulted() makes a key optional here.
    std::string url;
    std::unordered_map<std::string, std::string> headers;
    std::optional<std::string> body;
    // Defaulted without a value, so an absent "extra" leaves a null Value.
    Value extra;
    std::int64_t retries = 0;
};

// defaulted(3) gives the value stored when the key is missing, overriding the member's own
// initializer of 0.
inline json::RecordSchema<Call> json_record(json::Tag<Call>) {
    return json::record<Call>(
        "SampleCall", json::field("url", &Call::url), json::field("headers", &Call::headers),
        json::field("body", &Call::body), json::field("extra", &Call::extra).defaulted(),
        json::field("retries", &Call::retries).defaulted(3));
}

// Read through a setter rather than a member.
struct Joined {
    // Has no member bound to a key; the only way in is the setter below.
    std::string text;
};

inline json::RecordSchema<Joined> json_record(json::Tag<Joined>) {
    return json::record<Joined>("SampleJoined",
                                json::setter("parts", [](Joined& j, std::vector<std::string> v) {
                                    for (const auto& p : v)
                                        j.text += p;
                                }));
}

}  // namespace sample

using sample::Call;
using sample::File;
using sample::Info;
using sample::Login;
using sample::Method;
using sample::Pack;

namespace {

constexpr const char* kPack = R"({"gameId":"g","channel":"c","displayName":"d","files":[]})";

// `stop` is the part of the text read when reading stopped: the column is its length.
struct TextCase {
    // Whole input text given to parse_as.
    const char* text;
    // Prefix of text read when the error is raised; its length is the expected column, so a prefix
    // ending in the bad token puts the column just after that token.
    const char* stop;
    // Error text without the position suffix, which the helper appends.
    const char* message;
};

template <class T>
void expect_text_failures(const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) {
        const std::string_view text(c.text), stop(c.stop);
        ASSERT_EQ(text.substr(0, stop.size()), stop) << "bad case " << c.text;
        auto r = json::parse_as<T>(text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(),
                  std::string(c.message) + " at line 1 column " + std::to_string(stop.size()))
            << c.text;
    }
}

// Reads an already parsed Value, so messages carry no position. Returns an empty string when
// reading unexpectedly succeeds; the EXPECT_FALSE has already recorded the failure.
template <class T>
std::string value_error(const Value& v) {
    auto r = json::read_as<T>(v);
    EXPECT_FALSE(r.ok()) << json::write_compact(v);
    return r ? "" : r.error();
}

// On failure it records the message and returns a default T, so the calling test goes on comparing
// members instead of dereferencing an error.
template <class T>
T value_ok(const Value& v) {
    auto r = json::read_as<T>(v);
    EXPECT_TRUE(r.ok()) << json::write_compact(v) << ": " << r.error();
    return r ? *r : T{};
}

// The three members Login requires and nothing else; tests add keys to this object to check each
// extra case on its own.
Object login_members() {
    return Object{{"clientId", "id"}, {"secret", "s"}, {"url", "https://u"}};
}

}  // namespace

// Reads from text, where members are visited in text order and errors know their positions.
TEST(JsonReaderText, ReadsRecordsWithNestedOptionalListAndUnknownMembers) {
    auto pack = json::parse_as<Pack>(R"(
        {
          "schemaVersion": 1, "schemaVersion": {"any": [1, {"thing": null}]},
          "gameId": "quest\u0020one",
          "channel": "stable",
          "displayName": "Quest \"One\"",
          "minecraft": {"version": "1.21.1", "loader": "fabric", "javaMajor": 21, "extra": true},
          "removeExtraFilesUnder": ["mods"],
          "files": [
            {"path": "mods/a b+c.jar", "url": "https://h/a%20b%2Bc.jar", "sha256": "AB",
             "sizeBytes": 18446744073709551615, "required": true},
            {"path": "servers.dat", "sha256": "", "sizeBytes": null},
            ["arr.jar", null, "cd", 0]
          ]
        }
    )");
    ASSERT_TRUE(pack.ok()) << pack.error();
    EXPECT_EQ(pack->game_id, "quest one");
    EXPECT_EQ(pack->display_name, "Quest \"One\"");
    ASSERT_TRUE(pack->minecraft);
    // loaderVersion was absent so it reads as nullopt, and the unknown "extra" member of the
    // nested object is ignored.
    EXPECT_EQ(*pack->minecraft, (sample::Minecraft{"1.21.1", "fabric", std::nullopt, 21}));
    EXPECT_FALSE(pack->launch);
    EXPECT_EQ(pack->remove_extra, std::vector<std::string>{"mods"});
    ASSERT_EQ(pack->files.size(), 3u);
    EXPECT_EQ(pack->files[0], (File{"mods/a b+c.jar", "https://h/a%20b%2Bc.jar", "AB",
                                    std::uint64_t{18446744073709551615u}}));
    // The absent url and the null sizeBytes both give nullopt; the empty sha256 is a present
    // string.
    EXPECT_EQ(pack->files[1], (File{"servers.dat", std::nullopt, "", std::nullopt}));
    // The array form ["arr.jar", null, "cd", 0] maps by position: path, url, sha256, sizeBytes.
    EXPECT_EQ(pack->files[2], (File{"arr.jar", std::nullopt, "cd", 0}));

    // Null optionals read as absent; an empty list is a list.
    auto bare = json::parse_as<Pack>(
        R"({"minecraft":null,"launch":{"jvmArgs":null},"gameId":"","channel":"","displayName":"","files":[]})");
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_FALSE(bare->minecraft);
    ASSERT_TRUE(bare->launch);
    EXPECT_EQ(*bare->launch, sample::Launch{});
    EXPECT_TRUE(bare->files.empty());

    // The whole record, and a nested one, in array form.
    auto arrays = json::parse_as<Pack>(R"(["g","c","d",["1","fabric",null,null],null,null,[]])");
    ASSERT_TRUE(arrays.ok()) << arrays.error();
    EXPECT_EQ(arrays->minecraft->loader, "fabric");
}

TEST(JsonReaderText, MessagesAndPositions) {
    // Scalar errors point just after the offending token. Errors for a sequence or map point at
    // the byte before its opening bracket, so the space after `"gameId":` is included. Missing
    // fields point after the closing brace, and duplicates after the second key. Numbers are
    // printed as re-formatted values, so -2.50 shows as -2.5 and 1e2 as 100.0, and a number beyond
    // u64 becomes a double.
    expect_text_failures<Pack>({
        // Member types.
        {R"({"files":[],"gameId":null})", R"({"files":[],"gameId":null)",
         "invalid type: null, expected a string"},
        {R"({"gameId":5})", R"({"gameId":5)", "invalid type: integer `5`, expected a string"},
        {R"({"gameId":-2.50})", R"({"gameId":-2.50)",
         "invalid type: floating point `-2.5`, expected a string"},
        {R"({"gameId":true})", R"({"gameId":true)",
         "invalid type: boolean `true`, expected a string"},
        {R"({"gameId": ["x"]})", R"({"gameId": )", "invalid type: sequence, expected a string"},
        {R"({"gameId":{"a":1}})", R"({"gameId":)", "invalid type: map, expected a string"},
        {R"({"files":{}})", R"({"files":)", "invalid type: map, expected a sequence"},
        {R"({"files":"none"})", R"({"files":"none")",
         "invalid type: string \"none\", expected a sequence"},
        {R"({"removeExtraFilesUnder":["mods",3]})", R"({"removeExtraFilesUnder":["mods",3)",
         "invalid type: integer `3`, expected a string"},
        {R"({"minecraft":"x"})", R"({"minecraft":"x")",
         "invalid type: string \"x\", expected struct SampleMinecraft"},
        {R"({"files":[7]})", R"({"files":[7)",
         "invalid type: integer `7`, expected struct SampleFile"},
        // Unsigned sizes.
        {R"({"files":[{"sizeBytes":-1}]})", R"({"files":[{"sizeBytes":-1)",
         "invalid value: integer `-1`, expected u64"},
        {R"({"files":[{"sizeBytes":5.0}]})", R"({"files":[{"sizeBytes":5.0)",
         "invalid type: floating point `5.0`, expected u64"},
        {R"({"files":[{"sizeBytes":1e2}]})", R"({"files":[{"sizeBytes":1e2)",
         "invalid type: floating point `100.0`, expected u64"},
        {R"({"files":[{"sizeBytes":18446744073709551616}]})",
         R"({"files":[{"sizeBytes":18446744073709551616)",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"files":[{"sizeBytes":"5"}]})", R"({"files":[{"sizeBytes":"5")",
         "invalid type: string \"5\", expected u64"},
        {R"({"minecraft":{"javaMajor":[]}})", R"({"minecraft":{"javaMajor":)",
         "invalid type: sequence, expected u64"},
        // Missing members: checked after the closing brace, in declaration order.
        {R"({"gameId":"g","channel":"c","displayName":"d"})",
         R"({"gameId":"g","channel":"c","displayName":"d"})", "missing field `files`"},
        {R"({"files":[], "displayName":"d"} )", R"({"files":[], "displayName":"d"})",
         "missing field `gameId`"},
        {R"({"GameId":"g","channel":"c","displayName":"d","files":[]})",
         R"({"GameId":"g","channel":"c","displayName":"d","files":[]})", "missing field `gameId`"},
        {R"({"minecraft":{"version":"1"},"x":1})", R"({"minecraft":{"version":"1"})",
         "missing field `loader`"},
        {R"({"files":[{"path":"a","sha256":"b"},{"path":"c"}]})",
         R"({"files":[{"path":"a","sha256":"b"},{"path":"c"})", "missing field `sha256`"},
        // A known member twice; reported at the second key.
        {R"({"gameId":"g","gameId":"h"})", R"({"gameId":"g","gameId")", "duplicate field `gameId`"},
        {R"({"gameId":"g", "gameId" : "h"})", R"({"gameId":"g", "gameId" )",
         "duplicate field `gameId`"},
        {R"({"files":[],"files":[]})", R"({"files":[],"files")", "duplicate field `files`"},
        // Array form.
        {R"(["g","c","d",null,null,null])", R"(["g","c","d",null,null,null])",
         "invalid length 6, expected struct SamplePack with 7 elements"},
        {R"([])", R"([])", "invalid length 0, expected struct SamplePack with 7 elements"},
        {R"({"minecraft":["1"]})", R"({"minecraft":["1"])",
         "invalid length 1, expected struct SampleMinecraft with 4 elements"},
        {R"(["g","c","d",null,null,null,[],8])", R"(["g","c","d",null,null,null,[],8)",
         "trailing characters"},
        {R"(["g","c","d",null,null,null,[],])", R"(["g","c","d",null,null,null,[],])",
         "trailing comma"},
        // Neither object nor array, and syntax.
        {R"("pack")", R"("pack")", "invalid type: string \"pack\", expected struct SamplePack"},
        {R"(null)", R"(null)", "invalid type: null, expected struct SamplePack"},
        {"\xEF\xBB\xBF{}", "\xEF", "expected value"},
        {"", "", "EOF while parsing a value"},
        {R"({"gameId":"g","channel":"c","displayName":"d","files":[]} x)",
         R"({"gameId":"g","channel":"c","displayName":"d","files":[]} x)", "trailing characters"},
        {R"({"gameId":"g","channel":"c","displayName":"d","files":[]}{})",
         R"({"gameId":"g","channel":"c","displayName":"d","files":[]}{)", "trailing characters"},
        {R"({"unknown":[1,}})", R"({"unknown":[1,})", "expected value"},
        {R"({"unknown":tru})", R"({"unknown":tru})", "expected ident"},
        {R"({"gameId" "g"})", R"({"gameId" ")", "expected `:`"},
        {R"({"gameId":"g",})", R"({"gameId":"g",})", "trailing comma"},
        {R"({"gameId":"g")", R"({"gameId":"g")", "EOF while parsing an object"},
        {R"({"gameId":"g" "channel":"c"})", R"({"gameId":"g" ")", "expected `,` or `}`"},
        {R"({gameId:"g"})", R"({g)", "key must be a string"},
        {R"({"files":[{"path":"a\q"}]})", R"({"files":[{"path":"a\q)", "invalid escape"},
    });
}

TEST(JsonReaderText, LinesAndColumnsAcrossLineBreaks) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"{\n  \"path\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
        {"{\n  \"path\": \"a\"\n}", "missing field `sha256` at line 3 column 1"},
        {"{\r\n\t\"path\": \"a\",\r\n\t\"path\": \"a\"}",
         "duplicate field `path` at line 3 column 7"},
        {"[\"a\",\n null,\n \"b\"\n]",
         "invalid length 3, expected struct SampleFile with 4 "
         "elements at line 4 column 1"},
        {"{\"path\": \"a\", \"sha256\": \"b\"}\n\nx", "trailing characters at line 3 column 1"},
    };
    // No prefix helper here; each message already carries its full line and column.
    for (const auto& c : cases) {
        auto r = json::parse_as<File>(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.message) << c.text;
    }
}

// A top-level type can be a list of records, whose elements may mix object and array form.
TEST(JsonReaderText, TopLevelListsEnumsAndAliases) {
    auto files =
        json::parse_as<std::vector<File>>(R"([{"path":"a","sha256":"b"}, ["c",null,"d",1]])");
    ASSERT_TRUE(files.ok()) << files.error();
    EXPECT_EQ(files->size(), 2u);
    // A map where a sequence is expected is reported before its opening brace, which at the very
    // start of the text is column 0.
    EXPECT_EQ(json::parse_as<std::vector<File>>(R"({})").error(),
              "invalid type: map, expected a sequence at line 1 column 0");

    // The single-key map form of an enum; whitespace around the colon is allowed.
    auto login = json::parse_as<Login>(
        R"({"clientId":"a","secret":"s","url":"u","method":{"none" : null}})");
    ASSERT_TRUE(login.ok()) << login.error();
    EXPECT_EQ(login->method, Method::none);
    // Variant names match case sensitively. In map form the unit value must be null. A map with no
    // keys is reported after its closing brace, and one with two keys at the second key. A null
    // for a defaulted boolean is refused rather than taken as absent.
    expect_text_failures<Login>({
        {R"({"method":"Post"})", R"({"method":"Post")",
         "unknown variant `Post`, expected one of `basic`, `post`, `none`"},
        {R"({"method":{"bogus":null}})", R"({"method":{"bogus")",
         "unknown variant `bogus`, expected one of `basic`, `post`, `none`"},
        {R"({"method":{"none":1}})", R"({"method":{"none":1)",
         "invalid type: integer `1`, expected unit"},
        {R"({"method":{}})", R"({"method":{})",
         "invalid value: map, expected map with a single key"},
        {R"({"method":{"none":null,"post":null}})", R"({"method":{"none":null,"post")",
         "invalid value: map, expected map with a single key"},
        {R"({"method":3})", R"({"method":3)", "invalid type: integer `3`, expected string or map"},
        {R"({"usePkce":null})", R"({"usePkce":null)", "invalid type: null, expected a boolean"},
    });

    // An alias and its key name the same member: refused also when the first was null.
    auto info = json::parse_as<Info>(R"({"userId":7,"minecraft_username":"m"})");
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->user_id, Value(7));
    EXPECT_EQ(info->minecraft_name, "m");
    // The message names the member's first key, display_name, though the second key in the text
    // was the alias.
    expect_text_failures<Info>({
        {R"({"display_name":null,"displayName":"b"})", R"({"display_name":null,"displayName")",
         "duplicate field `display_name`"},
    });
}

TEST(JsonReaderValue, MembersVisitedInKeyOrderWithoutPositions) {
    // clientId sorts before url: its type error wins although url comes first in the text.
    auto v = json::parse(R"({"url": 5, "secret": "s", "clientId": 6})");
    ASSERT_TRUE(v.ok());
    // Messages from read_as carry no " at line … column …" suffix.
    EXPECT_EQ(value_error<Login>(*v), "invalid type: integer `6`, expected a string");

    // A type error wins over a missing member; missing members go by declaration order.
    EXPECT_EQ(value_error<Login>(Object{{"secret", 5}}),
              "invalid type: integer `5`, expected a string");
    // With only url present, clientId is the first field without a default in declaration order,
    // so it is named rather than secret.
    EXPECT_EQ(value_error<Login>(Object{{"url", "u"}}), "missing field `clientId`");
    // The unknown "extra" key is ignored, leaving secret as the first missing field.
    EXPECT_EQ(value_error<Login>(Object{{"clientId", "a"}, {"extra", Array{}}}),
              "missing field `secret`");
    // "clientId " with a trailing space is a distinct unknown key, not a duplicate; only url is
    // missing.
    EXPECT_EQ(value_error<Login>(Object{{"clientId", "a"}, {"clientId ", "b"}, {"secret", "s"}}),
              "missing field `url`");
}

TEST(JsonReaderValue, DefaultsAndEnumVariants) {
    // Neither defaulted key is present, so the in-class initializers false and Method::basic are
    // kept.
    Login plain = value_ok<Login>(login_members());
    EXPECT_EQ(plain, (Login{"id", "s", false, Method::basic, "https://u"}));

    Object with = login_members();
    with["usePkce"] = true;
    with["method"] = "post";
    // Unknown keys are ignored in value form as in text form.
    with["logoutUrl"] = "ignored";
    EXPECT_EQ(value_ok<Login>(with), (Login{"id", "s", true, Method::post, "https://u"}));

    // Replacing the string with a one-key map reads the same enum through its map form.
    with["method"] = Object{{"none", nullptr}};
    EXPECT_EQ(value_ok<Login>(with).method, Method::none);

    // Each entry replaces only the method member of a valid Login, so the message is the one for
    // the enum alone.
    const struct {
        Value method;
        const char* message;
    } refused[] = {
        {"Post", "unknown variant `Post`, expected one of `basic`, `post`, `none`"},
        {"client_secret_post",
         "unknown variant `client_secret_post`, expected one of `basic`, "
         "`post`, `none`"},
        {Object{{"none", 1}}, "invalid type: integer `1`, expected unit"},
        {Object{{"none", Object{}}}, "invalid type: map, expected unit"},
        {Object{}, "invalid value: map, expected map with a single key"},
        {Object{{"none", nullptr}, {"post", nullptr}},
         "invalid value: map, expected map with a single key"},
        // The number of keys is judged before the names.
        {Object{{"bogus", nullptr}, {"none", nullptr}},
         "invalid value: map, expected map with a single key"},
        {Object{{"bogus", nullptr}},
         "unknown variant `bogus`, expected one of `basic`, `post`, `none`"},
        {5, "invalid type: integer `5`, expected string or map"},
        {nullptr, "invalid type: null, expected string or map"},
        {Array{"post"}, "invalid type: sequence, expected string or map"},
    };
    // A fresh copy of the required members each time keeps one case's method from leaking into the
    // next.
    for (const auto& c : refused) {
        Object o = login_members();
        o["method"] = c.method;
        EXPECT_EQ(value_error<Login>(o), c.message) << json::write_compact(c.method);
    }

    // Null is a value, never absence, for a defaulted member.
    Object null_pkce = login_members();
    null_pkce["usePkce"] = nullptr;
    EXPECT_EQ(value_error<Login>(null_pkce), "invalid type: null, expected a boolean");

    // An explicit default value.
    Call call = value_ok<Call>(Object{{"url", "u"}, {"headers", Object{}}});
    EXPECT_EQ(call.retries, 3);
    EXPECT_TRUE(call.extra.is_null());
    EXPECT_FALSE(call.body);
}

TEST(JsonReaderValue, ArrayForm) {
    // In array form the enum element is read from its string form just as in object form.
    EXPECT_EQ(value_ok<Login>(Array{"a", "s", true, "none", "u"}),
              (Login{"a", "s", true, Method::none, "u"}));
    // Defaulted members may be left out only at the end; the position named is that of the first
    // missing element that has no default.
    EXPECT_EQ(value_error<Login>(Array{"a", "s"}),
              "invalid length 4, expected struct SampleLogin with 5 elements");
    // With one element, secret at index 1 is the first missing element that has no default, hence
    // "invalid length 1".
    EXPECT_EQ(value_error<Login>(Array{"a"}),
              "invalid length 1, expected struct SampleLogin with 5 elements");
    // Too many elements are refused with a different message from too few.
    EXPECT_EQ(value_error<Login>(Array{"a", "s", true, "none", "u", 1}),
              "invalid length 6, expected fewer elements in array");
    // The null at index 2 is read, and refused, before the missing url would be reported.
    EXPECT_EQ(value_error<Login>(Array{"a", "s", nullptr}),
              "invalid type: null, expected a boolean");
    EXPECT_EQ(value_error<Login>("a\"b\n\x01\xC3\xA9"),
              "invalid type: string \"a\\\"b\\n\\u{1}\xC3\xA9\", expected struct SampleLogin");

    // Optional members must be there (null allowed) in the array form.
    EXPECT_EQ(value_ok<File>(Array{"p", nullptr, "s", nullptr}), (File{"p", {}, "s", {}}));
    // Dropping the last optional element is refused; the array must have all four slots.
    EXPECT_EQ(value_error<File>(Array{"p", nullptr, "s"}),
              "invalid length 3, expected struct SampleFile with 4 elements");
}

TEST(JsonReaderValue, AliasesAndValuesOfAnyKind) {
    // The Object's own ordering sorts the keys of id. "Display_name" differs in case from every
    // key and is ignored. A null minecraftName gives nullopt.
    Info info = value_ok<Info>(Object{{"id", Object{{"b", 1}, {"a", 2}}},
                                      {"userId", true},
                                      {"displayName", "D"},
                                      {"minecraftName", nullptr},
                                      {"Display_name", 5}});
    EXPECT_EQ(info.id, (Value(Object{{"a", 2}, {"b", 1}})));
    EXPECT_EQ(info.user_id, Value(true));
    EXPECT_EQ(info.display_name, "D");
    EXPECT_FALSE(info.minecraft_name);

    // A null for an optional Value member is absence, not a stored null Value.
    EXPECT_FALSE(value_ok<Info>(Object{{"id", nullptr}}).id);
    // Value form has no text order, yet the pair is still refused and named by the first key.
    EXPECT_EQ(value_error<Info>(Object{{"displayName", "A"}, {"display_name", nullptr}}),
              "duplicate field `display_name`");
    EXPECT_EQ(value_error<Info>(Object{{"userId", 1}, {"user_id", 2}}),
              "duplicate field `user_id`");
    EXPECT_EQ(value_error<Info>(Object{{"minecraftName", "a"}, {"minecraft_username", "b"}}),
              "duplicate field `minecraft_name`");
    // A value given under an alias is type checked just as under the first key.
    EXPECT_EQ(value_error<Info>(Object{{"displayName", 5}}),
              "invalid type: integer `5`, expected a string");
    // A string is neither object nor array form, so the record name appears in the message.
    EXPECT_EQ(value_error<Info>("x"), "invalid type: string \"x\", expected struct SampleInfo");
}

// read_as works for single values and containers as well as records.
TEST(JsonReaderValue, SingleValues) {
    EXPECT_EQ(value_error<std::string>(5), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(value_error<std::string>(nullptr), "invalid type: null, expected a string");
    EXPECT_EQ(value_ok<std::string>("abc"), "abc");
    // An optional of a non-record type also reads null as nullopt.
    EXPECT_EQ(value_ok<std::optional<std::string>>(nullptr), std::nullopt);
    EXPECT_EQ(value_error<bool>("true"), "invalid type: string \"true\", expected a boolean");

    // The largest u64 is read exactly, not through a double.
    EXPECT_EQ(value_ok<std::uint64_t>(std::uint64_t{18446744073709551615u}), 18446744073709551615u);
    EXPECT_EQ(value_error<std::uint64_t>(-1), "invalid value: integer `-1`, expected u64");
    // A whole-valued double is still refused for an integer target. The message prints the double
    // in the writer's form, "3600.0" here and "1e16" below.
    EXPECT_EQ(value_error<std::uint64_t>(3600.0),
              "invalid type: floating point `3600.0`, expected u64");
    EXPECT_EQ(value_error<std::uint64_t>(1e16),
              "invalid type: floating point `1e16`, expected u64");
    EXPECT_EQ(value_error<std::uint64_t>("3600"), "invalid type: string \"3600\", expected u64");
    // The smallest i64 is read without overflow.
    EXPECT_EQ(value_ok<std::int64_t>(std::numeric_limits<std::int64_t>::min()),
              std::numeric_limits<std::int64_t>::min());
    // A u64 above the i64 range is an invalid value rather than a wrong type.
    EXPECT_EQ(value_error<std::int64_t>(std::uint64_t{18446744073709551615u}),
              "invalid value: integer `18446744073709551615`, expected i64");
    // Narrower integer targets are range checked too, so 5000000000 does not fit in u32.
    EXPECT_EQ(value_error<std::uint32_t>(std::uint64_t{5000000000}),
              "invalid value: integer `5000000000`, expected u32");
    // Integers of either sign convert to double; booleans do not.
    EXPECT_EQ(value_ok<double>(5), 5.0);
    EXPECT_EQ(value_ok<double>(-5), -5.0);
    EXPECT_EQ(value_error<double>(true), "invalid type: boolean `true`, expected f64");

    EXPECT_EQ(value_error<std::vector<std::string>>(Object{}),
              "invalid type: map, expected a sequence");
    EXPECT_EQ(value_error<std::vector<std::string>>(Array{"a", 1}),
              "invalid type: integer `1`, expected a string");
    using Headers = std::unordered_map<std::string, std::string>;
    // A JSON object reads into a map of strings, and an empty string is a valid value.
    EXPECT_EQ(value_ok<Headers>(Object{{"Accept", "*/*"}, {"X", ""}}),
              (Headers{{"Accept", "*/*"}, {"X", ""}}));
    EXPECT_EQ(value_error<Headers>(Array{}), "invalid type: sequence, expected a map");
    EXPECT_EQ(value_error<Headers>(Object{{"a", 1}}),
              "invalid type: integer `1`, expected a string");

    // Reading into Value itself copies any kind, nested containers included, and gives an equal
    // result.
    const Value any = Array{1, Object{{"k", nullptr}}, -2.5};
    EXPECT_EQ(value_ok<Value>(any), any);
}

TEST(JsonReaderValue, SetterFields) {
    // The setter receives the whole list at once, so the parts are joined in array order.
    EXPECT_EQ(value_ok<sample::Joined>(Object{{"parts", Array{"a", "b", "c"}}}).text, "abc");
    // A setter field is required like a plain member.
    EXPECT_EQ(value_error<sample::Joined>(Object{}), "missing field `parts`");
    // The setter's parameter type decides the expected kind, here a sequence.
    EXPECT_EQ(value_error<sample::Joined>(Object{{"parts", "abc"}}),
              "invalid type: string \"abc\", expected a sequence");
}

// The writer emits members in schema order rather than sorted, and writes absent optionals as null
// instead of leaving them out.
TEST(JsonRecordWriter, MembersInDeclarationOrderAbsentOptionalsAsNull) {
    Pack pack{"g",
              "c",
              "Quest \"One\"",
              sample::Minecraft{"1.21.1", "fabric", std::nullopt, 21},
              std::nullopt,
              std::vector<std::string>{"mods"},
              std::vector<File>{{"a.jar", "https://h/a.jar", "ab", 5}, {"s.dat", {}, "", {}}}};
    const std::string text = json::write_compact(pack);
    EXPECT_EQ(
        text,
        R"({"gameId":"g","channel":"c","displayName":"Quest \"One\"",)"
        R"("minecraft":{"version":"1.21.1","loader":"fabric","loaderVersion":null,"javaMajor":21},)"
        R"("launch":null,"removeExtraFilesUnder":["mods"],)"
        R"("files":[{"path":"a.jar","url":"https://h/a.jar","sha256":"ab","sizeBytes":5},)"
        R"({"path":"s.dat","url":null,"sha256":"","sizeBytes":null}]})");
    // Writing then reading gives back an equal Pack, nulls included.
    auto back = json::parse_as<Pack>(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, pack);

    // Defaulted members are always written, and the enum as its name string.
    EXPECT_EQ(json::write_compact(Login{"a", "s", true, Method::none, "u"}),
              R"({"clientId":"a","secret":"s","usePkce":true,"method":"none","url":"u"})");
    // Pretty output indents by two spaces and puts a space after each colon.
    EXPECT_EQ(json::write_pretty(File{"p", {}, "s", 1}), R"({
  "path": "p",
  "url": null,
  "sha256": "s",
  "sizeBytes": 1
})");
    // The unordered_map is written with its keys sorted, "a" before "b", while the Value member is
    // written as it is.
    Call call{"u", {{"b", "2"}, {"a", "1"}}, std::nullopt, Array{1, "x"}, -4};
    EXPECT_EQ(
        json::write_compact(call),
        R"({"url":"u","headers":{"a":"1","b":"2"},"body":null,"extra":[1,"x"],"retries":-4})");
    // Enums inside a list are written as their name strings too.
    EXPECT_EQ(json::write_compact(std::vector<Method>{Method::post, Method::basic}),
              R"(["post","basic"])");
}
