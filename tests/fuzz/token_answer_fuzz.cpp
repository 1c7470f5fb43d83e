// The token endpoint's answer: its reader and the masking of the credentials it carries when an
// error quotes it. Promises: the access token read is the taken value's own; what reads writes
// back to a document that reads the same; a refusal has the reader's form and quotes no
// credential, neither in the reader's message nor in the masked answer text (JSON or form).
// Credentials are planted as a marker that the input itself does not hold, so any marker in the
// output is a leak.
#include <string>

#include "account/oauth_documents.h"
#include "fuzz/fuzz_check.h"
#include "support/json.h"
#include "support/json_reader.h"
#include "support/url.h"

using namespace pvl;

namespace {

constexpr std::string_view kMarker = "Qx7plantedCredentialZ9";

bool names_credential(std::string_view name) {
    return name == "access_token" || name == "refresh_token" || name == "id_token";
}

// Every string member with a credential's name, at any depth, becomes the marker.
void plant(json::Value& value) {
    if (json::Object* object = value.get_object()) {
        for (auto& [name, member] : *object) {
            if (names_credential(name) && member.is_string())
                member = kMarker;
            else
                plant(member);
        }
    } else if (json::Array* array = value.get_array()) {
        for (json::Value& element : *array)
            plant(element);
    }
}

const json::Value& taken(const json::Value& document) {
    for (const char* wrapper : {"data", "token", "oauth"}) {
        if (const json::Value* v = document.find(wrapper))
            return *v;
    }
    return document;
}

bool leaks(std::string_view shown) {
    return shown.find(kMarker) != std::string_view::npos;
}

void check_form_masking(std::string_view text) {
    url::form_urlencoded::Pairs pairs = url::form_urlencoded::parse(text);
    for (const auto& [name, value] : pairs) {
        if (leaks(name) || leaks(value))
            return;  // decoded, the input holds the marker after all
    }
    for (auto& [name, value] : pairs) {
        if (names_credential(name))
            value = kMarker;
    }
    pairs.emplace_back("access_token", kMarker);
    PVL_FUZZ_CHECK(!leaks(account::without_credentials_text(url::form_urlencoded::serialize(pairs))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (text.find(kMarker) != std::string_view::npos)
        return 0;
    check_form_masking(text);
    auto document = json::parse(text);
    if (!document)
        return 0;

    auto token = account::extract_token_response(*document);
    if (token) {
        const json::Value& t = taken(*document);
        const json::Value* access = t.is_array() ? &t.as_array()[0] : t.find("access_token");
        PVL_FUZZ_CHECK(access && access->as_string() == token->access_token);
        const std::string written = json::write_compact(*token);
        auto again = account::extract_token_response(*json::parse(written));
        PVL_FUZZ_CHECK(again.ok() && json::write_compact(*again) == written);
    } else {
        PVL_FUZZ_CHECK(token.error().starts_with("Unable to parse Veskor token response: "));
        PVL_FUZZ_CHECK(token.error().find(". Body: ") != std::string::npos);
    }

    if (leaks(json::write_compact(*document)))
        return 0;
    json::Value planted = *document;
    plant(planted);
    if (auto refused = account::extract_token_response(planted); !refused)
        PVL_FUZZ_CHECK(!leaks(refused.error()));
    PVL_FUZZ_CHECK(!leaks(account::without_credentials_text(json::write_compact(planted))));
    PVL_FUZZ_CHECK(!leaks(account::without_credentials_text(json::write_pretty(planted))));
    return 0;
}
