#include "modpack/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "config/build_settings.h"
#include "modpack/pack_standin.h"
#include "modpack/scratch.h"
#include "support/crypto.h"
#include "support/text.h"

namespace pvl::modpack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::tree;
using testing::write_file;

const std::string kHost = build::kWebHost;
const std::string kFiles = "https://" + kHost + "/launcher/quenrik/stable/files/";

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(DownloadUrl, OnlyHttpsOnTheWebHostUnderThePackFiles) {
    const std::string host_upper = upper(kHost);
    struct Case {
        std::string url;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {kFiles + "mods/a.jar", ""},
        {"HTTPS://" + host_upper + "/launcher/quenrik/stable/files/mods/a.jar", ""},
        {"https://" + kHost + ":8443/launcher/quenrik/stable/files/a", ""},
        {"https://user:secret@" + kHost + "/launcher/quenrik/stable/files/a", ""},
        {kFiles + "a.jar?v=2#top", ""},
        {kFiles + "mods/./sub/../a.jar", ""},
        {"http://" + kHost + "/launcher/quenrik/stable/files/a", "not allowed"},
        {"https://" + kHost + "./launcher/quenrik/stable/files/a", "not allowed"},
        {"https://cdn." + kHost + "/launcher/quenrik/stable/files/a", "not allowed"},
        {"file:///launcher/quenrik/stable/files/a", "not allowed"},
        {"https://" + kHost + "/launcher/quenrik/stable/files", "outside the pack folder"},
        {kFiles + "../manifest.json", "outside the pack folder"},
        {kFiles + "%2e%2E/manifest.json", "outside the pack folder"},
        {"https://" + kHost + "/launcher/quenrik/stable/FILES/a", "outside the pack folder"},
    };
    for (const Case& c : cases) {
        auto parsed = validate_quenrik_download_url(c.url);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed) << c.url << ": " << parsed.error();
        } else if (c.error == "not allowed") {
            ASSERT_FALSE(parsed) << c.url;
            EXPECT_EQ(parsed.error(), "Quenrik file URL is not allowed: " + c.url);
        } else {
            ASSERT_FALSE(parsed) << c.url;
            EXPECT_EQ(parsed.error(), "Quenrik file URL is outside the pack folder: " + c.url);
        }
    }
    auto bad = validate_quenrik_download_url("mods/a.jar");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Invalid Quenrik file URL: ")) << bad.error();
    // The request goes to what the parser made of the text.
    auto folded = validate_quenrik_download_url("HTTPS://" + host_upper +
                                                "/launcher/quenrik/stable/files/x/../b c.jar");
    ASSERT_TRUE(folded);
    EXPECT_EQ(folded->href(), kFiles + "b%20c.jar");
}

class Download : public ::testing::Test {
  protected:
    void SetUp() override {
        auto c = http::Client::create(20s);
        ASSERT_TRUE(c);
        client.emplace(std::move(c).value());
    }

    // Every pack file request answers with `body`.
    void serve(std::string_view body) {
        testing::pack_standin().control(R"({"route":"files","status":200,"body_b64":")" +
                                        crypto::base64_encode(body) + "\"}");
    }
    static std::size_t file_requests() { return testing::standin_requests(); }
    static QuenrikManifestFile entry(std::string path, std::string sha256,
                                     std::optional<std::uint64_t> size) {
        // Every request gets the body served, whatever the path.
        return {std::move(path), kFiles + "served", std::move(sha256), size};
    }
    Result<std::uint64_t> download(const QuenrikManifestFile& file) {
        return download_manifest_file(*client, install, file);
    }

    testing::ThroughStandin through;
    testing::ScratchDir root;
    fs::path install = root / "install";
    std::optional<http::Client> client;
};

TEST_F(Download, VerifiedBodyReplacesTheTargetAndAStaleTemporaryFile) {
    const std::string body = "new archive";
    serve(body);
    write_file(install / "mods/a.jar", "old archive");
    write_file(install / "mods/a.jar.download", "left over from a failed run, and longer");
    auto n = download(entry("mods/a.jar", upper(crypto::sha256_hex(body)), body.size()));
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, body.size());
    EXPECT_EQ(read_file(install / "mods/a.jar"), body);
    EXPECT_EQ(tree(install), (std::vector<std::string>{"mods/", "mods/a.jar"}));

    // A missing target is simply created, its folders with it; no size means any length.
    n = download(entry("config/deep/b.txt", crypto::sha256_hex(body), std::nullopt));
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(read_file(install / "config/deep/b.txt"), body);

    serve("");
    n = download(entry("empty.dat", crypto::sha256_hex(""), 0));
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(read_file(install / "empty.dat"), "");
}

TEST_F(Download, SampleFilesWithBlanksAndPlusSignsInTheirNames) {
    const QuenrikManifest sample = testing::sample_manifest();
    int fetched = 0;
    for (const QuenrikManifestFile& f : testing::smallest_mods(sample, 12)) {
        if (f.url->find('%') == std::string::npos && fetched > 0)
            continue;
        auto n = download(f);
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(*n, *f.size_bytes);
        auto bytes = read_file(install / f.path);
        ASSERT_TRUE(bytes) << f.path;
        EXPECT_EQ(crypto::sha256_hex(*bytes), f.sha256) << f.path;
        ++fetched;
    }
    EXPECT_GE(fetched, 2);
}

TEST_F(Download, AFailedVerificationWritesNothing) {
    const std::string body = "twelve bytes";
    serve(body);
    write_file(install / "mods/a.jar", "old");
    struct Case {
        QuenrikManifestFile file;
        std::string error;
    };
    const std::string digest = crypto::sha256_hex(body);
    const std::string other = crypto::sha256_hex("something else");
    const std::vector<Case> cases = {
        {entry("mods/a.jar", digest, 13),
         "Downloaded size mismatch for mods/a.jar. Expected 13 bytes, received 12 bytes."},
        // What comes past the declared size is not kept, but still counted.
        {entry("mods/a.jar", digest, 5),
         "Downloaded size mismatch for mods/a.jar. Expected 5 bytes, received 12 bytes."},
        {entry("mods/a.jar", digest, 0),
         "Downloaded size mismatch for mods/a.jar. Expected 0 bytes, received 12 bytes."},
        {entry("mods/a.jar", other, 12), "Downloaded hash mismatch for mods/a.jar. Expected " +
                                             other + ", received " + digest + "."},
        {entry("mods/new/b.jar", other, std::nullopt),
         "Downloaded hash mismatch for mods/new/b.jar. Expected " + other + ", received " + digest +
             "."},
    };
    for (const Case& c : cases) {
        auto n = download(c.file);
        ASSERT_FALSE(n) << c.file.path;
        EXPECT_EQ(n.error(), c.error);
    }
    EXPECT_EQ(read_file(install / "mods/a.jar"), "old");
    // The target's folder was made before the request; no file was.
    EXPECT_EQ(tree(install), (std::vector<std::string>{"mods/", "mods/a.jar", "mods/new/"}));
}

TEST_F(Download, RefusalsBeforeTheRequestChangeNothing) {
    serve("x");
    const std::string digest = crypto::sha256_hex("x");
    QuenrikManifestFile no_url{"mods/a.jar", std::nullopt, digest, 1};
    QuenrikManifestFile foreign{"mods/a.jar",
                                "https://elsewhere.example/launcher/quenrik/stable/"
                                "files/mods/a.jar",
                                digest, 1};
    struct Case {
        QuenrikManifestFile file;
        std::string error;
    };
    const std::vector<Case> cases = {
        {entry("mods/a.jar", digest.substr(1), 1),
         "Cannot download mods/a.jar because its manifest hash is invalid."},
        {no_url, "Manifest file is missing a download URL: mods/a.jar"},
        {foreign, "Quenrik file URL is not allowed: " + *foreign.url},
        {entry("../a.jar", digest, 1), "Manifest path is not allowed: ../a.jar"},
        {entry("/etc/a.jar", digest, 1), "Manifest path must be relative: /etc/a.jar"},
        // With no name the install folder itself would be the target.
        {entry("./", digest, 1), "Manifest path has no file name: ./"},
        {entry("", digest, 1), "Manifest path has no file name: "},
    };
    for (const Case& c : cases) {
        auto n = download(c.file);
        ASSERT_FALSE(n) << c.file.path;
        EXPECT_EQ(n.error(), c.error);
    }
    EXPECT_EQ(file_requests(), 0u);
    EXPECT_TRUE(tree(root.path()).empty());

    // A file where the target's folder belongs.
    write_file(install / "mods", "not a folder");
    auto n = download(entry("mods/a.jar", digest, 1));
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().starts_with("Unable to create folder for mods/a.jar: ")) << n.error();
    EXPECT_EQ(file_requests(), 0u);
}

TEST_F(Download, HttpFailuresNameThePathAndTheCause) {
    const std::string digest = crypto::sha256_hex("x");
    testing::pack_standin().control(R"({"route":"files","status":404})");
    auto n = download(entry("mods/a.jar", digest, 1));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "Download failed for mods/a.jar with HTTP 404 Not Found");

    testing::pack_standin().control(R"({"route":"files","status":599})");
    n = download(entry("mods/a.jar", digest, 1));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "Download failed for mods/a.jar with HTTP 599 <unknown status code>");

    testing::pack_standin().control(R"({"route":"files","reset":"before_head"})");
    n = download(entry("mods/a.jar", digest, 1));
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().starts_with("Unable to download mods/a.jar: ")) << n.error();

    testing::pack_standin().control(
        R"({"route":"files","status":200,"reset":"in_body","body":"long enough to be cut"})");
    n = download(entry("mods/a.jar", digest, 1));
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().starts_with("Unable to read download for mods/a.jar: ")) << n.error();
    EXPECT_EQ(tree(install), (std::vector<std::string>{"mods/"}));
}

std::string large_body() {
    std::string body(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 2654435761u) >> 13);
    return body;
}

// Bodies of many received pieces, large enough to be written and hashed by a thread of their own:
// verified as a whole, and one that ends early (cut), falls short of or goes on past its declared
// size leaves no file. A declared size below the thread's threshold hashes on the receiving
// thread.
TEST_F(Download, LargeBodiesAreVerifiedWholeAndWriteNothingWhenTheyFail) {
    const std::string body = large_body();
    const std::string digest = crypto::sha256_hex(body);
    serve(body);

    auto n = download(entry("mods/big.jar", digest, body.size()));
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, body.size());
    EXPECT_EQ(read_file(install / "mods/big.jar"), body);

    const std::string other = crypto::sha256_hex("other");
    const std::string size = std::to_string(body.size());
    struct Case {
        QuenrikManifestFile file;
        std::string error;
    };
    const std::vector<Case> cases = {
        {entry("mods/a.jar", digest, 1 << 20),
         "Downloaded size mismatch for mods/a.jar. Expected 1048576 bytes, received " + size +
             " bytes."},
        {entry("mods/a.jar", digest, 5 << 19),
         "Downloaded size mismatch for mods/a.jar. Expected 2621440 bytes, received " + size +
             " bytes."},
        {entry("mods/a.jar", digest, body.size() + 1000),
         "Downloaded size mismatch for mods/a.jar. Expected " + std::to_string(body.size() + 1000) +
             " bytes, received " + size + " bytes."},
        {entry("mods/a.jar", other, std::nullopt),
         "Downloaded hash mismatch for mods/a.jar. Expected " + other + ", received " + digest +
             "."},
        {entry("mods/a.jar", other, body.size()),
         "Downloaded hash mismatch for mods/a.jar. Expected " + other + ", received " + digest +
             "."},
    };
    for (const Case& c : cases) {
        n = download(c.file);
        ASSERT_FALSE(n) << c.error;
        EXPECT_EQ(n.error(), c.error);
    }

    testing::pack_standin().control(
        R"({"route":"files","status":200,"reset":"in_body","body_b64":")" +
        crypto::base64_encode(body) + "\"}");
    n = download(entry("mods/a.jar", digest, body.size()));
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().starts_with("Unable to read download for mods/a.jar: ")) << n.error();
    EXPECT_EQ(tree(install), (std::vector<std::string>{"mods/", "mods/big.jar"}));
}

// Writes of this process past `bytes` fail with EFBIG (instead of a signal) while it lives.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &previous_);
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::sigaction(SIGXFSZ, &previous_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    struct rlimit saved_ = {};
    struct sigaction previous_ = {};
};

// A file system that takes only part of the body: verification still sees every byte received
// (a wrong digest is told as the body's), and only then is the write error reported, with no
// file left. Small and large bodies alike, the large one written and hashed by a thread of its own.
TEST_F(Download, AWriteFailureComesAfterVerificationOfTheWholeBody) {
    const std::string large = large_body();
    const std::string small(300 * 1024, 'x');
    const std::string other = crypto::sha256_hex("other");
    for (const std::string* body : {&large, &small}) {
        serve(*body);  // before the limit: the stand-in must not inherit it
        const std::string digest = crypto::sha256_hex(*body);
        Result<std::uint64_t> wrong = err(""), right = err("");
        {
            const FileSizeLimit limit(200 * 1024);
            wrong = download(entry("mods/a.jar", other, body->size()));
            right = download(entry("mods/a.jar", digest, body->size()));
        }
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error(), "Downloaded hash mismatch for mods/a.jar. Expected " + other +
                                     ", received " + digest + ".");
        ASSERT_FALSE(right);
        EXPECT_EQ(right.error(),
                  "Unable to write download for mods/a.jar: " + text::os_error(EFBIG));
    }
    EXPECT_EQ(tree(install), (std::vector<std::string>{"mods/"}));
}

TEST_F(Download, AFolderAtTheTargetStopsBeforeTheRenameAndKeepsTheTemporaryFile) {
    const std::string body = "verified";
    serve(body);
    fs::create_directories(install / "mods/a.jar/inside");
    auto n = download(entry("mods/a.jar", crypto::sha256_hex(body), body.size()));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "Unable to replace existing file mods/a.jar: " + text::os_error(EISDIR));
    EXPECT_EQ(read_file(install / "mods/a.jar.download"), body);
    EXPECT_TRUE(fs::is_directory(install / "mods/a.jar/inside"));

    // A dangling link at the target is not deleted first; the rename replaces it.
    fs::create_symlink("nowhere", install / "mods/b.jar");
    n = download(entry("mods/b.jar", crypto::sha256_hex(body), body.size()));
    ASSERT_TRUE(n) << n.error();
    EXPECT_FALSE(fs::is_symlink(install / "mods/b.jar"));
    EXPECT_EQ(read_file(install / "mods/b.jar"), body);
}

}  // namespace
}  // namespace pvl::modpack
