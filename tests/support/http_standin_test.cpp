// The stand-in services as later tests and the demo use them: through the proxy, on the routed
// hosts, trusted through the test CA.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/crypto.h"
#include "support/fixtures.h"
#include "support/http.h"
#include "support/http_standin.h"
#include "support/json.h"
#include "support/url.h"

namespace pvl::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::Standin;

// Returns the whole file as bytes; a missing file gives an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders first, so nested pack paths can be written directly.
void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Contents of the two pack files; the manifest lists their SHA-256 digests, so bodies and
// generated text can be compared against these.
const std::string kJar = "PK\x03\x04 a jar of sorts";
// The explicit length of 10 (three escaped bytes plus the seven letters of servers) keeps the zero
// bytes that a C-string constructor would stop at.
const std::string kServers = std::string("\x0a\x00\x00servers", 10);

// A pack with a manifest, its files in a folder and a generator for the plug-in form.
struct Pack {
    fs::path root;
    fs::path manifest;
    fs::path files;
    fs::path generator;
    fs::path package;

    // Builds the pack in a fresh mkdtemp folder. It holds a file name with a space and a plus to
    // exercise percent-decoding, outside.txt beside the pack folder for path-escape checks, a
    // release package, and a generator that returns None for entries without sha256.
    Pack() {
        char tmpl[] = "/tmp/pvl-http-standin-XXXXXX";
        root = mkdtemp(tmpl);
        manifest = root / "manifest.json";
        files = root / "pack";
        generator = root / "generator.py";
        package = root / "package.deb";
        write_file(files / "mods" / "a b+c.jar", kJar);
        write_file(files / "servers.dat", kServers);
        write_file(root / "outside.txt", "not part of the pack");
        write_file(package, "!<arch>\npackage");
        write_file(manifest, R"({"gameId": "quenrik", "channel": "stable", "displayName": "Q",
 "files": [{"path": "mods/a b+c.jar", "sha256": ")" +
                                 crypto::sha256_hex(kJar) + R"("},
           {"path": "servers.dat", "sha256": ")" +
                                 crypto::sha256_hex(kServers) + R"("}]})");
        write_file(generator,
                   "def content(entry):\n"
                   "    if 'sha256' not in entry:\n"
                   "        return None\n"
                   "    return ('generated ' + entry['path'] + ' ' + entry['sha256']).encode()\n");
    }
    // Removes the folder with an error_code, so a failure does not throw from a destructor.
    ~Pack() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Member order matters: pack is built first because both Standins take its paths, and it is
// removed after they stop. folder serves files from disk, while generated asks the generator's
// content function.
struct Services {
    Pack pack;
    Standin folder{{"--manifest", pack.manifest.string(), "--pack-files", pack.files.string(),
                    "--release-package", pack.package.string()}};
    Standin generated{{"--manifest", pack.manifest.string(), "--pack-source",
                       pack.generator.string() + ":content"}};
};

// Started once per test program, on first use, and shared by all tests; the static unique_ptr
// stops both Standins and removes the pack at exit.
Services& services() {
    static auto s = std::make_unique<Services>();
    return *s;
}

class StandinServices : public ::testing::Test {
  protected:
    // Each test starts with cleared faults and logs on both services, no inherited proxy or
    // certificate variables, and the folder service selected; env restores everything when the
    // test ends.
    void SetUp() override {
        services().folder.reset();
        services().generated.reset();
        env.clear_network();
        use(services().folder);
    }

    // Sends both HTTP and HTTPS through this service's proxy and trusts its CA, so requests to the
    // routed host names reach this service.
    void use(const Standin& s) {
        env.set("SSL_CERT_FILE", s.ca_file());
        env.set("HTTPS_PROXY", s.proxy_url());
        env.set("HTTP_PROXY", s.proxy_url());
    }

    static Response get(const std::string& url) { return fetch(Request::get(url)); }

    // Uses a fresh client with a 5 second timeout for each call. A failed fetch records a
    // non-fatal failure and returns an empty Response, so later checks fail instead of crashing.
    static Response fetch(const Request& request) {
        auto c = Client::create(5s);
        auto r = c->fetch(request);
        EXPECT_TRUE(r.ok()) << request.url << ": " << r.error();
        return r.ok() ? std::move(r).value() : Response{};
    }

    static json::Value json_of(const Response& r) {
        auto v = json::parse(r.body);
        EXPECT_TRUE(v.ok()) << r.body;
        return v.ok() ? std::move(v).value() : json::Value{};
    }

    static std::string web(std::string_view path) {
        return "https://" + services().folder.web_host() + std::string(path);
    }

    ScopedEnv env;
};

TEST_F(StandinServices, PackManifestAndFilesFromAFolder) {
    // The query string does not change which file is served.
    auto manifest = get(web("/launcher/quenrik/stable/manifest.json?t=1700000000"));
    EXPECT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.body, read_file(services().pack.manifest));
    EXPECT_EQ(manifest.header("Content-Type"), "application/json");

    // %20 and %2B decode to the space and the plus in the stored name.
    auto jar = get(web("/launcher/quenrik/stable/files/mods/a%20b%2Bc.jar"));
    EXPECT_EQ(jar.status, 200);
    EXPECT_EQ(jar.body, kJar);
    EXPECT_EQ(get(web("/launcher/quenrik/stable/files/servers.dat")).body, kServers);

    // An absent file and encoded .. segments all answer 404, even though outside.txt exists one
    // level above the pack folder.
    for (const char* missing : {"/launcher/quenrik/stable/files/mods/none.jar",
                                "/launcher/quenrik/stable/files/%2E%2E/outside.txt",
                                "/launcher/quenrik/stable/files/mods/%2E%2E/%2E%2E/outside.txt"}) {
        EXPECT_EQ(get(web(missing)).status, 404) << missing;
    }
    // Plain HTTP through the proxy reaches the same routes.
    EXPECT_EQ(
        get("http://" + services().folder.web_host() + "/launcher/quenrik/stable/files/servers.dat")
            .body,
        kServers);
}

TEST_F(StandinServices, PackFilesFromAPluggedInGenerator) {
    use(services().generated);
    auto jar = get(web("/launcher/quenrik/stable/files/mods/a%20b%2Bc.jar"));
    EXPECT_EQ(jar.status, 200);
    EXPECT_EQ(jar.body, "generated mods/a b+c.jar " + crypto::sha256_hex(kJar));
    // Not in the manifest: the generator gets only the path and declines.
    EXPECT_EQ(get(web("/launcher/quenrik/stable/files/mods/other.jar")).status, 404);
}

TEST_F(StandinServices, FeedsByDivision) {
    const json::Value* feeds = services().folder.info().find("feeds");
    ASSERT_TRUE(feeds && feeds->is_object());
    EXPECT_EQ(feeds->size(), 3u);
    for (const auto& [division, file] : feeds->as_object()) {
        auto r = get(web("/rss.php?division=" + division));
        EXPECT_EQ(r.status, 200) << division;
        EXPECT_EQ(r.body, pvl::testing::read_fixture("rss", file.as_string()));
        EXPECT_EQ(r.header("Content-Type"), "application/rss+xml; charset=utf-8");
    }
    EXPECT_EQ(get(web("/rss.php?division=nothing")).status, 404);
}

TEST_F(StandinServices, OAuthRoundTripWithPkce) {
    // PKCE S256: the challenge is the base64url form of the 32-byte SHA-256 of the verifier, and a
    // different verifier at the token step must be rejected with invalid_grant.
    const std::string verifier(96, 'v');
    const std::string challenge = crypto::base64url_encode(
        std::string_view(reinterpret_cast<const char*>(crypto::sha256(verifier).data()), 32));
    // The callback lands on the stand-in's own echo so that the redirect can be followed.
    const std::string callback = services().folder.http_url("/__echo/oauth/callback");
    ScopedEnv direct;
    direct.set("NO_PROXY", "127.0.0.1");
    auto authorize = get(web("/oauth/authorize/?response_type=code&client_id=c&redirect_uri=") +
                         url::percent_encode(callback, url::EncodeSet::form_urlencoded) +
                         "&scope=openid+profile&state=S1&code_challenge=" + challenge +
                         "&code_challenge_method=S256");
    EXPECT_EQ(authorize.status, 200);
    // The echo answers with the request it received, so a body starting with this request line
    // shows the redirect carried the code and the state S1.
    EXPECT_EQ(authorize.body.rfind("GET /__echo/oauth/callback?code=standin-code&state=S1 ", 0), 0u)
        << authorize.body;

    auto token_with = [&](const std::string& v) {
        return fetch(Request::make("POST", web("/oauth/token/"))
                         .basic_auth("c", "secret")
                         .form({{"grant_type", "authorization_code"},
                                {"code", "standin-code"},
                                {"redirect_uri", callback},
                                {"code_verifier", v}}));
    };
    auto token = token_with(verifier);
    EXPECT_EQ(token.status, 200);
    const json::Value answer = json_of(token);
    ASSERT_TRUE(answer.find("access_token"));
    EXPECT_EQ(answer.find("access_token")->as_string(), "standin-access-token");
    auto wrong = token_with(std::string(96, 'w'));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(json_of(wrong).find("error")->as_string(), "invalid_grant");

    auto anonymous = get(web("/api/account/userinfo/"));
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_TRUE(json_of(anonymous).find("message"));
    auto user =
        fetch(Request::get(web("/api/account/userinfo/")).bearer_auth("standin-access-token"));
    EXPECT_EQ(user.status, 200);
    EXPECT_TRUE(json_of(user).find("id"));

    // After control replaces the userinfo answer, the bearer token "t" gets that JSON back
    // unchanged.
    services().folder.control(R"({"route":"userinfo","json":{"sub":"x-1"}})");
    auto replaced = fetch(Request::get(web("/api/account/userinfo/")).bearer_auth("t"));
    EXPECT_EQ(json_of(replaced), json::Value(json::Object{{"sub", "x-1"}}));

    EXPECT_EQ(fetch(Request::make("POST", web("/oauth/logout/")).bearer_auth("t")).status, 200);
}

// The API host answers PATCH /api/me/ by echoing the method and path, and it does not serve the
// web host's rss route.
TEST_F(StandinServices, AccountApiOnItsOwnHost) {
    auto r = fetch(Request::make("PATCH", "https://" + services().folder.api_host() + "/api/me/")
                       .raw_body("{}"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json_of(r),
              json::Value(json::Object{{"ok", true}, {"method", "PATCH"}, {"path", "/api/me/"}}));
    // The web host's routes are not the API host's.
    EXPECT_EQ(get("https://" + services().folder.api_host() + "/rss.php?division=quenrik").status,
              404);
}

TEST_F(StandinServices, FabricMetadataFromTheFixtures) {
    const std::string meta = "https://" + services().folder.fabric_host();
    auto list = get(meta + "/v2/versions/loader/1.21.1");
    ASSERT_EQ(list.status, 200);
    const json::Value loaders = json_of(list);
    ASSERT_TRUE(loaders.is_array());
    // The expected count and first entry are tied to the loader list the service returns for
    // 1.21.1.
    EXPECT_EQ(loaders.size(), 251u);
    const json::Value& first = loaders.as_array().front();
    EXPECT_EQ(first.find("loader")->find("version")->as_string(), "0.19.3");
    EXPECT_EQ(first.find("loader")->find("stable")->as_bool(), true);
    EXPECT_EQ(first.find("intermediary")->find("version")->as_string(), "1.21.1");
    EXPECT_TRUE(first.find("launcherMeta"));

    EXPECT_EQ(get(meta + "/v2/versions/loader/1.20.4/0.15.6/profile/json").body,
              pvl::testing::read_fixture("fabric-meta", "profile_fabric-loader-0.15.6-1.20.4.json"));
    // The 1.21.1 profile is checked by its id, which is built from the loader and game versions;
    // loader 9.9.9 is rejected with 400.
    auto derived = get(meta + "/v2/versions/loader/1.21.1/0.19.3/profile/json");
    EXPECT_EQ(json_of(derived).find("id")->as_string(), "fabric-loader-0.19.3-1.21.1");
    EXPECT_EQ(get(meta + "/v2/versions/loader/1.21.1/9.9.9/profile/json").status, 400);
}

TEST_F(StandinServices, ReleaseManifestAndPackage) {
    const Standin& s = services().folder;
    const std::string base = "https://" + s.release_host() + "/veskor/play-veskor-launcher";
    auto latest = get(base + "/releases/latest/download/latest.json");
    ASSERT_EQ(latest.status, 200);
    const json::Value manifest = json_of(latest);
    ASSERT_TRUE(manifest.find("version") && manifest.find("version")->is_string());
    // The release manifest points at a download under the same base, which must return the bytes
    // of the pack's package.deb.
    const json::Value* linux_entry = manifest.find("platforms")->find("linux-x86_64");
    ASSERT_TRUE(linux_entry);
    const std::string url = linux_entry->find("url")->as_string();
    EXPECT_EQ(url.rfind(base + "/releases/download/", 0), 0u) << url;
    EXPECT_EQ(get(url).body, read_file(services().pack.package));
}

TEST_F(StandinServices, FaultsApplyToServiceRoutesAndCanRunOut) {
    Standin& s = services().folder;
    // Two faults go in one array: the manifest fails once with 503 (times 1) and then serves
    // normally, while the rss route keeps its extra header and content type until the next reset.
    s.control(R"([{"route":"manifest","status":503,"times":1},
                  {"route":"rss","headers":{"X-Feed":"1"},"content_type":"text/plain"}])");
    const std::string manifest = web("/launcher/quenrik/stable/manifest.json");
    EXPECT_EQ(get(manifest).status, 503);
    EXPECT_EQ(get(manifest).status, 200);
    auto feed = get(web("/rss.php?division=quenrik"));
    EXPECT_EQ(feed.header("X-Feed"), "1");
    EXPECT_EQ(feed.header("Content-Type"), "text/plain");

    // A 3 second stall inside the body, against a 1 second client timeout, fails the fetch as
    // FailureKind::body rather than at connect or headers.
    s.control(R"({"route":"manifest","stall_in_body":3})");
    auto c = Client::create(1s);
    auto cut = c->fetch(Request::get(manifest));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.kind(), FailureKind::body);

    // The last logged request is the cut one, seen by the proxy listener with the web host name
    // and the manifest path.
    const json::Value log = s.log();
    ASSERT_TRUE(log.is_array());
    ASSERT_FALSE(log.as_array().empty());
    const json::Value& last = log.as_array().back();
    EXPECT_EQ(last.find("listener")->as_string(), "proxy");
    EXPECT_EQ(last.find("host")->as_string(), s.web_host());
    EXPECT_EQ(last.find("target")->as_string(), "/launcher/quenrik/stable/manifest.json");
}

}  // namespace
}  // namespace pvl::http
