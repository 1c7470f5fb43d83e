#include "modpack/open_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>

#include "modpack/fake_app.h"
#include "modpack/pack_standin.h"
#include "modpack/scratch.h"
#include "shell/dispatch.h"
#include "support/crypto.h"
#include "support/json.h"

namespace pvl::modpack {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The exact text that both failure paths must give: an opener that exits nonzero, and no opener on
// PATH at all.
const char kOpenError[] =
    "Unable to open Minecraft Launcher. Install it, then open Minecraft Launcher once so your "
    "system registers it.";

class OpenLauncher : public ::testing::Test {
  protected:
    void SetUp() override {
        manifest = testing::sample_manifest();
        fs::create_directories(bin);
        // The bin folder comes first, so its xdg-open shadows any system one. /usr/bin and /bin
        // stay on PATH so the script still finds its shell and printf.
        home.env().set("PATH", bin.string() + ":/usr/bin:/bin");
    }

    // The desktop's opener: notes its arguments, then exits with `status`.
    void opener_exits_with(int status) {
        const fs::path script = bin / "xdg-open";
        // printf '%s\n' "$*" leaves one line per call, holding all arguments joined by spaces.
        // Because >> appends, two calls would leave two lines.
        write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record.string() + "'\nexit " +
                               std::to_string(status) + "\n");
        ::chmod(script.c_str(), 0755);
    }
    // Gives "" when the opener never ran, because the record file exists only after the script
    // first writes to it.
    std::string opened() { return read_file(record).value_or(""); }
    fs::path profiles_file() const { return home.dot_minecraft() / "launcher_profiles.json"; }

    // ThroughStandin resets the pack host and sets the proxy and CA variables, so every request
    // this test makes goes to that host.
    testing::ThroughStandin through;
    testing::LauncherHome home;
    testing::ScratchDir data;
    // Built from data.path(), so data must be declared above it: members are initialized in
    // declaration order, and bin and record depend on data too.
    testing::RecordingApp app{data.path()};
    fs::path bin = data / "bin";
    fs::path record = data / "opened";
    QuenrikManifest manifest;
};

TEST_F(OpenLauncher, WritesTheProfilesThenHandsTheUrlToTheDesktop) {
    opener_exits_with(0);
    auto answer = open_minecraft_launcher(app, manifest);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Minecraft Launcher opened.");
    EXPECT_EQ(opened(), "minecraft://\n");
    // The pack is not installed yet; its folder is named all the same.
    auto profiles = json::parse(*read_file(profiles_file()));
    ASSERT_TRUE(profiles);
    // The install folder follows the sample manifest's stable channel and must not exist yet.
    const fs::path install = data / "instances/quenrik/stable";
    EXPECT_FALSE(fs::exists(install));
    EXPECT_EQ(profiles->find("profiles")->find("play-veskor-quenrik")->find("gameDir")->as_string(),
              install.string());
    // Opening the launcher sends no progress events.
    EXPECT_TRUE(app.events().empty());
}

TEST_F(OpenLauncher, AFailingOrMissingHandlerGivesTheRemedyAfterTheProfilesAreWritten) {
    // Any nonzero exit counts as a failed opener; 4 is just one such status.
    opener_exits_with(4);
    auto answer = open_minecraft_launcher(app, manifest);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kOpenError);
    // The opener was still called, and the profiles file was written before it, so a failure
    // leaves the profile in place.
    EXPECT_EQ(opened(), "minecraft://\n");
    EXPECT_TRUE(fs::exists(profiles_file()));

    fs::remove(bin / "xdg-open");
    // With the script gone and PATH holding only bin, no xdg-open can be found, and the same
    // remedy message must result.
    home.env().set("PATH", bin.string());
    answer = open_minecraft_launcher(app, manifest);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kOpenError);
}

TEST_F(OpenLauncher, FabricUnreachableLeavesTheLauncherClosed) {
    opener_exits_with(0);
    // Makes the host break off requests on the fabric-loaders route, so the loader list cannot be
    // fetched.
    testing::pack_standin().control(R"({"route":"fabric-loaders","reset":"before_head"})");
    auto answer = open_minecraft_launcher(app, manifest);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Unable to load Fabric versions: ")) << answer.error();
    // A loader version in the manifest saves the list, not the profile request.
    manifest.minecraft->loader_version = "0.16.14";
    // Now the profile route fails instead, and the error names the profile download.
    testing::pack_standin().control(R"({"route":"fabric-profile","reset":"before_head"})");
    answer = open_minecraft_launcher(app, manifest);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Unable to download Fabric profile: "))
        << answer.error();
    // Neither failing run reached the opener or created the launcher folder, so both Fabric
    // requests come before anything is written.
    EXPECT_EQ(opened(), "");
    EXPECT_FALSE(fs::exists(home.dot_minecraft()));
}

TEST_F(OpenLauncher, TheCommandAnswersAJsonString) {
    opener_exits_with(0);
    // The host now serves a manifest on the beta channel. The command must load this manifest
    // itself rather than use the fixture's copy.
    testing::pack_standin().control(
        R"({"route":"manifest","body_b64":")" +
        crypto::base64_encode(R"({"gameId":"quenrik","channel":"beta","displayName":"Q",)"
                              R"("minecraft":{"version":"1.21.1","loader":"fabric"},)"
                              R"("files":[]})") +
        "\"}");
    std::promise<std::pair<bool, std::string>> done;
    // The answer arrives through the responder, which fills the promise so the test can wait on
    // it.
    desktop::Invoke invoke{"open_minecraft_launcher", "{}", desktop::Caller{},
                           desktop::Responder([&](bool ok, std::string text) {
                               done.set_value({ok, std::move(text)});
                           })};
    ASSERT_TRUE(shell::dispatch_command(invoke, app));
    invoke.responder = {};
    // The answer is the JSON encoding of the message, so it keeps its quotes.
    EXPECT_EQ(done.get_future().get(),
              std::make_pair(true, std::string("\"Minecraft Launcher opened.\"")));
    auto profiles = json::parse(*read_file(profiles_file()));
    ASSERT_TRUE(profiles);
    // gameDir follows the served manifest's channel, beta, not the fixture's.
    EXPECT_EQ(profiles->find("profiles")->find("play-veskor-quenrik")->find("gameDir")->as_string(),
              (data / "instances/quenrik/beta").string());
}

}  // namespace
}  // namespace pvl::modpack
