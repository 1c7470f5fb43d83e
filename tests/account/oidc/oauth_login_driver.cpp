// Runs the oauth_login command once, through the dispatcher as the page would call it, with the
// argument object given as the first argument; prints the answer (the session, or the error
// string) on standard output and exits 0 on success, 1 on failure.
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "desktop/app_handle.h"
#include "desktop/bridge.h"
#include "shell/dispatch.h"

namespace {

class NoApp final : public pvl::desktop::AppHandle {
  public:
    void emit(std::string_view, std::string) override {}
    pvl::Result<std::filesystem::path> app_data_dir() const override {
        return pvl::err("no data folder here");
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: oauth_login_driver ARGS_JSON\n");
        return 2;
    }
    std::promise<std::pair<bool, std::string>> done;
    pvl::desktop::Invoke call{"oauth_login", argv[1], pvl::desktop::Caller{},
                              pvl::desktop::Responder([&](bool ok, std::string text) {
                                  done.set_value({ok, std::move(text)});
                              })};
    NoApp app;
    if (!pvl::shell::dispatch_command(call, app)) {
        std::fprintf(stderr, "oauth_login is not a command\n");
        return 2;
    }
    call.responder = {};
    auto [ok, text] = done.get_future().get();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return ok ? 0 : 1;
}
