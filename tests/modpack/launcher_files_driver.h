// What the launcher-file driver writes, shared with the test that kills it: two rounds of
// content, written in turn, so that every kill falls between two writes of different content.
#pragma once

#include <filesystem>
#include <string>

#include "modpack/manifest.h"

namespace pvl::modpack::testing {

inline constexpr char kDriverVersionId[] = "fabric-loader-0.16.14-1.21.1";

inline std::filesystem::path driver_install_dir() {
    return "/data/example.veskor.launcher/instances/quenrik/stable";
}

inline QuenrikManifest driver_manifest(int round) {
    QuenrikManifest m;
    m.game_id = "quenrik";
    m.channel = "stable";
    m.display_name = round % 2 == 0 ? "Quenrik of Veskor" : "Quenrik of Veskor (next)";
    m.minecraft = QuenrikManifestMinecraft{"1.21.1", "fabric", "0.16.14", 21};
    return m;
}

// A version profile of about 300 KB, as large as Fabric's own come with their library lists
// padded out, so that a write of it takes long enough to be killed halfway.
inline std::string driver_version_profile(int round) {
    std::string text = std::string(R"({"id": ")") + kDriverVersionId + R"(", "round": )" +
                       std::to_string(round % 2) + R"(, "libraries": [)";
    for (int i = 0; i < 3000; ++i) {
        if (i > 0)
            text += ", ";
        text += R"({"name": "net.example:library-)" + std::to_string(i) +
                R"(:1.0.0", "url": "https://maven.example/"})";
    }
    return text + "]}\n";
}

}  // namespace pvl::modpack::testing
