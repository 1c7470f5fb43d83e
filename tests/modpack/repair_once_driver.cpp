// Repairs the pack once, as one window's Install / Repair does, into the data folder given, with
// the manifest read from the file given; the launcher folder is under HOME and the requests go
// where the proxy variables say. Prints the events it sent, one a line, then the answer (or the
// error on standard error, with status 1). The two-window test in repair_test.cpp runs two at once.
//   pvl_repair_once_driver DATA-FOLDER MANIFEST-FILE
#include <cstdio>
#include <string>

#include "modpack/fake_app.h"
#include "modpack/files.h"
#include "modpack/repair.h"
#include "support/json.h"

int main(int argc, char** argv) {
    using namespace pvl::modpack;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DATA-FOLDER MANIFEST-FILE\n", argv[0]);
        return 2;
    }
    auto text = read_whole_file(argv[2], 1 << 24);
    if (!text) {
        std::fprintf(stderr, "%s: %s\n", argv[2], text.error().c_str());
        return 2;
    }
    auto manifest = parse_quenrik_manifest(*text);
    if (!manifest) {
        std::fprintf(stderr, "%s: %s\n", argv[2], manifest.error().c_str());
        return 2;
    }
    testing::RecordingApp app{std::filesystem::path(argv[1])};
    auto answer = repair_quenrik_install(app, *manifest);
    for (const std::string& payload : app.payloads())
        std::printf("%s\n", payload.c_str());
    if (!answer) {
        std::fprintf(stderr, "%s\n", answer.error().c_str());
        return 1;
    }
    std::printf("%s\n", pvl::json::write_compact(*answer).c_str());
    return 0;
}
