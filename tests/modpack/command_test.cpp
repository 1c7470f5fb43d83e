// check_quenrik_install as the page calls it: through the dispatcher, on a worker, with the
// manifest from the stand-in of the maker's web host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "modpack/fake_app.h"
#include "modpack/manifest.h"
#include "modpack/pack_standin.h"
#include "shell/dispatch.h"
#include "support/crypto.h"
#include "support/json.h"

namespace pvl::modpack {
namespace {

namespace fs = std::filesystem;

// `ok` and `text` are the two values the responder passes to its callback.
struct Answer {
    bool ok = false;
    std::string text;
};

// The callback fulfils `done` from whichever thread answers, and `get()` blocks until it does. The
// promise therefore stays alive until the answer arrives.
Answer call_check(desktop::AppHandle& app) {
    std::promise<Answer> done;
    desktop::Invoke invoke{"check_quenrik_install", "{}", desktop::Caller{},
                           desktop::Responder([&](bool ok, std::string text) {
                               done.set_value({ok, std::move(text)});
                           })};
    // `dispatch_command` must recognise the command name. The result itself arrives later through
    // the responder.
    EXPECT_TRUE(shell::dispatch_command(invoke, app));
    invoke.responder = {};
    return done.get_future().get();
}

class CheckCommand : public ::testing::Test {
  protected:
    // mkdtemp creates a unique, empty data folder for each test, and TearDown deletes it.
    void SetUp() override {
        char name[] = "/tmp/pvl-command-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        data = name;
    }
    void TearDown() override { fs::remove_all(data); }

    // The body is base64-encoded so that any bytes, HTML included, can be sent through the JSON
    // control message.
    void serve_manifest(const std::string& text) {
        testing::pack_standin().control(R"({"route":"manifest","body_b64":")" +
                                        crypto::base64_encode(text) + "\"}");
    }

    testing::ThroughStandin through;
    fs::path data;
};

// The manifest lists two files: `mods/a.jar`, which exists and matches, and `servers.dat`, which
// is missing. With n = 2 that gives four progress events, and totalBytes is 1 + 4 = 5.
TEST_F(CheckCommand, AnswersTheResultAndSendsNPlusTwoEvents) {
    const fs::path install = data / "instances/quenrik/beta";
    fs::create_directories(install / "mods");
    std::ofstream(install / "mods/a.jar") << "a";
    const std::string a = crypto::sha256_hex("a");
    serve_manifest(R"({"gameId":"quenrik","channel":"beta","displayName":"Q","files":[)"
                   R"({"path":"mods/a.jar","sha256":")" +
                   a + R"(","sizeBytes":1},{"path":"servers.dat","sha256":")" + a +
                   R"(","sizeBytes":4}]})");
    // `RecordingApp` keeps every event sent, and `events()` returns them as name and payload
    // pairs.
    testing::RecordingApp app(data);
    Answer answer = call_check(app);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text,
              R"({"gameId":"quenrik","displayName":"Q","channel":"beta","installDir":")" +
                  install.native() +
                  R"(","totalFiles":2,"okFiles":1,"missingFiles":1,"changedFiles":0,)"
                  R"("invalidManifestFiles":0,"ready":false,"files":[{"path":"mods/a.jar",)"
                  R"("status":"ok","expectedSha256":")" +
                  a + R"(","actualSha256":")" + a +
                  R"(","sizeBytes":1},{"path":"servers.dat","status":"missing",)"
                  R"("expectedSha256":")" +
                  a + R"(","actualSha256":null,"sizeBytes":4}]})");
    auto events = app.events();
    ASSERT_EQ(events.size(), 4u);
    for (const auto& e : events)
        EXPECT_EQ(e.first, "quenrik-repair-progress");
    // Only the last event's payload is checked: it reports that the install needs files, carrying
    // the byte totals from the manifest's sizes.
    EXPECT_EQ(events.back().second,
              R"({"phase":"needsUpdate","message":"Quenrik needs files","currentFile":null,)"
              R"("currentIndex":1,"totalFiles":2,"downloadedBytes":5,"totalBytes":5})");
}

// An HTTP 500 for the manifest makes the check use the bundled manifest. The install folder under
// the fresh data folder is empty, so every bundled file counts as missing.
TEST_F(CheckCommand, FallsBackToTheCompiledInManifest) {
    testing::pack_standin().control(R"({"route":"manifest","status":500})");
    testing::RecordingApp app(data);
    Answer answer = call_check(app);
    ASSERT_TRUE(answer.ok) << answer.text;
    auto result = json::parse(answer.text);
    ASSERT_TRUE(result);
    auto bundled = load_bundled_quenrik_manifest();
    ASSERT_TRUE(bundled);
    const std::uint64_t n = bundled->files.size();
    EXPECT_EQ(result->find("gameId")->as_string(), bundled->game_id);
    EXPECT_EQ(result->find("missingFiles")->get_u64(), n);
    EXPECT_EQ(result->find("ready")->as_bool(), n == 0);
    // There is one event per file plus two more, the same n + 2 as in the first test.
    EXPECT_EQ(app.events().size(), n + 2);
}

// A body that is not JSON is an error, not a reason to fall back as the HTTP 500 case does. The
// parser's message becomes the answer.
TEST_F(CheckCommand, ALoadErrorIsTheAnswerAndNoEventIsSent) {
    serve_manifest("<html><body>Maintenance</body></html>");
    testing::RecordingApp app(data);
    Answer answer = call_check(app);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text,
              "Unable to parse remote Quenrik manifest: expected value at line 1 "
              "column 1");
    // The load fails before any file is checked, so no progress event is sent.
    EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace pvl::modpack
