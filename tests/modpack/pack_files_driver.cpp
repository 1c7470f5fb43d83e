// Repairs a pack install over and over, alternating between two manifests whose files all differ,
// until it is killed or has done the number of repairs given (0: no end). The kill test in
// download_test.cpp runs it, with the proxy, CA and home folder it needs in its environment.
//   pvl_pack_files_driver DATA-FOLDER MANIFEST-0 MANIFEST-1 REPAIRS
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/app_handle.h"
#include "modpack/files.h"
#include "modpack/manifest.h"
#include "modpack/repair.h"

namespace {

// The per-user data folder given; events go nowhere.
class QuietApp final : public pvl::desktop::AppHandle {
  public:
    explicit QuietApp(std::filesystem::path data) : data_(std::move(data)) {}
    void emit(std::string_view, std::string) override {}
    pvl::Result<std::filesystem::path> app_data_dir() const override { return data_; }

  private:
    std::filesystem::path data_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace pvl::modpack;
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DATA-FOLDER MANIFEST-0 MANIFEST-1 REPAIRS\n", argv[0]);
        return 2;
    }
    QuenrikManifest manifests[2];
    for (int round : {0, 1}) {
        auto text = read_whole_file(argv[2 + round], std::size_t{1} << 20);
        auto parsed = parse_quenrik_manifest(text ? *text : "");
        if (!parsed) {
            std::fprintf(stderr, "%s: %s\n", argv[2 + round],
                         (text ? parsed.error() : text.error()).c_str());
            return 2;
        }
        manifests[round] = std::move(parsed).value();
    }
    const unsigned long repairs = std::strtoul(argv[4], nullptr, 10);
    QuietApp app(argv[1]);
    std::FILE* notices = std::fopen("/dev/null", "w");
    for (unsigned long n = 0; repairs == 0 || n < repairs; ++n) {
        auto repaired = repair_quenrik_install(app, manifests[n % 2], notices ? notices : stderr);
        if (!repaired || !repaired->ready) {
            std::fprintf(stderr, "repair %lu: %s\n", n,
                         repaired ? "not ready afterwards" : repaired.error().c_str());
            return 1;
        }
    }
    return 0;
}
