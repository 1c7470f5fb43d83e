// The pack manifest reader, on bodies as the maker's host (or anyone on the way) may send them.
// Promises: a refusal names its position; what reads is also one JSON text to the generic
// reader; what the record writer writes reads back as the same manifest, compact and pretty.
#include "fuzz/fuzz_check.h"
#include "modpack/manifest.h"
#include "support/json.h"
#include "support/json_reader.h"

using namespace pvl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto manifest = modpack::parse_quenrik_manifest(text);
    if (!manifest) {
        PVL_FUZZ_CHECK(fuzz::ends_with_position(manifest.error()));
        return 0;
    }
    PVL_FUZZ_CHECK(json::parse(text).ok());

    const std::string written = json::write_compact(*manifest);
    auto again = modpack::parse_quenrik_manifest(written);
    PVL_FUZZ_CHECK(again.ok());
    PVL_FUZZ_CHECK(json::write_compact(*again) == written);
    auto pretty = modpack::parse_quenrik_manifest(json::write_pretty(*manifest));
    PVL_FUZZ_CHECK(pretty.ok());
    PVL_FUZZ_CHECK(json::write_compact(*pretty) == written);
    PVL_FUZZ_CHECK(again->files.size() == manifest->files.size());
    return 0;
}
