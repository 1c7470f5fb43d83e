// The self-updater's release manifest and version rules, on bodies as the release host sends
// them. The whole input is the body; its first two lines are also read as two version texts.
// Promises: an offered update is strictly newer than the running version, its version text has no
// leading "v" and its package is the first platform key's with both a url and a signature (the
// top-level pair without platforms); no offer means the release is not newer; a version text
// that reads writes back as itself, and precedence is a total order that ignores build metadata
// and compares numeric pre-release identifiers by value.
#include <string>

#include "fuzz/fuzz_check.h"
#include "support/json.h"
#include "support/semver.h"
#include "update/updater.h"

using namespace pvl;
using semver::Version;

namespace {

std::string_view without_v(std::string_view s) {
    while (s.starts_with('v'))
        s.remove_prefix(1);
    return s;
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

void check_manifest(const std::string& body, const update::Target& target) {
    auto read = update::read_manifest(body, target);
    if (!read)
        return;
    auto raw = json::parse(body);
    PVL_FUZZ_CHECK(raw.ok() && raw->is_object());
    const json::Value* version = raw->find("version");
    if (!version)
        version = raw->find("name");
    PVL_FUZZ_CHECK(version && version->is_string());
    auto release = Version::parse(without_v(version->as_string()));
    PVL_FUZZ_CHECK(release.ok());
    if (!*read) {
        PVL_FUZZ_CHECK(!(*release > target.current));
        return;
    }
    const update::Update& u = **read;
    PVL_FUZZ_CHECK(*release > target.current);
    PVL_FUZZ_CHECK(u.version == without_v(version->as_string()) && !u.version.starts_with('v'));
    PVL_FUZZ_CHECK(u.current_version == target.current.to_string());
    PVL_FUZZ_CHECK(u.raw_json == *raw);

    const json::Value* platforms = raw->find("platforms");
    if (!platforms || platforms->is_null()) {
        PVL_FUZZ_CHECK(raw->find("url")->as_string() == u.url);
        PVL_FUZZ_CHECK(raw->find("signature")->as_string() == u.signature);
        return;
    }
    for (const std::string& key : update::platform_keys(target)) {
        const json::Value* entry = platforms->find(key);
        const json::Value* url = entry ? entry->find("url") : nullptr;
        const json::Value* signature = entry ? entry->find("signature") : nullptr;
        if (url && url->is_string() && signature && signature->is_string()) {
            PVL_FUZZ_CHECK(url->as_string() == u.url && signature->as_string() == u.signature);
            return;
        }
    }
    PVL_FUZZ_CHECK(!"an update without a platform key that has both members");
}

void check_versions(std::string_view a_text, std::string_view b_text) {
    auto a = Version::parse(a_text);
    auto b = Version::parse(b_text);
    if (a)
        PVL_FUZZ_CHECK(a->to_string() == a_text);
    if (!a || !b)
        return;
    PVL_FUZZ_CHECK((*a <=> *b) == (0 <=> (*b <=> *a)));
    const bool same_precedence = a->major == b->major && a->minor == b->minor &&
                                 a->patch == b->patch && a->pre == b->pre;
    PVL_FUZZ_CHECK((*a == *b) == same_precedence);
    if (a->major == b->major && a->minor == b->minor && a->patch == b->patch &&
        all_digits(a->pre) && all_digits(b->pre)) {
        // One numeric identifier each: by value, which for digits without leading zeros is by
        // length first.
        const auto by_value = a->pre.size() != b->pre.size() ? a->pre.size() <=> b->pre.size()
                                                             : a->pre.compare(b->pre) <=> 0;
        PVL_FUZZ_CHECK((*a <=> *b) == by_value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(fuzz::as_text(data, size));
    static const update::Target deb = update::Target::running(*Version::parse("0.1.4"));
    static const update::Target unknown_kind = [] {
        update::Target t = update::Target::running(*Version::parse("0.1.4"));
        t.bundle_type.clear();
        return t;
    }();
    check_manifest(body, deb);
    check_manifest(body, unknown_kind);

    const std::string_view text = body;
    const std::size_t first_end = text.find('\n');
    const std::string_view first = text.substr(0, first_end);
    const std::string_view second =
        first_end == std::string_view::npos ? "0.1.4" : text.substr(first_end + 1);
    check_versions(first, second.substr(0, second.find('\n')));
    return 0;
}
