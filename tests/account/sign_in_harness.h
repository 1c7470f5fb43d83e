// What the sign-in tests share: a test `xdg-open` first on PATH that notes the URLs it is handed,
// a free loopback port for the redirect URI, and a do-nothing application handle.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/callback_listener.h"
#include "desktop/app_handle.h"
#include "desktop/bridge.h"
#include "shell/dispatch.h"
#include "support/http_standin.h"

namespace pvl::account::testing {

using namespace std::chrono_literals;

// The desktop opener of the tests: appends its argument to a file and exits with
// PVL_TEST_OPENER_STATUS (0 unless set).
class FakeOpener {
  public:
    explicit FakeOpener(pvl::testing::ScopedEnv& env) {
        char tmpl[] = "/tmp/pvl-opener-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        dir_ = made;
        const std::filesystem::path script = dir_ / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\n' \"$1\" >> \"$PVL_TEST_OPENED\"\n"
                                 "exit \"${PVL_TEST_OPENER_STATUS:-0}\"\n";
        chmod(script.c_str(), 0755);
        const char* path = std::getenv("PATH");
        env.set("PATH", dir_.string() + ":" + (path ? path : "/usr/bin:/bin"));
        env.set("PVL_TEST_OPENED", (dir_ / "opened").string());
        env.unset("PVL_TEST_OPENER_STATUS");
    }
    ~FakeOpener() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "opened");
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // The first URL handed over, once there is one; empty when none comes in time.
    std::string wait_for_url(std::chrono::milliseconds limit = 10s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto all = urls();
            if (!all.empty())
                return all.front();
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

  private:
    std::filesystem::path dir_;
};

// A port that was free a moment ago.
inline std::uint16_t free_port() {
    auto probe = CallbackListener::bind(CallbackTarget{"127.0.0.1", 0, "/"});
    EXPECT_TRUE(probe.ok());
    return probe.ok() ? probe->port() : 0;
}

class NoApp : public desktop::AppHandle {
  public:
    void emit(std::string_view, std::string) override {}
    Result<std::filesystem::path> app_data_dir() const override {
        return err("no data folder in this test");
    }
};

struct Answer {
    bool ok = false;
    std::string text;  // the JSON answer, or the error string
};

// Calls a command through the dispatcher, as the page does, and waits for its one answer.
inline Answer call_command(const std::string& name, const std::string& args_json) {
    std::promise<Answer> done;
    desktop::Invoke invoke{name, args_json, desktop::Caller{},
                           desktop::Responder([&](bool ok, std::string text) {
                               done.set_value({ok, std::move(text)});
                           })};
    NoApp app;
    if (!shell::dispatch_command(invoke, app)) {
        ADD_FAILURE() << name << " is not a command";
        return {};
    }
    invoke.responder = {};
    return done.get_future().get();
}

}  // namespace pvl::account::testing
