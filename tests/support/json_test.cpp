// The generic JSON value: parsing with positioned errors, number handling, the two writers.
#include "support/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace json = pvl::json;
using json::Array;
using json::Object;
using json::Value;

namespace {

// Returns a null Value on failure, after recording it, so the caller can continue.
Value parse_ok(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.error();
    return v ? *v : Value();
}

// Returns an empty string on unexpected success; the failure message shows what was parsed.
std::string parse_error(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_FALSE(v.ok()) << text << " parsed as " << (v ? json::write_compact(*v) : "");
    return v ? "" : v.error();
}

}  // namespace

TEST(JsonNumbers, DoublesWrittenInShortestFormMarkedAsFloatingPoint) {
    // Whole numbers in plain form keep a ".0" so they read back as doubles. In these cases the
    // plain form holds from 1e-5 up to below 1e16, with exponent form outside that range, and each
    // value uses the fewest digits that give the same double. NaN and both infinities are written
    // as null.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1e3, "1000.0"},
        {1e16, "1e16"},
        {1e15, "1000000000000000.0"},
        {0.000001, "1e-6"},
        {0.00001, "0.00001"},
        {2.5, "2.5"},
        {1e300, "1e300"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {123456.789, "123456.789"},
        {1.5e-7, "1.5e-7"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1.2345e20, "1.2345e20"},
        {12345678901234567.0, "1.2345678901234568e16"},
        {1234567890123456.7, "1234567890123456.8"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    // format_double and the Value writer must agree on every case.
    for (const auto& c : cases) {
        EXPECT_EQ(json::format_double(c.value), c.text) << c.text;
        EXPECT_EQ(json::write_compact(Value(c.value)), c.text);
        if (std::isfinite(c.value)) {
            // What is written reads back as the same double.
            Value back = parse_ok(c.text);
            ASSERT_TRUE(back.is_double()) << c.text;
            EXPECT_EQ(*back.get_double(), c.value) << c.text;
            // Equality treats -0.0 and 0.0 as equal, so the sign bit is checked separately.
            EXPECT_EQ(std::signbit(*back.get_double()), std::signbit(c.value)) << c.text;
        }
    }
}

TEST(JsonNumbers, IntegersHeldExactlyAtBothExtremes) {
    // The largest u64 is held as u64; get_i64 is empty because it does not fit.
    Value max = parse_ok("18446744073709551615");
    ASSERT_EQ(max.type(), json::Type::u64);
    EXPECT_EQ(*max.get_u64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(max.get_i64());
    EXPECT_EQ(json::write_compact(max), "18446744073709551615");

    // The smallest i64 is held as i64, and get_u64 refuses the negative value.
    Value min = parse_ok("-9223372036854775808");
    ASSERT_EQ(min.type(), json::Type::i64);
    EXPECT_EQ(*min.get_i64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(min.get_u64());
    EXPECT_EQ(json::write_compact(min), "-9223372036854775808");

    // One step beyond either end is a double.
    Value over = parse_ok("18446744073709551616");
    ASSERT_TRUE(over.is_double());
    // 2^64 becomes the nearest double, written in its shortest exponent form.
    EXPECT_EQ(json::write_compact(over), "1.8446744073709552e19");
    Value under = parse_ok("-9223372036854775809");
    ASSERT_TRUE(under.is_double());
    EXPECT_EQ(json::write_compact(under), "-9.223372036854776e18");

    // -0 has no integer form.
    Value neg_zero = parse_ok("-0");
    ASSERT_TRUE(neg_zero.is_double());
    EXPECT_EQ(json::write_compact(neg_zero), "-0.0");

    // Non-negative integers, zero included, are held as u64.
    EXPECT_EQ(parse_ok("0").type(), json::Type::u64);
    // A fraction or exponent makes a double even when the value is whole.
    EXPECT_EQ(parse_ok("1.0"), Value(1.0));
    EXPECT_EQ(parse_ok("1e2"), Value(100.0));
    EXPECT_EQ(parse_ok("1E+2"), Value(100.0));
    // Underflow rounds to 0.0 and is accepted, while overflow is refused at the end of the number,
    // column 5.
    EXPECT_EQ(parse_ok("1e-400"), Value(0.0));
    EXPECT_EQ(parse_error("1e400"), "number out of range at line 1 column 5");
}

TEST(JsonNumbers, IntegerValuesCompareByValueNotBySourceType) {
    // Integer Values compare by number, whichever constructor type built them.
    EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
    // A non-negative signed integer is stored as u64; only negatives are i64.
    EXPECT_EQ(Value(std::int64_t{5}).type(), json::Type::u64);
    EXPECT_EQ(Value(-5).type(), json::Type::i64);
    // An integer and a double are never equal, even at the same number.
    EXPECT_NE(Value(5), Value(5.0));
    // get_double converts an integer, but get_i64 does not convert a double.
    EXPECT_EQ(*Value(5).get_double(), 5.0);
    EXPECT_EQ(*Value(-5).get_i64(), -5);
    EXPECT_FALSE(Value(-5).get_u64());
    EXPECT_FALSE(Value(2.5).get_i64());
}

TEST(JsonParse, ValuesOfEveryKind) {
    Value v = parse_ok(
        " {\"s\": \"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\\u0000\", \"t\": true, "
        "\"f\": false, \"n\": null, \"a\": [1, -2, 2.5, [], {}], \"o\": {\"k\": \"\"}} \r\n\t");
    ASSERT_TRUE(v.is_object());
    // Built with an explicit length of sizeof - 1 so that the embedded NUL stays in the string and
    // only the terminator is dropped.
    static constexpr char expected[] = "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0";
    EXPECT_EQ(v.find("s")->as_string(), std::string(expected, sizeof expected - 1));
    EXPECT_EQ(*v.find("t"), Value(true));
    EXPECT_EQ(*v.find("f"), Value(false));
    EXPECT_TRUE(v.find("n")->is_null());
    EXPECT_EQ(*v.find("a"), (Array{1, -2, 2.5, Array{}, Object{}}));
    EXPECT_EQ(*v.find("o"), (Object{{"k", ""}}));
    // find returns nullptr both for a missing key and, below, on a non-object Value.
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_EQ(Value(1).find("s"), nullptr);
}

TEST(JsonParse, RepeatedKeyKeepsLastValueAndMembersAreSortedByBytes) {
    // "b" appears twice and its later value 3 is kept, leaving five distinct keys.
    Value v = parse_ok(R"({"b": 1, "a": 2, "b": 3, "B": 4, "_": 5, "é": 6})");
    EXPECT_EQ(v.size(), 5u);
    EXPECT_EQ(*v.find("b"), Value(3));
    // Byte order: upper case before "_" before lower case before non-ASCII.
    EXPECT_EQ(json::write_compact(v), R"({"B":4,"_":5,"a":2,"b":3,"é":6})");
}

TEST(JsonParse, SyntaxErrorsCarryLineAndColumn) {
    // A column is the 1-based position of the last byte read; empty input gives column 0. Errors
    // arise as soon as a byte cannot fit: "nul" runs out at column 3, but "nulx" fails at the x,
    // column 4. A leading zero followed by a digit is refused at the second digit.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1]]", "trailing characters at line 1 column 4"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{'a':1}", "key must be a string at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"True", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e3", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {".5", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"a\xFF\"", "invalid UTF-8 in string at line 1 column 3"},
        {"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},      // overlong "/"
        {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // a surrogate
        {"[\n  1,\n  x\n]", "expected value at line 3 column 3"},
        {"{\n\"a\": 1\n\n,}", "trailing comma at line 4 column 2"},
    };
    // Each message includes its line and column.
    for (const auto& c : cases)
        EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// Every array or object opened counts one level. 127 levels are allowed, and the 128th opening
// bracket is refused at its own column.
TEST(JsonParse, NestingLimit) {
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    EXPECT_TRUE(json::parse(nested(127)).ok());
    EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
    // The object is level 1, so the 127th '[' reaches level 128; after the 5 bytes of `{"a":` that
    // bracket sits at column 132.
    EXPECT_EQ(parse_error("{\"a\":" + nested(200)),
              "recursion limit exceeded at line 1 column 132");
}

TEST(JsonWrite, CompactAndPretty) {
    const Value v = Object{
        {"list", Array{1, "two", nullptr, true, 2.5, Array{}, Object{}}},
        {"empty", Object{}},
        {"nested", Object{{"k", Array{Object{{"x", -1}}}}}},
    };
    // Object keys come out sorted, "empty" before "list" before "nested", not in insertion order.
    EXPECT_EQ(json::write_compact(v),
              R"({"empty":{},"list":[1,"two",null,true,2.5,[],{}],"nested":{"k":[{"x":-1}]}})");
    // Empty containers stay on one line as [] and {} even in pretty output.
    EXPECT_EQ(json::write_pretty(v), R"({
  "empty": {},
  "list": [
    1,
    "two",
    null,
    true,
    2.5,
    [],
    {}
  ],
  "nested": {
    "k": [
      {
        "x": -1
      }
    ]
  }
})");
    // Scalars and empty containers print the same in both writers.
    EXPECT_EQ(json::write_pretty(Value()), "null");
    EXPECT_EQ(json::write_pretty(Array{}), "[]");
    EXPECT_EQ(json::write_pretty(Object{}), "{}");
}

TEST(JsonWrite, StringsEscapedAsJsonRequiresAndNonAsciiKept) {
    static constexpr char bytes[] = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9\xF0\x9F\x98\x80\0";
    const std::string raw(bytes, sizeof bytes - 1);
    const std::string written = json::write_compact(Value(raw));
    EXPECT_EQ(written,
              "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\xF0\x9F\x98\x80\\u0000\"");
    // The escaped form reads back as the same bytes, embedded NUL included.
    EXPECT_EQ(parse_ok(written).as_string(), raw);
    // Keys go through the same escaping.
    EXPECT_EQ(json::write_compact(Object{{"a\"\n", 1}}), "{\"a\\\"\\n\":1}");
    // Bytes that are not UTF-8 cannot be written as such; each bad sequence becomes U+FFFD.
    EXPECT_EQ(json::write_compact(Value(std::string("a\xFF"
                                                    "b"))),
              "\"a\xEF\xBF\xBD"
              "b\"");
}

TEST(JsonWrite, WriterKeepsMembersInTheOrderGiven) {
    // The streaming Writer emits members in call order, so "zeta" stays before "alpha", unlike an
    // Object.
    json::Writer w;
    w.begin_object();
    w.key("zeta");
    w.number(std::uint64_t{1});
    w.key("alpha");
    w.begin_array();
    w.string("x");
    w.number(-2);
    w.number(0.5);
    w.boolean(false);
    w.null();
    w.end_array();
    w.key("value");
    // value() embeds a whole Value, whose own members are still written sorted.
    w.value(Object{{"b", 1}, {"a", 2}});
    w.end_object();
    EXPECT_EQ(w.text(), R"({"zeta":1,"alpha":["x",-2,0.5,false,null],"value":{"a":2,"b":1}})");
}

TEST(JsonValue, BuildingAndAccess) {
    Value v;
    // operator[] on a null Value turns it into an object and creates the key.
    v["b"] = "text";
    v["a"]["inner"] = 3;
    // push_back on a missing member creates it as an array.
    v["list"].push_back(1);
    v["list"].push_back("x");
    EXPECT_EQ(json::write_compact(v), R"({"a":{"inner":3},"b":"text","list":[1,"x"]})");
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v.find("list")->size(), 2u);
    EXPECT_EQ(*v.find("b")->get_string(), "text");
    // Typed getters return nullptr or an empty optional when the kind does not match.
    EXPECT_EQ(v.find("b")->get_array(), nullptr);
    EXPECT_FALSE(v.find("b")->get_bool());
    EXPECT_EQ(Value("abc"), Value(std::string("abc")));
    EXPECT_NE(Value("abc"), Value(true));
    EXPECT_NE((Object{{"a", 1}}), (Object{{"a", 2}}));
    EXPECT_EQ((Array{1, "a"}), (Array{1, "a"}));
}

// Every real-world JSON file in the fixtures reads as nlohmann-json reads it, writes back pretty
// byte for byte as nlohmann-json writes it (both sort keys and indent by two), and survives a
// compact round trip.
TEST(JsonFixtures, RealFilesReadAndWriteLikeAnIndependentImplementation) {
    // The lambda takes itself as a parameter so that it can recurse. It maps each nlohmann kind to
    // the matching Value kind, keeping the signed and unsigned integer split, and treats
    // everything left over as an object.
    const auto to_value = [](const auto& self, const nlohmann::json& n) -> Value {
        switch (n.type()) {
            case nlohmann::json::value_t::null:
                return Value();
            case nlohmann::json::value_t::boolean:
                return Value(n.get<bool>());
            case nlohmann::json::value_t::number_unsigned:
                return Value(n.get<std::uint64_t>());
            case nlohmann::json::value_t::number_integer:
                return Value(n.get<std::int64_t>());
            case nlohmann::json::value_t::number_float:
                return Value(n.get<double>());
            case nlohmann::json::value_t::string:
                return Value(n.get<std::string>());
            case nlohmann::json::value_t::array: {
                Array a;
                for (const auto& item : n)
                    a.push_back(self(self, item));
                return a;
            }
            default: {
                Object o;
                for (const auto& [k, item] : n.items())
                    o.emplace(k, self(self, item));
                return o;
            }
        }
    };
    std::size_t files = 0;
    // PVL_FIXTURES_DIR is a string literal macro, so it is pasted into the message by
    // adjacent-literal concatenation.
    ASSERT_TRUE(std::filesystem::is_directory(PVL_FIXTURES_DIR))
        << "test fixtures folder " PVL_FIXTURES_DIR " is missing";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(PVL_FIXTURES_DIR)) {
        if (entry.path().extension() != ".json")
            continue;
        ++files;
        // Binary mode keeps the bytes as they are on disk, line endings included.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string text = buffer.str();
        SCOPED_TRACE(entry.path().filename().string());
        // An empty file is reported as a failure and skipped rather than handed to either parser.
        if (text.empty()) {
            ADD_FAILURE() << "test fixture " << entry.path().string() << " is empty";
            continue;
        }

        const nlohmann::json reference = nlohmann::json::parse(text);
        auto ours = json::parse(text);
        ASSERT_TRUE(ours.ok()) << ours.error();
        // Both parsers must give the same tree, integer kinds included.
        EXPECT_EQ(*ours, to_value(to_value, reference));
        // The pretty writer must match nlohmann's two-space dump byte for byte.
        EXPECT_EQ(json::write_pretty(*ours), reference.dump(2));
        // A compact write read back must give the same Value.
        auto again = json::parse(json::write_compact(*ours));
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(*again, *ours);
    }
    // Guards against the loop silently finding no JSON files.
    EXPECT_GT(files, 0u) << "no JSON files under " PVL_FIXTURES_DIR;
}
