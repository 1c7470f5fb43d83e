// The web-platform-tests URL vectors (fixtures/wpt-url/urltestdata.json), one test per vector,
// named by its index in the file's array.
//
// Required: every vector whose input or base has the scheme http, https, ws, wss, ftp or file.
// Other: the remaining vectors (non-special schemes only); they run too and are held to the
// same standard.
//
// Left out of the required set: nothing. Domain names go through libidn2, which is stricter than
// the UTS #46 options the URL standard asks for in ways no vector here exercises: it applies the
// hyphen rules ("-x", "ab--x" in labels with non-ASCII text) and refuses some labels that mix
// non-ASCII letters with ASCII symbols such as "$".

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/url.h"

namespace {

using nlohmann::json;
using pvl::url::Url;

struct Vector {
    int index = -1;
    json data;
    bool required = false;
    std::string load_error;
};

// The scheme as the parser would read it, lower-cased; empty when the text has none.
std::string scheme_of(std::string s) {
    std::string cleaned;
    for (char c : s) {
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned += c;
    }
    std::size_t i = 0;
    while (i < cleaned.size() && static_cast<unsigned char>(cleaned[i]) <= 0x20)
        ++i;
    std::string scheme;
    for (; i < cleaned.size(); ++i) {
        const char c = cleaned[i];
        if (std::isalpha(static_cast<unsigned char>(c)) ||
            (!scheme.empty() &&
             (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))) {
            scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            return c == ':' ? scheme : std::string();
        }
    }
    return {};
}

bool special(const std::string& scheme) {
    return pvl::url::is_special_scheme(scheme);
}

const std::vector<Vector>& all_vectors() {
    static const std::vector<Vector> vectors = [] {
        std::vector<Vector> out;
        std::ifstream file(PVL_FIXTURES_DIR "/wpt-url/urltestdata.json", std::ios::binary);
        if (!file) {
            out.push_back({-1, {}, true,
                           "test fixture " PVL_FIXTURES_DIR "/wpt-url/urltestdata.json is missing"});
            return out;
        }
        const json doc = json::parse(file, nullptr, false);
        if (!doc.is_array()) {
            out.push_back({-1, {}, true, "test fixture " PVL_FIXTURES_DIR
                                         "/wpt-url/urltestdata.json is empty or not a JSON array"});
            return out;
        }
        for (std::size_t i = 0; i < doc.size(); ++i) {
            if (!doc[i].is_object())
                continue;  // comment lines
            Vector v;
            v.index = static_cast<int>(i);
            v.data = doc[i];
            const bool has_base = v.data.contains("base") && v.data["base"].is_string();
            v.required = special(scheme_of(v.data["input"].get<std::string>())) ||
                         (has_base && special(scheme_of(v.data["base"].get<std::string>())));
            out.push_back(std::move(v));
        }
        return out;
    }();
    return vectors;
}

std::vector<Vector> vectors(bool required) {
    std::vector<Vector> out;
    for (const auto& v : all_vectors()) {
        if (v.required == required || !v.load_error.empty())
            out.push_back(v);
    }
    return out;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// What differs between the parser's answer and the vector; empty when it passes.
std::vector<std::string> mismatches(const json& v) {
    std::vector<std::string> out;
    const bool expect_failure = v.value("failure", false);
    const std::string input = v["input"].get<std::string>();

    std::optional<pvl::Result<Url>> base;
    if (v.contains("base") && v["base"].is_string()) {
        base.emplace(Url::parse(v["base"].get<std::string>()));
        if (!base->ok()) {
            if (!expect_failure)
                out.push_back("base did not parse: " + base->error());
            return out;
        }
    }
    const auto url = Url::parse(input, base ? &base->value() : nullptr);
    if (expect_failure) {
        if (url.ok())
            out.push_back("expected failure, got " + quoted(url->href()));
        return out;
    }
    if (!url.ok()) {
        out.push_back("unexpected failure: " + url.error());
        return out;
    }

    const auto port = url->port() ? std::to_string(*url->port()) : std::string();
    const auto hostname = url->host().value_or("");
    const auto& q = url->query();
    const auto& f = url->fragment();
    const std::pair<const char*, std::string> actual[] = {
        {"href", url->href()},
        {"protocol", url->scheme() + ":"},
        {"username", url->username()},
        {"password", url->password()},
        {"host", port.empty() ? hostname : hostname + ":" + port},
        {"hostname", hostname},
        {"port", port},
        {"pathname", url->path()},
        {"search", q && !q->empty() ? "?" + *q : ""},
        {"hash", f && !f->empty() ? "#" + *f : ""},
        {"origin", url->origin()},
    };
    for (const auto& [key, value] : actual) {
        if (!v.contains(key))
            continue;
        const std::string expected = v[key].get<std::string>();
        if (expected != value) {
            out.push_back(std::string(key) + ": expected " + quoted(expected) + ", got " +
                          quoted(value));
        }
    }
    return out;
}

void PrintTo(const Vector& v, std::ostream* os) {
    *os << (v.index < 0 ? std::string("(no vectors)") : v.data["input"].dump());
}

class WptUrl : public testing::TestWithParam<Vector> {};

TEST_P(WptUrl, Vector) {
    const Vector& v = GetParam();
    ASSERT_TRUE(v.load_error.empty()) << v.load_error;
    const auto diffs = mismatches(v.data);
    if (diffs.empty())
        return;
    std::string message = "input " + quoted(v.data["input"].get<std::string>());
    if (v.data.contains("base") && v.data["base"].is_string()) {
        message += " base " + quoted(v.data["base"].get<std::string>());
    }
    for (const auto& d : diffs)
        message += "\n  " + d;
    ADD_FAILURE() << message;
}

std::string vector_name(const testing::TestParamInfo<Vector>& info) {
    std::string name = "v";
    name += info.param.index < 0 ? std::string("_load") : std::to_string(info.param.index);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Required, WptUrl, testing::ValuesIn(vectors(true)), vector_name);
INSTANTIATE_TEST_SUITE_P(Other, WptUrl, testing::ValuesIn(vectors(false)), vector_name);

// Prints the conformance figures; the per-vector tests above are what pass or fail.
TEST(WptUrlFigures, Print) {
    int required = 0, required_pass = 0, other = 0, other_pass = 0;
    for (const auto& v : all_vectors()) {
        if (!v.load_error.empty())
            continue;
        const bool pass = mismatches(v.data).empty();
        (v.required ? required : other) += 1;
        (v.required ? required_pass : other_pass) += pass ? 1 : 0;
    }
    std::cout << "WPT URL vectors: required " << required_pass << "/" << required << " pass, other "
              << other_pass << "/" << other << " pass\n";
}

}  // namespace
