// The path rule, on names as a manifest, its gameId and channel or Fabric's profile id bring them.
// Promises: a joined path is the base followed by the text's own parts, plain names only (never
// "..", ".", an empty or a "/"-holding name), so it stays under the base however it is
// normalised; a text with a ".." part is refused; a refusal quotes the text as given with the one
// message its kind asks for.
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "modpack/install_dir.h"

using namespace pvl;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view relative = fuzz::as_text(data, size);
    const fs::path base = "/home/player/.local/share/app/instances";

    std::vector<std::string_view> parts;
    bool dot_dot = false;
    for (std::size_t at = 0; at <= relative.size();) {
        std::size_t end = relative.find('/', at);
        if (end == std::string_view::npos)
            end = relative.size();
        const std::string_view part = relative.substr(at, end - at);
        if (part == "..")
            dot_dot = true;
        if (!part.empty() && part != ".")
            parts.push_back(part);
        at = end + 1;
    }

    auto joined = modpack::safe_join(base, relative);
    if (!joined) {
        const std::string& e = joined.error();
        if (relative.starts_with('/'))
            PVL_FUZZ_CHECK(e == "Manifest path must be relative: " + std::string(relative));
        else
            PVL_FUZZ_CHECK(e == "Manifest path is not allowed: " + std::string(relative));
        return 0;
    }
    PVL_FUZZ_CHECK(!relative.starts_with('/') && !dot_dot);

    auto at = joined->begin();
    for (const fs::path& b : base) {
        PVL_FUZZ_CHECK(at != joined->end() && *at == b);
        ++at;
    }
    std::size_t i = 0;
    for (; at != joined->end(); ++at, ++i) {
        const std::string name = at->string();
        PVL_FUZZ_CHECK(i < parts.size() && name == parts[i]);
        PVL_FUZZ_CHECK(!name.empty() && name != "." && name != "..");
        PVL_FUZZ_CHECK(name.find('/') == std::string::npos);
    }
    PVL_FUZZ_CHECK(i == parts.size());
    PVL_FUZZ_CHECK(joined->lexically_normal() == *joined);
    const fs::path inside = joined->lexically_relative(base);
    PVL_FUZZ_CHECK(parts.empty() ? inside == "." : inside.begin()->string() != "..");
    return 0;
}
