// Runs the modpack check or a repair once, the way the commands do (events serialised and
// dropped), and prints what it found as one JSON line. The check looks at INSTALL_DIR itself;
// the repair installs into DATA_DIR's install folder, the launcher folder following HOME and
// APPDATA as in the program, and the proxy and CA variables reaching its client.
//
//     pvl_modpack_bench check MANIFEST INSTALL_DIR
//     pvl_modpack_bench repair MANIFEST DATA_DIR
//     pvl_modpack_bench command DATA_DIR
//
// `command` is the check command's body itself: the manifest loaded from the maker's host, the
// install folder under DATA_DIR, the answer written as JSON; its line adds the answer's size and
// the command's own time in milliseconds. The line of `check` and `repair` holds the time and the
// CPU time of the call alone, without the start-up and the manifest's reading.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "modpack/check.h"
#include "modpack/manifest.h"
#include "modpack/repair.h"
#include "support/json.h"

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

// The peak resident size of this program itself, in KiB. Not getrusage(RUSAGE_SELF): exec keeps
// in it the peak of the process that started us (a benchmark's Python parent, say), nor the
// parent's wait4, which sees the same figure. VmHWM belongs to this program's own memory.
long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// User and system time of the process so far, every thread's.
double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "command") {
        CountingApp app(argv[2]);
        auto start = std::chrono::steady_clock::now();
        auto answer = pvl::modpack::check_quenrik_install_answer(app);
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (!answer) {
            std::cerr << answer.error() << "\n";
            return 1;
        }
        auto result = pvl::json::parse(*answer);
        const pvl::json::Value* ok_files = result ? result->find("okFiles") : nullptr;
        const pvl::json::Value* ready = result ? result->find("ready") : nullptr;
        std::printf("{\"ready\":%s,\"okFiles\":%llu,\"events\":%zu,\"answerBytes\":%zu,"
                    "\"elapsedMs\":%.1f}\n",
                    ready && ready->is_bool() && ready->as_bool() ? "true" : "false",
                    static_cast<unsigned long long>(
                        ok_files ? ok_files->get_u64().value_or(0) : 0),
                    app.events, answer->size(), took.count());
        return 0;
    }
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode != "check" && mode != "repair") {
        std::cerr << "usage: pvl_modpack_bench check|repair MANIFEST FOLDER\n"
                     "       pvl_modpack_bench command DATA_DIR\n";
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::string text;
    if (in.seekg(0, std::ios::end)) {
        text.resize(static_cast<std::size_t>(in.tellg()));
        in.seekg(0).read(text.data(), static_cast<std::streamsize>(text.size()));
    }
    auto manifest = pvl::modpack::parse_quenrik_manifest(text);
    if (!manifest) {
        std::cerr << manifest.error() << "\n";
        return 1;
    }
    CountingApp app(argv[3]);
    const double cpu_before = cpu_ms();
    auto start = std::chrono::steady_clock::now();
    auto result = mode == "check"
                      ? pvl::modpack::check_quenrik_manifest_files(*manifest, argv[3], &app)
                      : pvl::modpack::repair_quenrik_install(app, *manifest);
    if (!result) {
        std::cerr << result.error() << "\n";
        return 1;
    }
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    const double cpu = cpu_ms() - cpu_before;
    std::printf(
        "{\"ready\":%s,\"okFiles\":%llu,\"totalFiles\":%llu,\"events\":%zu,"
        "\"maxRssKiB\":%ld,\"elapsedMs\":%.1f,\"cpuMs\":%.1f}\n",
        result->ready ? "true" : "false", static_cast<unsigned long long>(result->ok_files),
        static_cast<unsigned long long>(result->total_files), app.events, peak_resident_kib(),
        took.count(), cpu);
    return 0;
}
