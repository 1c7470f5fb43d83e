#include "modpack/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/build_settings.h"
#include "modpack/body_writer.h"
#include "modpack/pack_standin.h"
#include "modpack/scratch.h"
#include "support/crypto.h"
#include "support/json.h"
#include "support/text.h"

namespace pvl::modpack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::tree;
using testing::wait_status;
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
    Result<std::uint64_t> download(const QuenrikManifestFile& file,
                                   const DownloadLimits& limits = {}) {
        return download_manifest_file(*client, install, file, limits);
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
    write_file(download_temp_path(install / "mods/a.jar"),
               "left over from a failed run, and longer");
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
    n = download(entry("mods/a.jar", digest, 21));
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().starts_with("Unable to read download for mods/a.jar: ")) << n.error();
    EXPECT_EQ(tree(install), (std::vector<std::string>{"mods/"}));
}

// The number of bytes a size message says were received.
std::uint64_t received_in(const std::string& message) {
    const std::size_t at = message.rfind("received ");
    return at == std::string::npos ? 0 : std::stoull(message.substr(at + 9));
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
    // Receiving stops soon after the declared size has been passed.
    const std::vector<Case> cases = {
        {entry("mods/a.jar", digest, 1 << 20),
         "Downloaded size mismatch for mods/a.jar. Expected 1048576 bytes, received "},
        {entry("mods/a.jar", digest, 5 << 19),
         "Downloaded size mismatch for mods/a.jar. Expected 2621440 bytes, received "},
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
        if (c.error.ends_with("received ")) {
            EXPECT_TRUE(n.error().starts_with(c.error)) << n.error();
            EXPECT_GT(received_in(n.error()), *c.file.size_bytes) << n.error();
            EXPECT_LT(received_in(n.error()), body.size()) << n.error();
        } else {
            EXPECT_EQ(n.error(), c.error);
        }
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

// The rename replaces whatever is not a folder in one step, a link itself rather than what it
// points to; a folder stops the download with the temporary file kept, and is never emptied.
TEST_F(Download, WhatIsAtTheTargetIsReplacedUnlessItIsAFolder) {
    const std::string body = "verified";
    serve(body);
    write_file(root / "elsewhere.jar", "someone else's");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"file.jar", [](const fs::path& at) { write_file(at, "old archive"); }},
        {"link.jar", [&](const fs::path& at) { fs::create_symlink(root / "elsewhere.jar", at); }},
        {"dangling.jar", [](const fs::path& at) { fs::create_symlink("nowhere", at); }},
        {"pipe.jar", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    fs::create_directories(install / "mods");
    for (const Case& c : cases) {
        const fs::path at = install / "mods" / c.name;
        c.make(at);
        auto n =
            download(entry("mods/" + std::string(c.name), crypto::sha256_hex(body), body.size()));
        ASSERT_TRUE(n) << c.name << ": " << n.error();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at))) << c.name;
        EXPECT_EQ(read_file(at), body) << c.name;
    }
    EXPECT_EQ(read_file(root / "elsewhere.jar"), "someone else's");

    fs::create_directories(install / "mods/a.jar/inside");
    auto n = download(entry("mods/a.jar", crypto::sha256_hex(body), body.size()));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "Unable to replace existing file mods/a.jar: " + text::os_error(EISDIR));
    EXPECT_EQ(read_file(download_temp_path(install / "mods/a.jar")), body);
    EXPECT_TRUE(fs::is_directory(install / "mods/a.jar/inside"));
}

// The temporary name is short and of its own, so a file name up to the file system's limit
// downloads like any other.
TEST_F(Download, FileNamesUpToTheNameLimit) {
    const std::string body = "long named";
    serve(body);
    for (std::size_t length : {247, 255}) {
        const std::string name = std::string(length - 4, 'n') + ".jar";
        auto n = download(entry("mods/" + name, crypto::sha256_hex(body), body.size()));
        ASSERT_TRUE(n) << length << ": " << n.error();
        EXPECT_EQ(read_file(install / "mods" / name), body) << length;
        EXPECT_TRUE(download_temp_path(install / "mods" / name).filename().native().size() < 64);
        fs::remove(install / "mods" / name);
    }
    EXPECT_EQ(tree(install), (std::vector<std::string>{"mods/"}));
}

// Bounds of a few seconds, for the tests of slow and stalled lines.
const DownloadLimits kQuick{.connect = 5s, .stall = 1s};

// Only a line that stops moving fails a download: a slow body that keeps coming installs under
// a client whose own total bound it outlasts (the repair's client has one, for its other
// requests), and a stall before the head or in the body still fails.
TEST_F(Download, ASlowBodyThatKeepsMovingInstallsAndAStallFails) {
    const std::string body(1500, 's');
    const std::string digest = crypto::sha256_hex(body);
    // Fifteen pieces 0.2 s apart: almost three seconds.
    testing::pack_standin().control(
        R"({"route":"files","status":200,"throttle":{"bytes":100,"every":0.2},"body":")" + body +
        "\"}");
    auto bounded = http::Client::create(1s);
    ASSERT_TRUE(bounded);
    auto n = download_manifest_file(*bounded, install, entry("mods/slow.jar", digest, body.size()),
                                    kQuick);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(read_file(install / "mods/slow.jar"), body);

    struct Case {
        std::string control;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"route":"files","status":200,"stall_in_body":60,"body":")" + body + "\"}",
         "Unable to read download for mods/a.jar: "},
        {R"({"route":"files","stall_before_head":60})", "Unable to download mods/a.jar: "},
    };
    for (const Case& c : cases) {
        testing::pack_standin().control(c.control);
        n = download(entry("mods/a.jar", digest, body.size()), kQuick);
        ASSERT_FALSE(n) << c.control;
        EXPECT_TRUE(n.error().starts_with(c.error)) << n.error();
    }
    EXPECT_EQ(tree(install), (std::vector<std::string>{"mods/", "mods/slow.jar"}));
}

// A body of 2 MiB or more landing in an unnamed file is written and hashed by a thread of its own;
// a smaller one on the receiving thread. Each body stalls halfway for longer than the stall limit,
// so the download is in the middle of its body while the process's threads are looked at.
TEST_F(Download, OnlyALargeBodyTakesAWriterThread) {
    const auto writer_running = [] {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
            if (read_file(task.path() / "comm") == std::string(BodyWriter::kThreadName) + "\n")
                return true;
        }
        return false;
    };
    const DownloadLimits stalls{.connect = 5s, .stall = 5s};
    for (const std::size_t kib : {6144u, 1024u}) {
        testing::pack_standin().control(
            R"({"route":"files","status":200,"stall_in_body":60,"repeat":)" +
            std::to_string(kib) + R"(,"body":")" + std::string(1024, 'b') + "\"}");
        std::atomic<bool> ended{false};
        std::thread download_thread([&] {
            (void)download(entry("mods/a.jar", std::string(64, '0'), kib * 1024), stalls);
            ended = true;
        });
        bool seen = false;
        while (!ended && !(seen = writer_running()))
            std::this_thread::sleep_for(1ms);  // yields the core the download needs
        download_thread.join();
        EXPECT_EQ(seen, kib >= 2048) << kib << " KiB";
    }
}

// A body longer than the entry allows is not read to its end: receiving stops past the declared
// size, past the announced length, or, with neither, past the cap. The bodies served are 2 GiB,
// more than the test would wait for.
TEST_F(Download, ReceivingStopsOnceTheBodyIsLongerThanAllowed) {
    const std::string block(64 << 10, 'b');
    const std::string endless =
        R"({"route":"files","status":200,"repeat":32768,"body":")" + block + "\"";
    const DownloadLimits capped{.unsized_cap = 1 << 20};
    const std::string sized_error =
        "Downloaded size mismatch for mods/a.jar. Expected 5000 bytes, received ";
    struct Case {
        std::string options;
        std::optional<std::uint64_t> size;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", 5000, sized_error},
        {R"(,"chunked":true)", 5000, sized_error},
        {R"(,"chunked":true)", std::nullopt,
         "Unable to read download for mods/a.jar: the body is longer than 1048576 bytes, the most "
         "taken for a file of no declared size"},
        {R"(,"headers":{"Content-Length":"4096"})", std::nullopt,
         "Downloaded hash mismatch for mods/a.jar. Expected " + crypto::sha256_hex("x") +
             ", received " + crypto::sha256_hex(block.substr(0, 4096)) + "."},
    };
    for (const Case& c : cases) {
        testing::pack_standin().control(endless + c.options + "}");
        auto n = download(entry("mods/a.jar", crypto::sha256_hex("x"), c.size), capped);
        ASSERT_FALSE(n) << c.options;
        EXPECT_TRUE(n.error().starts_with(c.error)) << n.error();
        if (c.error == sized_error) {
            EXPECT_GT(received_in(n.error()), 5000u);
            EXPECT_LT(received_in(n.error()), 5000u + (1u << 20)) << n.error();
        }
    }
    EXPECT_EQ(tree(install), (std::vector<std::string>{"mods/"}));
}

// ---------------------------------------------------------------------------------------------
// Repairs killed at random moments

struct CampaignFile {
    std::string path;
    std::size_t size;
};

// A large file (written by a thread of its own), small ones, a name near the file system's
// limit, in the clean-up folder and outside it.
const std::vector<CampaignFile>& campaign_files() {
    static const std::vector<CampaignFile> files = {
        {"mods/large.jar", 3u << 20},   {"mods/small.jar", 40u << 10},
        {"config/settings.toml", 3000}, {"config/" + std::string(243, 'n') + ".cfg", 700},

        {"options.txt", 2000},
    };
    return files;
}

std::string campaign_content(int round, const CampaignFile& file) {
    std::string out(file.size, '\0');
    std::uint64_t x = std::hash<std::string>{}(file.path) +
                      static_cast<std::uint64_t>(round + 1) * 0x9E3779B97F4A7C15ull;
    for (char& c : out) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        c = static_cast<char>(x >> 56);
    }
    return out;
}

// Each round's files come from a folder of their own on the stand-in.
QuenrikManifest campaign_manifest(int round) {
    QuenrikManifest m = testing::sample_manifest();
    m.remove_extra_files_under = std::vector<std::string>{"mods"};
    m.files.clear();
    for (const CampaignFile& f : campaign_files()) {
        m.files.push_back({f.path, kFiles + "r" + std::to_string(round) + "/" + f.path,
                           crypto::sha256_hex(campaign_content(round, f)), f.size});
    }
    return m;
}

// Temporary files of downloads (of any naming) in one folder.
std::size_t temporary_files(const fs::path& dir) {
    std::size_t n = 0;
    if (!fs::is_directory(dir))
        return 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".download") || name.ends_with(".part"))
            ++n;
    }
    return n;
}

// Whether a system call changes names in the file system: those that can leave a pack file
// half replaced when the process dies before the next one.
bool renames_or_removes(long nr) {
    switch (nr) {
#ifdef SYS_unlink
        case SYS_unlink:
#endif
#ifdef SYS_rename
        case SYS_rename:
#endif
#ifdef SYS_link
        case SYS_link:
#endif
#ifdef SYS_renameat
        case SYS_renameat:
#endif
        case SYS_unlinkat:
        case SYS_renameat2:
        case SYS_linkat:
            return true;
        default:
            return false;
    }
}

// Two rounds of pack files on a stand-in of their own, and an install folder for the driver.
class PackFilesKill : public ::testing::Test {
  protected:
    // On a memory file system when there is one: a kill loses nothing that a flush to disk
    // would keep.
    static fs::path scratch() { return fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp"; }

    PackFilesKill() {
        for (int round : {0, 1}) {
            const fs::path folder = served / (round == 0 ? "r0" : "r1");
            for (const CampaignFile& f : campaign_files()) {
                contents[round][f.path] = campaign_content(round, f);
                write_file(folder / f.path, contents[round][f.path]);
            }
            write_file(data / ("manifest-" + std::to_string(round) + ".json"),
                       json::write_compact(campaign_manifest(round)));
        }
        for (const CampaignFile& f : campaign_files())
            ++folders[(install / f.path).parent_path()];
    }

    // The driver's arguments for `count` repairs, the first to round `first`.
    std::vector<std::string> args(int first, unsigned long count) const {
        return {data.path().string(),
                (data / ("manifest-" + std::to_string(first) + ".json")).string(),
                (data / ("manifest-" + std::to_string(1 - first) + ".json")).string(),
                std::to_string(count)};
    }
    std::vector<std::string> env() const {
        return {"HOME=" + home.path().string(), "HTTPS_PROXY=" + standin.proxy_url(),
                "SSL_CERT_FILE=" + standin.ca_file()};
    }
    testing::DriverCommand command(int first, unsigned long count,
                                   const std::vector<std::string>& more_env = {}) const {
        std::vector<std::string> vars = env();
        vars.insert(vars.end(), more_env.begin(), more_env.end());
        return {"pvl_pack_files_driver", args(first, count), std::move(vars)};
    }
    pid_t repairs(int first, unsigned long count) const { return command(first, count).spawn(); }
    // Runs `count` repairs to their end.
    void complete(int first, unsigned long count) const {
        const pid_t pid = repairs(first, count);
        ASSERT_GT(pid, 0) << "no driver";
        const int status = wait_status(pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "repairs failed";
    }

    // Every pack file is one round's, whole; the rounds found. At most one temporary file per
    // pack file in each folder.
    std::set<int> check(const std::string& when) {
        std::set<int> rounds;
        for (const CampaignFile& f : campaign_files()) {
            const auto bytes = read_file(install / f.path);
            EXPECT_TRUE(bytes) << f.path << " absent " << when;
            if (!bytes)
                continue;
            const int round = *bytes == contents[0][f.path]   ? 0
                              : *bytes == contents[1][f.path] ? 1
                                                              : -1;
            EXPECT_NE(round, -1) << f.path << " torn " << when;
            rounds.insert(round);
        }
        for (const auto& [folder, files] : folders)
            EXPECT_LE(temporary_files(folder), files) << folder << " " << when;
        return rounds;
    }

    // Two whole repairs download every file at least once, and with it whatever temporary file
    // an interrupted download of it left.
    void expect_no_temporary_files_after_whole_repairs() {
        complete(0, 2);
        for (const auto& [folder, files] : folders)
            EXPECT_EQ(temporary_files(folder), 0u) << folder;
        for (const CampaignFile& f : campaign_files())
            EXPECT_EQ(read_file(install / f.path), contents[1][f.path]) << f.path;
    }

    const testing::ScratchDir served{scratch()}, data{scratch()}, home{scratch()};
    const fs::path install = data / "instances/quenrik/stable";
    std::map<std::string, std::string> contents[2];
    // The pack files in each folder.
    std::map<fs::path, std::size_t> folders;
    pvl::testing::Standin standin{{"--web-host", kHost, "--pack-files", served.path().string()}};
};

// A repair from round 0 to round 1, killed as it enters each of its calls that link, rename or
// remove, one run per call: every state an interruption can leave between two of them.
TEST_F(PackFilesKill, AtEveryRenameOrRemovalEachFileIsOldOrNew) {
    complete(0, 1);
    // LeakSanitizer cannot run in a traced process (where the tests are built with it).
    const testing::DriverCommand driver = command(1, 1, {"ASAN_OPTIONS=detect_leaks=0"});

    // Kills the driver's main thread (the repair's) as it enters its `k`-th such call; false when
    // the repair ended before that.
    bool untraceable = false;
    auto killed_at = [&](int k) {
        int status = 0;
        const testing::Traced traced = testing::kill_at_call(
            [&] { ::execve(driver.path(), driver.argv(), driver.envp()); }, renames_or_removes, k,
            status);
        untraceable = traced == testing::Traced::untraceable;
        if (traced == testing::Traced::ended) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "repair failed";
        }
        return traced == testing::Traced::killed;
    };

    int points = 0;
    for (int k = 1; k < 1000 && killed_at(k); ++k) {
        ++points;
        check("after a kill at call " + std::to_string(k));
        ASSERT_FALSE(HasFailure());
        complete(0, 1);
        ASSERT_EQ(check("after the repair that followed kill " + std::to_string(k)),
                  std::set<int>{0});
    }
    if (untraceable)
        GTEST_SKIP() << "this system does not let a test trace its child";
    // Each file's temporary name, link and rename at least.
    EXPECT_GE(points, 3 * static_cast<int>(campaign_files().size()));
    expect_no_temporary_files_after_whole_repairs();
}

// Kills at random moments of repairs that alternate between the rounds, so that they also land
// in start-up, the checks, the transfers and the hashing.
TEST_F(PackFilesKill, AtRandomMomentsEachFileIsOldOrNew) {
    using namespace std::chrono;
    // How long a start and three repairs take on this machine (the quickest of three runs), so
    // that the kills spread over start-up and whole repairs.
    auto timed = [&](unsigned long count) {
        long quickest = std::numeric_limits<long>::max();
        for (int run = 0; run < 3; ++run) {
            const auto began = steady_clock::now();
            complete(0, count);
            quickest = std::min<long>(
                quickest, duration_cast<microseconds>(steady_clock::now() - began).count());
        }
        return quickest;
    };
    const long one = timed(1);
    const long three = std::max(timed(3), one + 2000);
    ASSERT_FALSE(HasFailure());

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> delay(0, three);
    int mixed = 0;  // kills that found files of both rounds: inside the downloads
    constexpr int kTrials = 50;
    for (int trial = 0; trial < kTrials; ++trial) {
        const pid_t pid = repairs(0, 0);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(microseconds(delay(random)));
        ::kill(pid, SIGKILL);
        const int status = wait_status(pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the driver ended by itself in trial " << trial;
        if (check("after trial " + std::to_string(trial)).size() > 1)
            ++mixed;
        ASSERT_FALSE(HasFailure());
    }
    // How many landed inside the downloads depends on the machine's speed (few under a
    // sanitizer): told, not asserted. The traced test above reaches every replace for certain.
    std::printf("pack kill campaign: %d of %d kills found files of both rounds\n", mixed, kTrials);
    expect_no_temporary_files_after_whole_repairs();
}

// Several files in flight at once: whatever order their answers come in, the steps are told in
// manifest order, and the first failure in that order ends the run as the one-at-a-time run
// would have ended: the files before it in place, nothing after it, no temporary file, and only
// the folders that the files up to the failing one needed. The failing file's answer comes a
// second late or stalls, so that the files after it have usually been received by then.
TEST_F(Download, InFlightFilesArePlacedInManifestOrderAndNothingAfterAFailure) {
    const std::vector<std::string> paths = {"mods/a.jar", "mods/b.jar", "config/deep/c.toml",
                                            "d.txt", "shaders/e.zip"};
    std::vector<QuenrikManifestFile> files;
    for (const std::string& p : paths) {
        const std::string body = "the bytes of " + p;
        files.push_back({p, kFiles + p, crypto::sha256_hex(body), body.size()});
    }
    const auto serve_each = [&] {
        testing::pack_standin().reset();
        for (std::size_t i = 0; i < paths.size(); ++i) {
            testing::pack_standin().control(
                R"({"route":"files","path":"/launcher/quenrik/stable/files/)" + paths[i] +
                R"(","status":200,"body":"the bytes of )" + paths[i] + "\"}");
        }
    };
    const auto answer_for = [&](std::size_t i, const std::string& options) {
        testing::pack_standin().control(
            R"({"route":"files","path":"/launcher/quenrik/stable/files/)" + paths[i] + R"(",)" +
            options + "}");
    };
    const std::string late = R"("stall_before_head":1,)";
    const std::string served = R"("status":200,"body":"the bytes of )";
    struct Case {
        std::string name;
        std::optional<std::size_t> failing;
        std::string options;  // the failing file's answer
        std::string error;    // how its message begins
        bool wrong_size = false;
    };
    const std::vector<Case> cases = {
        {"none fails", std::nullopt, "", ""},
        {"first", 0, late + R"("status":404)",
         "Download failed for mods/a.jar with HTTP 404 Not Found"},
        {"middle", 2, late + R"("status":200,"body":"THE BYTES OF config/deep/c.toml")",
         "Downloaded hash mismatch for config/deep/c.toml. "},
        {"last", 4, late + R"("reset":"before_head")", "Unable to download shaders/e.zip: "},
        {"stall", 1, served + "mods/b.jar\",\"stall_in_body\":60",
         "Unable to read download for mods/b.jar: "},
        {"size mismatch", 3, late + served + "d.txt\"", "Downloaded size mismatch for d.txt. ",
         true},
    };
    const DownloadLimits limits{.connect = 5s, .stall = 2s};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        serve_each();
        std::vector<QuenrikManifestFile> list = files;
        if (c.failing) {
            answer_for(*c.failing, c.options);
            if (c.wrong_size)
                list[*c.failing].size_bytes = *list[*c.failing].size_bytes + 1;
        }
        std::vector<std::string> told;
        const DownloadSteps steps{
            .before = [&](std::size_t i) { told.push_back("before " + std::to_string(i)); },
            .after =
                [&](std::size_t i, std::uint64_t bytes) {
                    told.push_back("after " + std::to_string(i) + " " + std::to_string(bytes));
                },
        };
        auto done = download_manifest_files(*client, install, list, steps, limits);

        const std::size_t placed = c.failing.value_or(paths.size());
        std::vector<std::string> expected_told;
        std::set<std::string> expected_tree;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            expected_told.push_back("before " + std::to_string(i));
            // The folders of the files up to the failing one, itself included.
            for (fs::path dir = fs::path(paths[i]).parent_path(); !dir.empty();
                 dir = dir.parent_path())
                expected_tree.insert(dir.string() + "/");
            if (i == placed)
                break;
            expected_told.push_back("after " + std::to_string(i) + " " +
                                    std::to_string(*files[i].size_bytes));
            expected_tree.insert(paths[i]);
        }
        if (c.failing) {
            ASSERT_FALSE(done);
            EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
        } else {
            ASSERT_TRUE(done) << done.error();
        }
        EXPECT_EQ(told, expected_told);
        const std::vector<std::string> left = tree(install);
        EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), expected_tree);
        for (std::size_t i = 0; i < placed; ++i)
            EXPECT_EQ(read_file(install / paths[i]), "the bytes of " + paths[i]);
    }
}

}  // namespace
}  // namespace pvl::modpack
