#include "update/updater.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/crypto.h"
#include "support/fixtures.h"
#include "support/http_standin.h"
#include "support/minisign_signer.h"
#include "support/text.h"

namespace pvl::update {
namespace {

using json::Value;

// Fixtures are read from the minisign set: the trusted test.pub key, the signed files and their
// .minisig signatures.
std::string fixture(const std::string& name) {
    return pvl::testing::read_fixture("minisign", name);
}

// The running copy that every check compares against: version 0.1.4 on linux x86_64, installed
// from a deb bundle.
Target this_copy() {
    return {
        .current = *semver::Version::parse("0.1.4"), .os = "linux", .arch = "x86_64", .bundle_type = "deb"};
}

TEST(UpdaterEndpoint, FillsPlainAndPercentEncodedPlaceholders) {
    Target t = this_copy();
    // {{target}} is filled with the os, and {{current_version}} with the running version as text.
    EXPECT_EQ(fill_endpoint("https://h.example/{{target}}/{{arch}}/{{current_version}}?k="
                            "{{bundle_type}}",
                            t),
              "https://h.example/linux/x86_64/0.1.4?k=deb");
    // Percent-encoded braces are recognised in either letter case, and the placeholder is filled
    // as if it were written plainly.
    EXPECT_EQ(fill_endpoint("https://h.example/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d", t),
              "https://h.example/linux/x86_64");
    // A URL with no placeholders comes back unchanged.
    EXPECT_EQ(fill_endpoint("https://h.example/latest.json", t), "https://h.example/latest.json");
    // Keys run from most specific to least: os-arch-bundle, then os-arch.
    EXPECT_EQ(platform_keys(t), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
    t.bundle_type.clear();
    // Without a bundle type, only the os-arch key is left.
    EXPECT_EQ(platform_keys(t), (std::vector<std::string>{"linux-x86_64"}));
}

TEST(UpdaterEvents, WriteThePageShape) {
    // The content length is written as a number when known and as null when it is not.
    EXPECT_EQ(event_json({.kind = DownloadEvent::Kind::started, .content_length = 12}),
              R"({"event":"Started","data":{"contentLength":12}})");
    EXPECT_EQ(event_json({.kind = DownloadEvent::Kind::started}),
              R"({"event":"Started","data":{"contentLength":null}})");
    EXPECT_EQ(event_json({.kind = DownloadEvent::Kind::progress, .chunk_length = 5}),
              R"({"event":"Progress","data":{"chunkLength":5}})");
    // Finished carries no data member at all.
    EXPECT_EQ(event_json({.kind = DownloadEvent::Kind::finished}), R"({"event":"Finished"})");
}

// The stand-in plays the release host; the client reaches it through its proxy.
class UpdaterAgainstStandin : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.clear_network();
        env_.set("HTTPS_PROXY", standin_.proxy_url());
        env_.set("SSL_CERT_FILE", standin_.ca_file());
        settings_.endpoints = {release_base() + "/releases/latest/download/latest.json"};
        // The trusted key is stored base64-encoded, as the settings carry it.
        settings_.pubkey = crypto::base64_encode(fixture("test.pub"));
    }
    std::string release_base() const {
        return "https://" + standin_.release_host() + "/veskor/play-veskor-launcher";
    }
    std::string package_url(const std::string& name = "play-veskor-launcher_0.1.5_amd64.deb") {
        return release_base() + "/releases/download/v0.1.5/" + name;
    }
    void answer_manifest(const Value& manifest) {
        // The reset clears earlier routes and the request log, so each case sees only this
        // manifest.
        standin_.reset();
        standin_.control(json::write_compact(
            Value(json::Object{{"route", "release-manifest"}, {"json", manifest}})));
    }
    void answer_package(std::string_view bytes, bool chunked = false) {
        json::Object c{{"route", "release-package"},
                       {"status", 200},
                       {"body_b64", crypto::base64_encode(bytes)}};
        if (chunked)
            c["chunked"] = true;
        standin_.control(json::write_compact(Value(std::move(c))));
    }
    // Every call builds a fresh client with a 10-second timeout and checks against this_copy().
    Result<std::optional<Update>> run_check() {
        auto client = http::Client::create(std::chrono::seconds(10));
        EXPECT_TRUE(client);
        return check(settings_, this_copy(), *client);
    }

    pvl::testing::Standin standin_;
    pvl::testing::ScopedEnv env_;
    Settings settings_;
};

TEST_F(UpdaterAgainstStandin, VersionAndPlatformRules) {
    // A placeholder signature: check only carries it into the Update, and nothing here verifies
    // it.
    const std::string sig = crypto::base64_encode("signature");
    auto entry = [&](std::string url) {
        return Value(json::Object{{"url", std::move(url)}, {"signature", sig}});
    };
    auto linux_only = [&](const char* version) {
        return Value(json::Object{{"version", version},
                                  {"platforms", json::Object{{"linux-x86_64", entry("a")}}}});
    };
    // This error is given only when the offered version is newer. The older Windows-only case
    // below gets no update and no error, because the version is compared first.
    const std::string fallback =
        "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in "
        "the response `platforms` object";
    struct Case {
        const char* what;
        Value manifest;
        std::optional<std::string> version;  // offered; nothing: no update
        std::string url;                     // of the offered package
        std::string error;                   // instead of an answer
    };
    // In order, the cases cover: a leading v, or two, is stripped; a pre-release of 0.1.4 counts
    // as older; name stands in for a missing version; the deb key wins whatever its place in the
    // object; a deb entry without a signature falls back to the generic key; a top-level url and
    // signature pair is used when there are no platforms; and missing or broken fields give
    // errors.
    const Case cases[] = {
        {"v in front of a newer version", linux_only("v0.1.5"), "0.1.5", "a", ""},
        {"the same version", linux_only("0.1.4"), std::nullopt, "", ""},
        {"an older version", linux_only("v0.1.3"), std::nullopt, "", ""},
        {"two letters v", linux_only("vv0.2.0"), "0.2.0", "a", ""},
        {"a pre-release of the running version", linux_only("0.1.4-rc.1"), std::nullopt, "", ""},
        {"version under name",
         Value(json::Object{{"name", "v0.1.5"},
                            {"platforms", json::Object{{"linux-x86_64", entry("a")}}}}),
         "0.1.5", "a", ""},
        {"the deb key first",
         Value(json::Object{{"version", "0.1.5"},
                            {"platforms", json::Object{{"linux-x86_64", entry("generic")},
                                                       {"linux-x86_64-deb", entry("deb")}}}}),
         "0.1.5", "deb", ""},
        {"a deb key without signature is passed over",
         Value(json::Object{
             {"version", "0.1.5"},
             {"platforms", json::Object{{"linux-x86_64", entry("generic")},
                                        {"linux-x86_64-deb", json::Object{{"url", "deb"}}}}}}),
         "0.1.5", "generic", ""},
        {"only a Windows key",
         Value(json::Object{{"version", "0.1.5"},
                            {"platforms", json::Object{{"windows-x86_64", entry("w")}}}}),
         std::nullopt, "", fallback},
        {"only a Windows key, older",
         Value(json::Object{{"version", "0.1.0"},
                            {"platforms", json::Object{{"windows-x86_64", entry("w")}}}}),
         std::nullopt, "", ""},
        {"top-level pair",
         Value(json::Object{{"version", "0.1.5"}, {"url", "top"}, {"signature", sig}}), "0.1.5",
         "top", ""},
        {"top-level url without signature",
         Value(json::Object{{"version", "0.1.5"}, {"url", "top"}}), std::nullopt, "",
         std::string(kNoSignature)},
        {"top-level signature without url",
         Value(json::Object{{"version", "0.1.5"}, {"signature", sig}}), std::nullopt, "",
         std::string(kNoUrl)},
        {"no version", Value(json::Object{{"url", "top"}, {"signature", sig}}), std::nullopt, "",
         "missing field `version` at "},
        {"not a version", linux_only("v1.x"), std::nullopt, "", "invalid semantic version: 1.x"},
    };
    for (const Case& c : cases) {
        answer_manifest(c.manifest);
        auto answer = run_check();
        // Errors are compared exactly, except the parse error ending in " at ", whose tail gives a
        // position.
        if (!c.error.empty()) {
            ASSERT_FALSE(answer) << c.what;
            // The reading error ends with where it stopped in the text as the host wrote it.
            if (c.error.ends_with(" at "))
                EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
            else
                EXPECT_EQ(answer.error(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(answer) << c.what << ": " << answer.error();
        // An answer with no value means there is no update, which is not an error.
        ASSERT_EQ(answer->has_value(), c.version.has_value()) << c.what;
        if (!c.version)
            continue;
        const Update& u = **answer;
        EXPECT_EQ(u.version, *c.version) << c.what;
        EXPECT_EQ(u.url, c.url) << c.what;
        EXPECT_EQ(u.signature, sig) << c.what;
        EXPECT_EQ(u.current_version, "0.1.4") << c.what;
        // raw_json is the manifest exactly as the host sent it, including the original version
        // text.
        EXPECT_EQ(u.raw_json, c.manifest) << c.what;
    }
}

TEST_F(UpdaterAgainstStandin, StatusesTransportFailuresAndTheRequest) {
    // 204 with an empty body means no update is offered.
    standin_.control(R"({"route":"release-manifest","status":204,"body":""})");
    auto none = run_check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());

    // 404 is reported as the fixed kNoValidRelease message.
    standin_.control(R"({"route":"release-manifest","status":404})");
    auto missing = run_check();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kNoValidRelease);

    // A transport failure is kept as the error, and so is a body that is no manifest.
    standin_.control(R"({"route":"release-manifest","reset":"before_head"})");
    // A connection dropped before the headers gives its own transport error, not the "no valid
    // release" message.
    auto reset = run_check();
    ASSERT_FALSE(reset);
    EXPECT_NE(reset.error(), kNoValidRelease);
    EXPECT_FALSE(reset.error().empty());
    // A body that is not JSON fails as a parse error.
    standin_.control(R"({"route":"release-manifest","body":"<html>"})");
    auto junk = run_check();
    ASSERT_FALSE(junk);
    EXPECT_NE(junk.error(), kNoValidRelease);

    standin_.reset();
    // The placeholder must be filled before the request is sent; the logged target shows
    // "?v=0.1.4".
    settings_.endpoints[0] =
        release_base() + "/releases/latest/download/latest.json?v=" + "{{current_version}}";
    auto stock = run_check();  // the stand-in's own manifest names the running version
    ASSERT_TRUE(stock) << stock.error();
    EXPECT_FALSE(stock->has_value());
    Value log = standin_.log();
    ASSERT_EQ(log.size(), 1u);
    const Value& seen = log.as_array()[0];
    EXPECT_EQ(*seen.find("target")->get_string(),
              "/veskor/play-veskor-launcher/releases/latest/download/latest.json?v=0.1.4");
    // Header names are lowercased because HTTP header names are case-insensitive and the logged
    // case may vary.
    std::map<std::string, std::string> headers;
    for (const Value& h : seen.find("headers")->as_array())
        headers[text::to_lower_ascii(h.as_array()[0].as_string())] = h.as_array()[1].as_string();
    EXPECT_EQ(headers["accept"], "application/json");
    // The user agent is the crate name followed by -updater/ and the running version.
    EXPECT_EQ(headers["user-agent"], "play-veskor-launcher-updater/0.1.4");
}

TEST_F(UpdaterAgainstStandin, WithoutAKeyNothingIsAskedFor) {
    // With an empty pubkey, check refuses before asking the host anything, as the empty log shows.
    settings_.pubkey.clear();
    answer_manifest(Value(json::Object{{"version", "0.1.5"}, {"url", "u"}, {"signature", "s"}}));
    auto refused = run_check();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kNoKey);
    EXPECT_EQ(standin_.log().size(), 0u);
}

TEST_F(UpdaterAgainstStandin, DownloadsReportEventsAndKeepOnlyVerifiedPackages) {
    // The pid in the folder name keeps parallel test processes apart.
    auto temp =
        std::filesystem::temp_directory_path() / ("pvl-updater-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(temp);
    auto client = http::Client::create(std::chrono::seconds(10));
    ASSERT_TRUE(client);
    // The release host's address need not end in .deb: the file is named by us.
    auto update_for = [&](const std::string& signature_file) {
        // The URL ends in a query, yet the kept file is named update.deb (see the check of the
        // filename below).
        return Update{.version = "0.1.5",
                      .url = package_url("package-0.1.5?download=1"),
                      .signature = crypto::base64_encode(fixture(signature_file))};
    };
    struct Case {
        const char* what;
        std::string package;
        std::string signature_file;
        bool chunked;
        std::string error;
    };
    // Another signer, whose signature must not pass for the trusted key's.
    testing::MinisignSigner other("otherkey");
    // The legacy and pre-hashed signature forms both verify. Tampered data, checked against the
    // legacy signature, does not.
    const Case cases[] = {
        {"legacy", fixture("legacy.txt"), "legacy.txt.minisig", false, ""},
        {"pre-hashed, chunked", fixture("prehashed.json"), "prehashed.json.minisig", true, ""},
        {"tampered", fixture("legacy-tampered.txt"), "legacy.txt.minisig", false,
         "The update's signature is not valid: the signature does not match the data"},
    };
    for (const Case& c : cases) {
        answer_package(c.package, c.chunked);
        std::vector<DownloadEvent> events;
        auto got = download(
            update_for(c.signature_file), settings_.pubkey, *client,
            [&](const DownloadEvent& e) { events.push_back(e); }, temp, "deb");
        // Events are checked before the result: even a package that later fails verification is
        // fully downloaded and reported.
        ASSERT_FALSE(events.empty()) << c.what;
        EXPECT_EQ(events.front().kind, DownloadEvent::Kind::started) << c.what;
        EXPECT_EQ(events.front().content_length,
                  c.chunked ? std::nullopt : std::optional<std::uint64_t>(c.package.size()));
        EXPECT_EQ(events.back().kind, DownloadEvent::Kind::finished) << c.what;
        std::uint64_t sum = 0;
        // Everything between Started and Finished is Progress, and the chunks add up to the
        // package size.
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, DownloadEvent::Kind::progress) << c.what;
            sum += events[i].chunk_length;
        }
        EXPECT_EQ(sum, c.package.size()) << c.what;
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            // The returned holder gives the kept file's path, and the file holds exactly the bytes
            // served.
            std::ifstream in((*got)->file(), std::ios::binary);
            std::string kept((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(kept, c.package);
            EXPECT_EQ((*got)->file().filename(), "update.deb");
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), c.error);
        }
    }

    // Another key's signature, an unreadable signature and no key: refused, nothing kept.
    standin_.reset();
    // Only the package route is set. The request log was just reset, so it counts only these
    // downloads.
    answer_package(fixture("legacy.txt"));
    Update theirs{.url = package_url(),
                  .signature = crypto::base64_encode(other.sign(fixture("legacy.txt")))};
    // The error names the key that made the signature and the trusted key.
    auto refused = download(
        theirs, settings_.pubkey, *client, [](const DownloadEvent&) {}, temp, "deb");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The update's signature is not valid: the data was signed with key "
              "79656B726568746F, not with the trusted key 995A3F553CD5719C");
    // An unreadable signature is refused, and like the empty key below it fails before any fetch.
    Update unreadable{.url = package_url(), .signature = crypto::base64_encode("junk")};
    EXPECT_FALSE(download(
        unreadable, settings_.pubkey, *client, [](const DownloadEvent&) {}, temp, "deb"));
    auto no_key = download(
        update_for("legacy.txt.minisig"), "", *client, [](const DownloadEvent&) {}, temp, "deb");
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error(), kNoKey);
    // Neither of the last two fetched anything.
    EXPECT_EQ(standin_.log().size(), 1u);

    // The reset leaves no package route, so the host answers 404.
    standin_.reset();
    std::vector<DownloadEvent> events;
    auto gone = download(
        update_for("legacy.txt.minisig"), settings_.pubkey, *client,
        [&](const DownloadEvent& e) { events.push_back(e); }, temp, "deb");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(),
              "The update could not be downloaded: the server answered 404 Not Found");
    // No Started event is sent when the server refuses, so the page sees no download begin.
    EXPECT_TRUE(events.empty());

    // Failed downloads leave nothing behind. The files kept by the successful cases are gone as
    // well, once their results went out of scope at the end of each loop pass.
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    std::filesystem::remove_all(temp);
}

TEST_F(UpdaterAgainstStandin, PlainHttpIsRefusedForTheManifestItsRedirectsAndThePackage) {
    const std::string plain = "http://" + standin_.release_host() + "/latest.json";
    // A refused redirect is reported against the https endpoint that sent it, then names the plain
    // target.
    const std::string refused_redirect =
        "error sending request for url (" + settings_.endpoints[0] + "): the redirect to " +
        plain + " is refused: only https addresses are allowed here";
    // The https manifest request is answered with a redirect to the plain http URL on the same
    // host.
    standin_.control(json::write_compact(Value(json::Object{
        {"route", "release-manifest"},
        {"status", 302},
        {"headers", json::Object{{"Location", plain}}}})));
    auto redirected = run_check();
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error(), refused_redirect);

    // A plain http endpoint is refused before any request, so the log still holds only the
    // redirecting request.
    settings_.endpoints = {plain};
    auto direct = run_check();
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), "error sending request for url (" + plain +
                                  "): only https addresses are allowed here");
    // Only the https request that answered with the redirect reached the host.
    EXPECT_EQ(standin_.log().size(), 1u);

    auto client = http::Client::create(std::chrono::seconds(10));
    ASSERT_TRUE(client);
    answer_package(fixture("legacy.txt"));
    auto temp =
        std::filesystem::temp_directory_path() / ("pvl-updater-http-" + std::to_string(getpid()));
    std::filesystem::create_directories(temp);
    // A plain http package URL is refused before any bytes move: no event is sent and nothing is
    // kept.
    const std::string plain_package = "http://" + standin_.release_host() + "/update.deb";
    Update update{.url = plain_package,
                  .signature = crypto::base64_encode(fixture("legacy.txt.minisig"))};
    bool started = false;
    auto package = download(
        update, settings_.pubkey, *client, [&](const DownloadEvent&) { started = true; }, temp,
        "deb");
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error(), "The update could not be downloaded: error sending request for url (" +
                                   plain_package + "): only https addresses are allowed here");
    EXPECT_FALSE(started);
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    std::filesystem::remove_all(temp);
}

TEST_F(UpdaterAgainstStandin, RefusesATemporaryFolderOthersCanRenameIn) {
    auto base =
        std::filesystem::temp_directory_path() / ("pvl-updater-open-" + std::to_string(getpid()));
    // A real folder and a symlink to it, so that the refusal can be checked both directly and
    // through the link.
    auto open = base / "open";
    std::filesystem::create_directories(open);
    std::filesystem::create_directory_symlink(open, base / "link");
    auto client = http::Client::create(std::chrono::seconds(10));
    ASSERT_TRUE(client);
    answer_package(fixture("legacy.txt"));
    Update update{.url = package_url(),
                  .signature = crypto::base64_encode(fixture("legacy.txt.minisig"))};
    auto fetch = [&](const std::filesystem::path& root) {
        return download(
            update, settings_.pubkey, *client, [](const DownloadEvent&) {}, root, "deb");
    };
    // perms::all grants read, write and execute to everyone, without the sticky bit.
    std::filesystem::permissions(open, std::filesystem::perms::all);
    // Through the link, the refusal still names the real folder, since the path is resolved before
    // it is checked.
    for (const auto& root : {open, base / "link"}) {
        auto refused = fetch(root);
        ASSERT_FALSE(refused) << root;
        EXPECT_EQ(refused.error(), "The temporary folder " + open.string() +
                                       " is open to other users, so the update is not kept there.");
    }
    // The folder is checked before the package is fetched, so nothing was asked of the host.
    EXPECT_EQ(standin_.log().size(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(open));

    // Sticky, as the system's temporary folder is: others cannot rename what is ours.
    std::filesystem::permissions(open, std::filesystem::perms::sticky_bit,
                                 std::filesystem::perm_options::add);
    // With the sticky bit added, the same folder is accepted even when reached through the link.
    auto kept = fetch(base / "link");
    ASSERT_TRUE(kept) << kept.error();
    // The file lies in a subfolder of the resolved real folder, two levels below it.
    EXPECT_EQ((*kept)->file().parent_path().parent_path(), open);
    // The holder is released before the folders are removed.
    kept->reset();
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace pvl::update
