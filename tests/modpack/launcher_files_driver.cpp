// Writes the pack's launcher files (the Fabric version profile and launcher_profiles.json in the
// launcher folder under the home folder given) over and over, alternating between two rounds of
// content, until it is killed or has done the number of writes given (0: no end). Writes in place
// keep what they overwrite in HOME-FOLDER/kept. The kill tests in fabric_profile_test.cpp run it.
//   pvl_launcher_files_driver HOME-FOLDER WRITES
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "modpack/launcher_profile.h"
#include "modpack/launcher_files_driver.h"

int main(int argc, char** argv) {
    using namespace pvl::modpack;
    // The home folder is never taken from the environment, so that a run by hand cannot write
    // into a real launcher's folder.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOME-FOLDER WRITES\n", argv[0]);
        return 2;
    }
    ::setenv("HOME", argv[1], 1);
    ::unsetenv("APPDATA");
    const unsigned long writes = std::strtoul(argv[2], nullptr, 10);
    const std::filesystem::path keep_dir = std::filesystem::path(argv[1]) / "kept";
    const QuenrikManifest manifests[2] = {testing::driver_manifest(0),
                                          testing::driver_manifest(1)};
    const std::string profiles[2] = {testing::driver_version_profile(0),
                                     testing::driver_version_profile(1)};
    for (unsigned long n = 0; writes == 0 || n < writes; ++n) {
        const int round = static_cast<int>(n % 2);
        auto stored = store_fabric_launcher_profile(manifests[round], testing::driver_install_dir(),
                                                    testing::kDriverVersionId, profiles[round],
                                                    keep_dir);
        if (!stored) {
            std::fprintf(stderr, "%s\n", stored.error().c_str());
            return 1;
        }
    }
    return 0;
}
