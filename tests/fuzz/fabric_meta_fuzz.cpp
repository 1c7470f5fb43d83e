// Fabric's two answers, on bodies the metadata service (or anyone on the way) may send: the list
// of loaders for a Minecraft version, and a version profile. Promises: a list that reads gives the
// version of its first stable loader, else of its first loader, and a refusal is one of the two
// messages; a profile gives the string member "id" of one JSON object, or one of its two refusals.
#include "fuzz/fuzz_check.h"
#include "modpack/fabric_profile.h"
#include "support/json.h"

using namespace pvl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);

    auto loader = modpack::pick_fabric_loader_version(text, "1.20.1");
    auto entries = json::parse_as<std::vector<modpack::FabricLoaderEntry>>(text);
    if (loader) {
        PVL_FUZZ_CHECK(entries.ok() && !entries->empty());
        const modpack::FabricLoaderEntry* expected = &entries->front();
        for (const auto& entry : *entries) {
            if (entry.loader.stable.value_or(false)) {
                expected = &entry;
                break;
            }
        }
        PVL_FUZZ_CHECK(*loader == expected->loader.version);
    } else if (entries) {
        PVL_FUZZ_CHECK(entries->empty() &&
                       loader.error() == "Fabric did not return a loader for Minecraft 1.20.1.");
    } else {
        PVL_FUZZ_CHECK(loader.error() == "Unable to parse Fabric versions: " + entries.error());
    }

    auto id = modpack::fabric_profile_version_id(text);
    auto profile = json::parse(text);
    if (id) {
        PVL_FUZZ_CHECK(profile.ok() && profile->find("id") && profile->find("id")->as_string() == *id);
    } else if (profile) {
        PVL_FUZZ_CHECK(id.error() == "Fabric profile JSON did not include a version id.");
        const json::Value* member = profile->find("id");
        PVL_FUZZ_CHECK(!member || !member->is_string());
    } else {
        PVL_FUZZ_CHECK(id.error() == "Unable to parse Fabric profile JSON: " + profile.error());
    }
    return 0;
}
