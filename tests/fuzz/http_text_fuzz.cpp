// The response text decoder, on bodies and charset labels as any server chooses them. The input
// is a Content-Type value and a body, split at the first line feed (no input: no header at all).
// Promises: whatever the label, the text out is valid UTF-8; a body that is valid UTF-8 and
// labelled UTF-8, or not labelled, comes out unchanged.
#include "fuzz/fuzz_check.h"
#include "support/http.h"
#include "support/text.h"

using namespace pvl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all = fuzz::as_text(data, size);
    const std::size_t split = all.find('\n');
    std::optional<std::string_view> content_type;
    std::string_view body = all;
    if (split != std::string_view::npos) {
        content_type = all.substr(0, split);
        body = all.substr(split + 1);
    }

    const std::string decoded = http::decode_text(body, content_type);
    PVL_FUZZ_CHECK(text::is_valid_utf8(decoded));
    // The same label as a charset parameter, so that every label reaches the decoder.
    if (content_type) {
        const std::string labelled = "text/plain; charset=" + std::string(*content_type);
        PVL_FUZZ_CHECK(text::is_valid_utf8(http::decode_text(body, labelled)));
    }
    if (text::is_valid_utf8(body)) {
        PVL_FUZZ_CHECK(http::decode_text(body, std::nullopt) == body);
        PVL_FUZZ_CHECK(http::decode_text(body, "text/plain; charset=UTF-8") == body);
    }
    return 0;
}
