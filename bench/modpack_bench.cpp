// Runs the modpack check or a repair once, the way the commands do (events serialised and
// dropped), and prints what it found as one JSON line. The check looks at INSTALL_DIR itself;
// the repair installs into DATA_DIR's install folder, the launcher folder following HOME and
// APPDATA as in the program, and the proxy and CA variables reaching its client.
//
//     pvl_modpack_bench check MANIFEST INSTALL_DIR
//     pvl_modpack_bench repair MANIFEST DATA_DIR

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "modpack/check.h"
#include "modpack/manifest.h"
#include "modpack/repair.h"

namespace {

class CountingApp final : public pvl::desktop::AppHandle {
  public:
    explicit CountingApp(std::filesystem::path data) : data_(std::move(data)) {}
    void emit(std::string_view, std::string payload) override {
        ++events;
        bytes += payload.size();
    }
    pvl::Result<std::filesystem::path> app_data_dir() const override { return data_; }
    std::size_t events = 0;
    std::size_t bytes = 0;

  private:
    std::filesystem::path data_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode != "check" && mode != "repair") {
        std::cerr << "usage: pvl_modpack_bench check|repair MANIFEST FOLDER\n";
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto manifest = pvl::modpack::parse_quenrik_manifest(text.str());
    if (!manifest) {
        std::cerr << manifest.error() << "\n";
        return 1;
    }
    CountingApp app(argv[3]);
    auto result = mode == "check"
                      ? pvl::modpack::check_quenrik_manifest_files(*manifest, argv[3], &app)
                      : pvl::modpack::repair_quenrik_install(app, *manifest);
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
