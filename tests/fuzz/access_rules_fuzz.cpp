// The access rules' questions, on patterns, labels, origins and URLs a page controls. Promises:
// glob matching agrees with a plain table-filling matcher (and, fuzzed with a time limit, never
// backtracks without bound); under the program's own rules a call is admitted only for the main
// window of the program's own origin, and a refusal is worded as the dispatcher words it; a URL
// the opener may open matches an allowed entry and no denied one.
#include <string>
#include <vector>

#include "app/app_context.h"
#include "desktop/access.h"
#include "fuzz/fuzz_check.h"

using namespace pvl;

namespace {

bool reference_match(std::string_view pattern, std::string_view text) {
    // can[j]: pattern[0, i) covers text[0, j).
    std::vector<char> can(text.size() + 1, 0), next(text.size() + 1, 0);
    can[0] = 1;
    for (char c : pattern) {
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t j = 0; j <= text.size(); ++j) {
            if (c == '*')
                next[j] = can[j] || (j > 0 && next[j - 1]);
            else if (j > 0)
                next[j] = can[j - 1] && (c == '?' || c == text[j - 1]);
        }
        can.swap(next);
    }
    return can[text.size()];
}

// Splits the input at its first three NUL bytes: pattern or operation, window label, origin, rest.
std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    for (int i = 0; i < 3; ++i) {
        const std::size_t cut = text.find('\0');
        if (cut == std::string_view::npos)
            break;
        out.push_back(text.substr(0, cut));
        text.remove_prefix(cut + 1);
    }
    out.push_back(text);
    while (out.size() < 4)
        out.emplace_back();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const desktop::AccessRules rules = [] {
        auto built = app::build_access_rules();
        PVL_FUZZ_CHECK(built.ok());
        return std::move(*built);
    }();
    static const std::string app_origin = "pvl://localhost";

    const auto parts = fields(fuzz::as_text(data, size));
    const std::string_view first = parts[0], label = parts[1], origin = parts[2], rest = parts[3];
    PVL_FUZZ_CHECK(desktop::glob_match(first, rest) == reference_match(first, rest));

    const desktop::Caller caller{std::string(label), std::string(label), std::string(origin)};
    auto admitted = desktop::admit(rules, first, caller, app_origin);
    if (admitted) {
        PVL_FUZZ_CHECK(!admitted->empty());
        PVL_FUZZ_CHECK(origin == app_origin && label == "main");
    } else {
        PVL_FUZZ_CHECK(admitted.error() == "Command " + std::string(first) + " not allowed by ACL");
    }

    if (desktop::check_open_url(rules, rest, std::nullopt)) {
        auto covers = [&](const std::vector<desktop::UrlScopeEntry>& entries) {
            for (const auto& entry : entries)
                if (reference_match(entry.url, rest))
                    return true;
            return false;
        };
        PVL_FUZZ_CHECK(covers(rules.opener_allow) && !covers(rules.opener_deny));
    }
    PVL_FUZZ_CHECK(!desktop::check_open_url(rules, rest, std::string(label)).ok());
    return 0;
}
