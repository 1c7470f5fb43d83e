// Runs the modpack check once over an install folder, the way the check command does (events
// included, serialised and dropped), and prints what it found as one JSON line.
//
//     pvl_check_bench MANIFEST INSTALL_DIR

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "modpack/check.h"
#include "modpack/manifest.h"

namespace {

class CountingApp final : public pvl::desktop::AppHandle {
  public:
    void emit(std::string_view, std::string payload) override {
        ++events;
        bytes += payload.size();
    }
    pvl::Result<std::filesystem::path> app_data_dir() const override {
        return pvl::err("not used");
    }
    std::size_t events = 0;
    std::size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: pvl_check_bench MANIFEST INSTALL_DIR\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto manifest = pvl::modpack::parse_quenrik_manifest(text.str());
    if (!manifest) {
        std::cerr << manifest.error() << "\n";
        return 1;
    }
    CountingApp app;
    auto result = pvl::modpack::check_quenrik_manifest_files(*manifest, argv[2], &app);
    if (!result) {
        std::cerr << result.error() << "\n";
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "{\"ready\":%s,\"okFiles\":%llu,\"totalFiles\":%llu,\"events\":%zu,"
        "\"maxRssKiB\":%ld}\n",
        result->ready ? "true" : "false", static_cast<unsigned long long>(result->ok_files),
        static_cast<unsigned long long>(result->total_files), app.events, usage.ru_maxrss);
    return 0;
}
