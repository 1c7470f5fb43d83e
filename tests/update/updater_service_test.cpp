#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/fake_shell.h"
#include "update/service_updater.h"
#include "support/crypto.h"
#include "support/http_standin.h"
#include "support/json.h"
#include "support/minisign_signer.h"

namespace pvl::update {
namespace {

using json::Value;
using desktop::testing::call;
using desktop::testing::error;
using desktop::testing::ok;

// The page's view of the service: check, then download_and_install with a channel, against the
// stand-in release host, with the installer recording what it was given.
class UpdaterService : public ::testing::Test {
  protected:
    void SetUp() override {
        // Network variables are cleared first, so the proxy and CA file set next are the ones the
        // client sees.
        env_.clear_network();
        env_.set("HTTPS_PROXY", standin_.proxy_url());
        env_.set("SSL_CERT_FILE", standin_.ca_file());
        base_ = "https://" + standin_.release_host() + "/veskor/play-veskor-launcher";
        shell_.description_.package.version = *semver::Version::parse("0.1.4");
        shell_.description_.package.crate_name = "play-veskor-launcher";
        // The settings are stored as compact JSON text under "updater". Because the pubkey is
        // signer_'s, only packages that signer_ signed verify.
        shell_.description_.service_settings["updater"] = json::write_compact(Value(json::Object{
            {"endpoints", json::Array{base_ + "/releases/latest/download/latest.json"}},
            {"pubkey", crypto::base64_encode(signer_.public_key())},
            {"windows", json::Object{{"installMode", "passive"}}}}));
        UpdaterOptions options;
        options.install = [this](const std::filesystem::path& p, std::string_view kind,
                                 const Expected& expected) {
            expected_ = expected;
            // The file is read inside the callback, so the tests compare the delivered bytes
            // rather than a path.
            std::ifstream in(p, std::ios::binary);
            installed_.push_back(
                {std::string(kind), std::string(std::istreambuf_iterator<char>(in), {})});
            return install_result_;
        };
        service_ = make_updater_service(std::move(options));
        // initialize reads shell_'s description and service settings, so both must be filled in
        // before this call.
        ASSERT_TRUE(service_->initialize(shell_));
    }

    void offer(const std::string& package, const std::string& signature) {
        std::string url = base_ + "/releases/download/v0.1.5/play-veskor-launcher_0.1.5_amd64.deb";
        standin_.control(json::write_compact(Value(json::Array{
            json::Object{
                {"route", "release-manifest"},
                {"json",
                 json::Object{{"version", "v0.1.5"},
                              {"notes", "Fixes."},
                              {"pub_date", "2026-02-01T10:00:00Z"},
                              {"platforms",
                               json::Object{{"linux-x86_64-deb",
                                             json::Object{{"url", url},
                                                          {"signature",
                                                           crypto::base64_encode(signature)}}}}}}}},
            json::Object{{"route", "release-package"},
                         {"status", 200},
                         {"body_b64", crypto::base64_encode(package)}}})));
    }

    // The channel's messages as the page would read them, in index order. Every one belongs to
    // the document that made the call, whatever the web view shows when it is sent, so that a
    // reload meanwhile does not hand them to a callback of the new document.
    std::vector<Value> channel_messages(std::uint64_t id) {
        std::vector<Value> out;
        for (const auto& cb : shell_.callbacks) {
            if (cb.id != id)
                continue;
            // The payload is streamed into the failure message, so a misrouted message shows what
            // it carried.
            EXPECT_EQ(cb.document, desktop::testing::kCallerDocument) << cb.payload;
            out.push_back(*json::parse(cb.payload));
        }
        return out;
    }

    pvl::testing::Standin standin_;
    pvl::testing::ScopedEnv env_;
    pvl::testing::MinisignSigner signer_;
    desktop::testing::FakeShell shell_;
    std::string base_;
    std::unique_ptr<desktop::Service> service_;
    std::vector<std::pair<std::string, std::string>> installed_;
    // Default-constructed, this is the success the first and third tests expect from install.
    Result<void> install_result_;
    // Empty until the installer has run once; it then holds the identity the service asked the
    // installer to confirm.
    std::optional<Expected> expected_;
};

// A minimal ar archive header with a debian-binary member. The content only has to match what the
// tests sign and compare.
const std::string kDeb =
    "!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n";

TEST_F(UpdaterService, ChecksThenDownloadsWithEventsInOrderAndInstalls) {
    offer(kDeb, signer_.sign(kDeb));
    // This is the first check made by this service, so the answer carries rid 1, which the later
    // calls name.
    auto checked = call(*service_, "check", R"({"timeout":8000})");
    ASSERT_TRUE(checked.ok) << checked;
    auto description = *json::parse(checked.text);
    // Only the prefix before rawJson is compared, because the whole manifest follows it. The
    // version here has its leading v removed, while rawJson keeps "v0.1.5" as the host sent it.
    EXPECT_EQ(checked.text.substr(0, checked.text.find(",\"rawJson\"")),
              R"({"rid":1,"currentVersion":"0.1.4","version":"0.1.5",)"
              R"("date":"2026-02-01T10:00:00Z","body":"Fixes.")");
    EXPECT_EQ(*description.find("rawJson")->find("version"), Value("v0.1.5"));

    // "__CHANNEL__:9" names channel 9, whose messages channel_messages(9) later gathers from the
    // shell's callbacks.
    auto done = call(*service_, "download_and_install", R"({"rid":1,"onEvent":"__CHANNEL__:9"})");
    EXPECT_EQ(done, ok("null"));
    ASSERT_EQ(installed_.size(), 1u);
    EXPECT_EQ(installed_[0], std::make_pair(std::string("deb"), kDeb));
    // The package must itself be ours at the offered version: the manifest's is not signed.
    ASSERT_TRUE(expected_);
    EXPECT_EQ(expected_->name, "play-veskor-launcher");
    EXPECT_EQ(expected_->offered.to_string(), "0.1.5");
    EXPECT_EQ(expected_->running.to_string(), "0.1.4");

    auto messages = channel_messages(9);
    // Four is the least possible: Started, at least one Progress, Finished, and the closing record
    // that carries end.
    ASSERT_GE(messages.size(), 4u);
    for (std::size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(*messages[i].find("index"), Value(i));
    EXPECT_EQ(*messages.front().find("message"),
              *json::parse(R"({"event":"Started","data":{"contentLength":)" +
                           std::to_string(kDeb.size()) + "}}"));
    std::uint64_t bytes = 0;
    // Progress messages occupy indices 1 to size-3, because the last two are Finished and the end
    // record. With 5 messages, for example, i runs over 1 and 2.
    for (std::size_t i = 1; i + 2 < messages.size(); ++i) {
        const Value* m = messages[i].find("message");
        EXPECT_EQ(*m->find("event"), Value("Progress"));
        // The chunk lengths must add up to the package size, so no bytes are reported twice or
        // dropped.
        bytes += *m->find("data")->find("chunkLength")->get_u64();
    }
    EXPECT_EQ(bytes, kDeb.size());
    EXPECT_EQ(*messages[messages.size() - 2].find("message"),
              *json::parse(R"({"event":"Finished"})"));
    // The closing record is marked by end true rather than by an event.
    EXPECT_EQ(*messages.back().find("end"), Value(true));

    // Installed updates are no longer pending.
    EXPECT_EQ(call(*service_, "download_and_install", R"({"rid":1,"onEvent":"__CHANNEL__:10"})"),
              error("There is no pending update 1 to download_and_install."));
}

TEST_F(UpdaterService, NothingIsInstalledWithoutAValidSignature) {
    // A signer with a different key, so its signature is well formed but was not made with the
    // trusted key.
    pvl::testing::MinisignSigner other("someone!");
    offer(kDeb, other.sign(kDeb));
    ASSERT_TRUE(call(*service_, "check").ok);
    auto refused =
        call(*service_, "download_and_install", R"({"rid":1,"onEvent":"__CHANNEL__:3"})");
    ASSERT_FALSE(refused.ok);
    // Only a prefix is compared. It names the key the data was signed with, and the rest of the
    // message follows it.
    EXPECT_TRUE(
        refused.text.starts_with("The update's signature is not valid: the data was signed "
                                 "with key 21656E6F656D6F73"))
        << refused.text;
    EXPECT_TRUE(installed_.empty());
    // Even a refused download closes its channel with an end record.
    EXPECT_EQ(*channel_messages(3).back().find("end"), Value(true));

    // The same update stays pending; a failed install is answered as the installer words it.
    offer(kDeb, signer_.sign(kDeb, false));
    // The installer's own error text is what the call returns, unchanged.
    install_result_ = err("Failed to install .deb package");
    // A fresh check issues rid 2, which the next call names.
    ASSERT_TRUE(call(*service_, "check").ok);
    EXPECT_EQ(call(*service_, "download_and_install", R"({"rid":2,"onEvent":"__CHANNEL__:4"})"),
              error("Failed to install .deb package"));
    // Exactly one install ran: the first attempt was refused at verification and never reached the
    // installer.
    EXPECT_EQ(installed_.size(), 1u);
}

TEST_F(UpdaterService, DownloadAndInstallAsTwoHalvesAndArgumentErrors) {
    offer(kDeb, signer_.sign(kDeb));
    ASSERT_TRUE(call(*service_, "check").ok);
    // Install needs a package kept by an earlier download of the same rid.
    EXPECT_EQ(call(*service_, "install", R"({"rid":1})"),
              error("The update has not been downloaded yet."));
    // Download alone fetches and verifies the package but leaves installing to a later install
    // call.
    EXPECT_EQ(call(*service_, "download", R"({"rid":1,"onEvent":"__CHANNEL__:5"})"), ok("null"));
    EXPECT_TRUE(installed_.empty());
    EXPECT_EQ(call(*service_, "install", R"({"rid":1})"), ok("null"));
    EXPECT_EQ(installed_.size(), 1u);

    // A missing onEvent is reported as an argument error that names both the key and the command.
    EXPECT_EQ(call(*service_, "download_and_install", R"({"rid":1})"),
              error("invalid args `onEvent` for command `download_and_install`: command "
                    "download_and_install missing required key onEvent"));
    // An onEvent value that is not a "__CHANNEL__:n" reference is refused.
    EXPECT_FALSE(call(*service_, "download_and_install", R"({"rid":1,"onEvent":"nope"})").ok);
    // The timeout must be a number; a string is refused.
    EXPECT_FALSE(call(*service_, "check", R"({"timeout":"soon"})").ok);
    // An unknown command is not handled at all, rather than being answered with an error.
    EXPECT_FALSE(call(*service_, "nothing").handled);
}

}  // namespace
}  // namespace pvl::update
