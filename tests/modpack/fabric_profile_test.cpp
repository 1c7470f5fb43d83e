#include "modpack/fabric_profile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modpack/file_lock.h"
#include "modpack/files.h"
#include "modpack/kept_write.h"
#include "modpack/launcher_profile.h"
#include "modpack/launcher_files_driver.h"
#include "modpack/pack_standin.h"
#include "modpack/scratch.h"
#include "support/crypto.h"
#include "support/fixtures.h"
#include "support/json.h"
#include "support/sanitized.h"

namespace pvl::modpack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LauncherHome;
using testing::read_file;
using testing::tree;
using testing::write_file;

std::string fabric_fixture(const std::string& name) {
    return pvl::testing::read_fixture("fabric-meta", name);
}

std::string launcher_fixture(const std::string& name) {
    return pvl::testing::read_fixture("minecraft-launcher", name);
}

// What the stand-in answers for a version pair other than the fixture's own.
std::string served_profile(const std::string& minecraft, const std::string& loader) {
    std::string text = fabric_fixture("profile_fabric-loader-0.15.6-1.20.4.json");
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"0.15.6", loader}, {"1.20.4", minecraft}}) {
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
    }
    return text;
}

json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << v.error();
    return v ? std::move(v).value() : json::Value();
}

// A launcher_profiles.json of about 2 MB (by default): many profiles, as a player who keeps every
// version they ever tried has, so that each write of it takes a while.
std::string large_profiles_file(int count = 6000, const std::string& note = {}) {
    json::Object profiles;
    const std::string icon = "data:image/png;base64," + std::string(160, 'A');
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        profiles["profile-" + n] = json::Object{{"created", "2024-01-01T00:00:00.000Z"},
                                                {"icon", icon},
                                                {"lastVersionId", "1.20." + n},
                                                {"name", "Profile " + n},
                                                {"type", "custom"}};
    }
    return json::write_pretty(json::Object{
               {"profiles", std::move(profiles)},
               {"settings", json::Object{{"keepLauncherOpen", false}, {"note", note}}},
               {"version", 3}}) +
           "\n";
}

// Entries of writes in place under way in a folder for them (beside the launcher files' lock).
std::size_t kept_entries(const fs::path& keep) {
    std::size_t n = 0;
    if (fs::is_directory(keep)) {
        for (const auto& entry : fs::directory_iterator(keep))
            n += entry.path().extension() == ".entry";
    }
    return n;
}

class Fabric : public ::testing::Test {
  protected:
    void SetUp() override {
        auto c = http::Client::create(20s);
        ASSERT_TRUE(c);
        client.emplace(std::move(c).value());
        manifest = testing::sample_manifest();
    }

    void control(const std::string& json_text) { testing::pack_standin().control(json_text); }
    void answer(const std::string& route, const std::string& body) {
        control(R"({"route":")" + route + R"(","body_b64":")" + crypto::base64_encode(body) +
                "\"}");
    }
    // Requests to the loader list and to the version profile, in that order.
    std::pair<int, int> fabric_requests() {
        int lists = 0, profiles = 0;
        const json::Value log = testing::pack_standin().log();
        for (const json::Value& r : log.as_array()) {
            const json::Value* target = r.find("target");
            if (!target || !target->is_string() || !target->as_string().starts_with("/v2/"))
                continue;
            (target->as_string().ends_with("/profile/json") ? profiles : lists)++;
        }
        return {lists, profiles};
    }
    Result<void> install() {
        return install_fabric_launcher_profile(*client, manifest, install_dir);
    }
    fs::path profiles_file() const { return home.dot_minecraft() / "launcher_profiles.json"; }
    // Where writes in place keep what they overwrite; open to the unprivileged user that
    // without_privileges runs as.
    fs::path keep_dir() const {
        fs::create_directories(home.home() / "kept");
        ::chmod((home.home() / "kept").c_str(), 0777);
        return home.home() / "kept";
    }

    testing::ThroughStandin through;
    LauncherHome home;
    std::optional<http::Client> client;
    QuenrikManifest manifest;
    fs::path install_dir = "/data/example.veskor.launcher/instances/quenrik/stable";
};

TEST_F(Fabric, LoaderVersionFromTheManifestOrTheFirstStableListed) {
    auto resolve = [&](std::optional<std::string> v) {
        return resolve_fabric_loader_version(*client, "1.21.1", v);
    };
    auto given = resolve(" 0.16.14\t");
    ASSERT_TRUE(given) << given.error();
    EXPECT_EQ(*given, "0.16.14");
    EXPECT_EQ(fabric_requests(), std::make_pair(0, 0));

    // The real list starts with its only stable loader.
    for (const auto& blank : {std::optional<std::string>(), std::optional<std::string>(" \n ")}) {
        auto listed = resolve(blank);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(*listed, "0.19.3");
    }
    EXPECT_EQ(fabric_requests(), std::make_pair(2, 0));

    struct Case {
        std::string body;
        std::string answer;  // the version, or the error's beginning
    };
    const std::vector<Case> cases = {
        {R"([{"loader":{"version":"0.2","stable":false}},{"loader":{"version":"0.1","stable":true}}])",
         "0.1"},
        {R"([{"loader":{"version":" 0.2 ","stable":null},"x":1},{"loader":{"version":"0.1"}}])",
         " 0.2 "},
        {"[]", "Fabric did not return a loader for Minecraft 1.21.1."},
        {R"({"loader":{"version":"0.1"}})",
         "Unable to parse Fabric versions: invalid type: map, expected a sequence"},
        {R"([{"loader":{"stable":true}}])",
         "Unable to parse Fabric versions: missing field `version`"},
        {R"([{"loader":{"version":"0.1"}}] [])", "Unable to parse Fabric versions: "},
    };
    for (const Case& c : cases) {
        answer("fabric-loaders", c.body);
        auto r = resolve(std::nullopt);
        EXPECT_EQ(r ? *r : r.error().substr(0, c.answer.size()), c.answer) << c.body;
    }

    control(R"({"route":"fabric-loaders","status":503})");
    auto status = resolve(std::nullopt);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Fabric versions endpoint returned HTTP 503 Service Unavailable");
    control(R"({"route":"fabric-loaders","reset":"before_head"})");
    auto gone = resolve(std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().starts_with("Unable to load Fabric versions: ")) << gone.error();
}

TEST_F(Fabric, FirstRunWritesTheVersionProfileAsReceivedAndANewProfilesFile) {
    ASSERT_TRUE(install());
    const std::string id = "fabric-loader-0.19.3-1.21.1";
    const fs::path dir = home.dot_minecraft();
    EXPECT_EQ(read_file(dir / "versions" / id / (id + ".json")),
              served_profile("1.21.1", "0.19.3"));
    EXPECT_EQ(read_file(profiles_file()), R"({
  "profiles": {
    "play-veskor-quenrik": {
      "gameDir": "/data/example.veskor.launcher/instances/quenrik/stable",
      "javaArgs": "-Xmx6G -Xms2G",
      "lastVersionId": "fabric-loader-0.19.3-1.21.1",
      "name": "Quenrik of Veskor",
      "playVeskorGameArgs": [
        "--quickPlayMultiplayer",
        "play.veskor.example"
      ],
      "playVeskorJavaMajor": 21,
      "type": "custom"
    }
  },
  "selectedProfile": "play-veskor-quenrik",
  "settings": {},
  "version": 3
}
)");
    // Beside them only the launcher files' lock, in the program's own folder.
    const std::string own = ".local/share/example.veskor.launcher/";
    EXPECT_EQ(tree(home.home()),
              (std::vector<std::string>{
                  ".local/", ".local/share/", own, own + "unfinished-writes/",
                  own + "unfinished-writes/launcher-files.lock",
                  own + "unfinished-writes/launcher-files.lock.spare", ".minecraft/",
                  ".minecraft/launcher_profiles.json", ".minecraft/versions/",
                  ".minecraft/versions/" + id + "/",
                  ".minecraft/versions/" + id + "/" + id + ".json"}));

    // The same inputs write the same files.
    const auto before = read_file(profiles_file());
    ASSERT_TRUE(install());
    EXPECT_EQ(read_file(profiles_file()), before);
}

TEST_F(Fabric, TheFixtureProfileForItsOwnVersionsIsStoredByteForByte) {
    manifest.minecraft->version = "1.20.4";
    manifest.minecraft->loader_version = "0.15.6";
    ASSERT_TRUE(install());
    const std::string id = "fabric-loader-0.15.6-1.20.4";
    EXPECT_EQ(read_file(home.dot_minecraft() / "versions" / id / (id + ".json")),
              fabric_fixture("profile_fabric-loader-0.15.6-1.20.4.json"));
    // A loader version in the manifest saves the list, never the profile.
    EXPECT_EQ(fabric_requests(), std::make_pair(0, 1));
}

TEST_F(Fabric, RealLauncherFilesKeepEveryOtherMemberSortedByKey) {
    for (const char* name :
         {"launcher_profiles.v3.json", "launcher_profiles.legacy-authdb-2018.json",
          "launcher_profiles.old-format-offline.json"}) {
        const std::string original = launcher_fixture(name);
        write_file(profiles_file(), original);
        ASSERT_TRUE(install()) << name;
        const std::string text = *read_file(profiles_file());

        json::Value expected = parsed(original);
        json::Value entry = parsed(R"({"gameDir": ")" + install_dir.string() +
                                   R"(", "javaArgs": "-Xmx6G -Xms2G",
            "lastVersionId": "fabric-loader-0.19.3-1.21.1", "name": "Quenrik of Veskor",
            "playVeskorGameArgs": ["--quickPlayMultiplayer", "play.veskor.example"],
            "playVeskorJavaMajor": 21, "type": "custom"})");
        expected["profiles"]["play-veskor-quenrik"] = entry;
        expected["selectedProfile"] = "play-veskor-quenrik";
        EXPECT_EQ(parsed(text), expected) << name;
        // Sorted at every level, two-space pretty form, one line feed at the end.
        EXPECT_EQ(text, json::write_pretty(expected) + "\n") << name;
        EXPECT_EQ(parsed(text).find("settings") != nullptr,
                  parsed(original).find("settings") != nullptr);
        EXPECT_EQ(parsed(text).find("version") != nullptr,
                  parsed(original).find("version") != nullptr);
    }
}

TEST_F(Fabric, OddRootsAndProfilesMembersAreReplacedTheRestKept) {
    struct Case {
        std::string before;
        std::string after_without_entry;  // the file's members besides the pack's entry
    };
    const std::vector<Case> cases = {
        {"[1, 2]",
         R"({"profiles":{},"selectedProfile":"play-veskor-quenrik","settings":{},"version":3})"},
        {"null",
         R"({"profiles":{},"selectedProfile":"play-veskor-quenrik","settings":{},"version":3})"},
        {R"({"profiles": [1], "zeta": 1.0})",
         R"({"profiles":{},"selectedProfile":"play-veskor-quenrik","zeta":1.0})"},
        {R"({"profiles": {"play-veskor-quenrik": {"extra": true}, "mine": {"name": "M"}},
             "selectedProfile": "mine", "settings": {"b": 1, "a": [1e3, -0.5]}, "version": 2})",
         R"({"profiles":{"mine":{"name":"M"}},"selectedProfile":"play-veskor-quenrik",)"
         R"("settings":{"a":[1000.0,-0.5],"b":1},"version":2})"},
    };
    for (const Case& c : cases) {
        write_file(profiles_file(), c.before);
        ASSERT_TRUE(install()) << c.before;
        json::Value after = parsed(*read_file(profiles_file()));
        const json::Value entry = *after.find("profiles")->find("play-veskor-quenrik");
        EXPECT_EQ(entry.find("extra"), nullptr);
        EXPECT_EQ(entry.size(), 7u);
        after["profiles"].as_object().erase("play-veskor-quenrik");
        EXPECT_EQ(json::write_compact(after), c.after_without_entry) << c.before;
    }
}

TEST_F(Fabric, TheEntryFollowsTheManifest) {
    struct Case {
        std::optional<QuenrikManifestLaunch> launch;
        std::optional<std::uint64_t> java;
        std::string expected;  // javaArgs, playVeskorJavaMajor, playVeskorGameArgs
    };
    const std::vector<Case> cases = {
        {QuenrikManifestLaunch{std::vector<std::string>{}, std::nullopt}, 17, R"(["",17,[]])"},
        {std::nullopt, std::nullopt, R"(["-Xmx6G -Xms2G",null,[]])"},
        {QuenrikManifestLaunch{std::nullopt, std::vector<std::string>{"--demo"}}, 21,
         R"(["-Xmx6G -Xms2G",21,["--demo"]])"},
        {QuenrikManifestLaunch{std::vector<std::string>{"-Xmx8G", "", "-Da=b c"}, std::nullopt},
         std::nullopt, R"(["-Xmx8G  -Da=b c",null,[]])"},
    };
    install_dir = "/data/inst\xff/stable";
    for (const Case& c : cases) {
        manifest.launch = c.launch;
        manifest.minecraft->java_major = c.java;
        ASSERT_TRUE(install());
        json::Value after = parsed(*read_file(profiles_file()));
        const json::Value& entry = *after.find("profiles")->find("play-veskor-quenrik");
        const json::Value got =
            json::Array{*entry.find("javaArgs"), *entry.find("playVeskorJavaMajor"),
                        *entry.find("playVeskorGameArgs")};
        EXPECT_EQ(json::write_compact(got), c.expected);
        EXPECT_EQ(entry.find("gameDir")->as_string(), "/data/inst\xEF\xBF\xBD/stable");
    }
}

TEST_F(Fabric, AProfilesFileThatCannotBeReadStaysAsItWas) {
    const std::string id = "fabric-loader-0.19.3-1.21.1";
    struct Case {
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"{\"profiles\": {", "Unable to parse Minecraft launcher profiles: "},
        {"\xEF\xBB\xBF{}", "Unable to parse Minecraft launcher profiles: "},
        {"{\"name\": \"\xff\"}", "Unable to read Minecraft launcher profiles: "},
    };
    for (const Case& c : cases) {
        write_file(profiles_file(), c.bytes);
        auto r = install();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << r.error();
        EXPECT_EQ(read_file(profiles_file()), c.bytes);
        // The version profile was written all the same.
        EXPECT_TRUE(fs::exists(home.dot_minecraft() / "versions" / id / (id + ".json")));
    }
    EXPECT_EQ(tree(home.dot_minecraft()).size(), 4u);

    // A pipe in the file's place reads as no JSON at once, and stays.
    fs::remove(profiles_file());
    ASSERT_EQ(::mkfifo(profiles_file().c_str(), 0600), 0);
    auto piped = testing::answered_without_waiting([&] { return install(); }, profiles_file());
    ASSERT_TRUE(piped.has_value()) << "blocked on the pipe";
    ASSERT_FALSE(*piped);
    EXPECT_TRUE(piped->error().starts_with("Unable to parse Minecraft launcher profiles: "))
        << piped->error();
    EXPECT_EQ(fs::symlink_status(profiles_file()).type(), fs::file_type::fifo);

    // A file without end is read only so far, and fails like any unreadable one.
    fs::remove(profiles_file());
    fs::create_symlink("/dev/zero", profiles_file());
    auto endless = install();
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error(), "Unable to read Minecraft launcher profiles: File too large");
    EXPECT_EQ(fs::read_symlink(profiles_file()), "/dev/zero");
}

TEST_F(Fabric, BothFilesAreReplacedNotRewrittenInPlace) {
    const std::string id = "fabric-loader-0.19.3-1.21.1";
    const fs::path version_file = home.dot_minecraft() / "versions" / id / (id + ".json");
    const std::string original = launcher_fixture("launcher_profiles.v3.json");
    write_file(profiles_file(), original);
    write_file(version_file, "{\"id\": \"" + id + "\", \"older\": true}");
    // A reader that opened an old file keeps reading it whole: the new content went to another
    // file that took the old one's name.
    std::ifstream reader(profiles_file(), std::ios::binary);
    std::ifstream version_reader(version_file, std::ios::binary);
    ASSERT_TRUE(install());
    std::stringstream seen, version_seen;
    seen << reader.rdbuf();
    version_seen << version_reader.rdbuf();
    EXPECT_EQ(seen.str(), original);
    EXPECT_EQ(version_seen.str(), "{\"id\": \"" + id + "\", \"older\": true}");
    EXPECT_NE(read_file(profiles_file()), original);
    EXPECT_EQ(read_file(version_file), served_profile("1.21.1", "0.19.3"));
}

TEST_F(Fabric, TemporaryFilesLeftByInterruptedWritesAreTakenOverOrRemoved) {
    const std::string id = "fabric-loader-0.19.3-1.21.1";
    const fs::path dir = home.dot_minecraft();
    const fs::path version_dir = dir / "versions" / id;
    // An interrupted write of this release leaves the one fixed name; earlier ones left a new
    // random name each time.
    write_file(dir / ".launcher_profiles.json.tmp", "{\"profiles\": {\"half");
    write_file(version_dir / ("." + id + ".json.tmp"), "{\"id\": ");
    for (const char* old : {".launcher_profiles.json.0123456789ab.tmp",
                            ".launcher_profiles.json.fedcba987654.tmp"})
        write_file(dir / old, std::string(1000, 'x'));
    write_file(version_dir / ("." + id + ".json.a1b2c3d4e5f6.tmp"), "{");
    // Names that are not ours stay.
    const std::vector<std::string> others = {
        ".launcher_profiles.json.0123456789AB.tmp", ".launcher_profiles.json.backup.tmp",
        ".launcher_profiles.json.0123456789a.tmp", "launcher_profiles.json.0123456789ab.tmp",
        ".launcher_accounts.json.0123456789ab.tmp", "launcher_profiles.json.bak"};
    for (const std::string& other : others)
        write_file(dir / other, "not ours");

    ASSERT_TRUE(install());
    std::vector<std::string> expected = others;
    for (const std::string& entry :
         std::vector<std::string>{"launcher_profiles.json", "versions/", "versions/" + id + "/",
                                  "versions/" + id + "/" + id + ".json"})
        expected.push_back(entry);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(dir), expected);
    EXPECT_EQ(parsed(*read_file(profiles_file())).find("selectedProfile")->as_string(),
              "play-veskor-quenrik");
    EXPECT_EQ(read_file(version_dir / (id + ".json")), served_profile("1.21.1", "0.19.3"));
    for (const std::string& other : others)
        EXPECT_EQ(read_file(dir / other), "not ours") << other;
}

TEST_F(Fabric, PermissionsDecideAsForAWriteInPlace) {
    const std::string id = "fabric-loader-0.19.3-1.21.1";
    const std::string body = served_profile("1.21.1", "0.19.3");
    const fs::path dir = home.dot_minecraft();
    const fs::path version_dir = dir / "versions" / id;
    const fs::path version_file = version_dir / (id + ".json");
    const std::string before = R"({"profiles": {"mine": {"name": "M"}}})";
    // As a user the permission bits bind; root would pass them all.
    const fs::path keep = keep_dir();
    auto store = [&] {
        return testing::without_privileges([&] {
            auto stored = store_fabric_launcher_profile(manifest, install_dir, id, body, keep);
            return stored ? std::string("stored") : stored.error();
        });
    };
    auto mode = [](const fs::path& p) {
        struct stat info;
        return ::stat(p.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777u;
    };
    write_file(version_file, "{}");
    write_file(profiles_file(), before);

    // A file the user may not write, in folders anyone may write: not replaced.
    ::chmod(dir.c_str(), 0777);
    ::chmod((dir / "versions").c_str(), 0777);
    ::chmod(version_dir.c_str(), 0777);
    ::chmod(version_file.c_str(), 0666);
    ::chmod(profiles_file().c_str(), 0444);
    EXPECT_EQ(store(), "Unable to write Minecraft launcher profile: Permission denied");
    EXPECT_EQ(read_file(profiles_file()), before);
    EXPECT_EQ(mode(profiles_file()), 0444u);
    EXPECT_EQ(read_file(version_file), body);
    ::chmod(version_file.c_str(), 0444);
    EXPECT_EQ(store(), "Unable to write Fabric version profile: Permission denied");
    EXPECT_EQ(mode(version_file), 0444u);

    // Files anyone may write, in folders that refuse a new file: written in place.
    ::chmod(version_file.c_str(), 0666);
    ::chmod(profiles_file().c_str(), 0666);
    write_file(version_file, "{}");
    ::chmod(dir.c_str(), 0555);
    ::chmod(version_dir.c_str(), 0555);
    EXPECT_EQ(store(), "stored");
    EXPECT_EQ(read_file(version_file), body);
    auto after = parsed(*read_file(profiles_file()));
    EXPECT_NE(after.find("profiles")->find("mine"), nullptr);
    EXPECT_EQ(after.find("selectedProfile")->as_string(), "play-veskor-quenrik");
    EXPECT_EQ(tree(dir).size(), 4u) << "no temporary file";

    // A new file in a folder that refuses it fails as it would in place.
    ::chmod(dir.c_str(), 0755);
    fs::remove(profiles_file());
    ::chmod(dir.c_str(), 0555);
    EXPECT_EQ(store(), "Unable to write Minecraft launcher profile: Permission denied");
    ::chmod(dir.c_str(), 0755);
    ::chmod(version_dir.c_str(), 0755);
}

TEST_F(Fabric, ThroughALinkTheLinksTargetIsReplaced) {
    const fs::path shared = home.home() / "elsewhere/profiles.json";
    write_file(shared, launcher_fixture("launcher_profiles.v3.json"));
    ::chmod(shared.c_str(), 0640);
    fs::create_directories(home.dot_minecraft());
    fs::create_symlink("../elsewhere/profiles.json", profiles_file());
    ASSERT_TRUE(install());
    EXPECT_TRUE(fs::is_symlink(profiles_file()));
    EXPECT_NE(parsed(*read_file(shared)).find("selectedProfile"), nullptr);
    struct stat info;
    ASSERT_EQ(::stat(shared.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // No temporary file stays behind in either folder.
    EXPECT_EQ(tree(shared.parent_path()), std::vector<std::string>{"profiles.json"});
    EXPECT_EQ(tree(home.dot_minecraft()).size(), 4u);

    // A dangling link: the file is made where the link points.
    fs::remove(shared);
    ASSERT_TRUE(install());
    EXPECT_TRUE(fs::is_symlink(profiles_file()));
    EXPECT_EQ(parsed(*read_file(shared)).find("version")->get_u64(), 3u);
}

// A memory file system of `bytes` mounted at `at` while it lives, where mounting is permitted.
class SmallDisk {
  public:
    SmallDisk(const fs::path& at, std::size_t bytes) : at_(at) {
        fs::create_directories(at);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    // Writes `file` until the disk is full.
    void fill(const fs::path& file) const {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::string block(4096, 'f');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }

  private:
    fs::path at_;
    bool mounted_ = false;
};

TEST_F(Fabric, AFileWrittenInPlaceOnAFullDiskStaysWholeAndIsWrittenOnceThereIsRoom) {
    const std::string id = "fabric-loader-0.19.3-1.21.1";
    const std::string body = served_profile("1.21.1", "0.19.3");
    const fs::path dir = home.dot_minecraft();
    const fs::path keep = keep_dir();
    SmallDisk disk(dir, std::size_t{1} << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a file system is not permitted here";
    // The version profile lies elsewhere, so that only the profiles file meets the full disk.
    fs::create_directories(home.home() / "versions");
    ::chmod((home.home() / "versions").c_str(), 0777);
    fs::create_directory_symlink(home.home() / "versions", dir / "versions");

    // A file whose new content needs one page more than the old one: what is written over it
    // does not fit, so that cutting it first and writing after would leave it cut.
    std::string written;
    {
        LauncherHome scratch;
        write_file(scratch.dot_minecraft() / "launcher_profiles.json", large_profiles_file(400));
        ASSERT_TRUE(store_fabric_launcher_profile(manifest, install_dir, id, body,
                                                  scratch.home() / "kept"));
        written = *read_file(scratch.dot_minecraft() / "launcher_profiles.json");
    }
    const std::size_t growth = written.size() - large_profiles_file(400).size();
    ASSERT_GT(growth, 2u);
    const std::size_t size = large_profiles_file(400).size();
    const std::string before =
        large_profiles_file(400, std::string(4096 - size % 4096 - growth / 2, 'n'));
    ASSERT_GT((before.size() + growth + 4095) / 4096, (before.size() + 4095) / 4096);
    write_file(profiles_file(), before);
    ::chmod(profiles_file().c_str(), 0666);
    disk.fill(dir / "filler");
    ::chmod(dir.c_str(), 0555);  // no temporary file: written in place

    auto store = [&] {
        return testing::without_privileges([&] {
            auto stored = store_fabric_launcher_profile(manifest, install_dir, id, body, keep);
            return stored ? std::string("stored") : stored.error();
        });
    };
    EXPECT_EQ(store(), "Unable to write Minecraft launcher profile: No space left on device");
    EXPECT_EQ(read_file(profiles_file()), before);
    EXPECT_EQ(kept_entries(keep), 0u) << "nothing is kept once the file is whole";

    ::chmod(dir.c_str(), 0755);
    fs::remove(dir / "filler");
    ::chmod(dir.c_str(), 0555);
    EXPECT_EQ(store(), "stored");
    auto after = parsed(*read_file(profiles_file()));
    EXPECT_NE(after.find("profiles")->find("profile-399"), nullptr);
    EXPECT_EQ(after.find("selectedProfile")->as_string(), "play-veskor-quenrik");
    EXPECT_EQ(kept_entries(keep), 0u);
    ::chmod(dir.c_str(), 0755);
}

TEST_F(Fabric, AReplacedFileKeepsItsModeGroupAndAsRootItsOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files to other users needs root";
    const std::string id = "fabric-loader-0.19.3-1.21.1";
    const std::string body = served_profile("1.21.1", "0.19.3");
    const fs::path dir = home.dot_minecraft();
    struct stat info;
    auto status = [&] {
        EXPECT_EQ(::stat(profiles_file().c_str(), &info), 0);
        return std::make_tuple(info.st_uid, info.st_gid, info.st_mode & 07777);
    };
    // Written by root, into a folder shared by a group: owner, group and bits stay.
    write_file(profiles_file(), launcher_fixture("launcher_profiles.v3.json"));
    ASSERT_EQ(::chown(profiles_file().c_str(), 1234, 4321), 0);
    ::chmod(profiles_file().c_str(), 0664);
    ASSERT_TRUE(install());
    EXPECT_EQ(status(), std::make_tuple(uid_t{1234}, gid_t{4321}, 0664u));
    EXPECT_NE(parsed(*read_file(profiles_file())).find("selectedProfile"), nullptr);

    // A user who may not give the file its group back writes it in place, which keeps it.
    ASSERT_EQ(::chown(profiles_file().c_str(), 65534, 4321), 0);
    for (const fs::path& folder : {dir, dir / "versions", dir / "versions" / id})
        ::chmod(folder.c_str(), 0777);
    ::chmod((dir / "versions" / id / (id + ".json")).c_str(), 0666);
    ASSERT_EQ(::stat(profiles_file().c_str(), &info), 0);
    const ino_t inode = info.st_ino;
    write_file(profiles_file(), launcher_fixture("launcher_profiles.v3.json"));
    const fs::path keep = keep_dir();
    EXPECT_EQ(testing::without_privileges([&] {
                  auto stored = store_fabric_launcher_profile(manifest, install_dir, id, body, keep);
                  return stored ? std::string("stored") : stored.error();
              }),
              "stored");
    EXPECT_EQ(status(), std::make_tuple(uid_t{65534}, gid_t{4321}, 0664u));
    EXPECT_EQ(info.st_ino, inode);
    EXPECT_NE(parsed(*read_file(profiles_file())).find("selectedProfile"), nullptr);
    EXPECT_EQ(tree(dir).size(), 4u) << "no temporary file";
    ::chmod(dir.c_str(), 0755);
}

TEST_F(Fabric, RefusalsAndProfileFailuresWriteNothing) {
    struct Case {
        std::string control;
        std::string error;  // or its beginning
    };
    auto body = [](const std::string& text) {
        return R"({"route":"fabric-profile","body_b64":")" + crypto::base64_encode(text) + "\"}";
    };
    const std::vector<Case> cases = {
        {body(R"({"id": "../evil"})"), "Manifest path is not allowed: ../evil"},
        {body(R"({"id": "a/../../evil"})"), "Manifest path is not allowed: a/../../evil"},
        {body(R"({"id": "/tmp/evil"})"), "Manifest path must be relative: /tmp/evil"},
        {body(R"({"id": 5})"), "Fabric profile JSON did not include a version id."},
        {body(R"([{"id": "x"}])"), "Fabric profile JSON did not include a version id."},
        {body("<html>"), "Unable to parse Fabric profile JSON: "},
        {R"({"route":"fabric-profile","status":404})",
         "Fabric profile endpoint returned HTTP 404 Not Found"},
        {R"({"route":"fabric-profile","reset":"before_head"})",
         "Unable to download Fabric profile: "},
        {R"({"route":"fabric-profile","reset":"in_body"})", "Unable to read Fabric profile: "},
    };
    for (const Case& c : cases) {
        control(c.control);
        auto r = install();
        ASSERT_FALSE(r) << c.control;
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.control;
    }
    EXPECT_TRUE(tree(home.home()).empty());
}

TEST_F(Fabric, ManifestSettingsAreCheckedBeforeAnyRequest) {
    manifest.minecraft->loader = "Fabric";
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unsupported Quenrik loader: Fabric. Expected fabric.");
    manifest.minecraft.reset();
    r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Quenrik manifest is missing Minecraft loader settings.");
    EXPECT_EQ(fabric_requests(), std::make_pair(0, 0));
}

TEST_F(Fabric, TheLauncherFolderIsLookedForOnlyAfterBothRequests) {
    home.env().unset("HOME");
    control(R"({"route":"fabric-loaders","status":500})");
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Fabric versions endpoint returned HTTP 500 Internal Server Error");
    control(R"({"route":"fabric-loaders","clear":true})");
    r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unable to locate the Minecraft Launcher folder.");
    EXPECT_EQ(fabric_requests(), std::make_pair(2, 1));
}

// The entry that a write in place of `file` (as it is now) from `previous` to `next` keeps
// while it is under way: a header line, then both contents.
std::string entry_of_a_write(const fs::path& file, const std::string& previous,
                             const std::string& next) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    const json::Value header = json::Object{
        {"target", crypto::base64_encode(file.native())},
        {"device", static_cast<std::uint64_t>(info.st_dev)},
        {"inode", static_cast<std::uint64_t>(info.st_ino)},
        {"previousSize", previous.size()},
        {"nextSize", next.size()},
        {"sha256", crypto::sha256_hex(previous + next)},
    };
    return json::write_compact(header) + "\n" + previous + next;
}

TEST_F(Fabric, AnInterruptedWriteIsUndoneOnlyWhileTheFileHoldsWhatItCouldLeave) {
    const fs::path file = profiles_file();
    const fs::path keep = keep_dir();
    const std::string previous = large_profiles_file(3);
    const std::string next = large_profiles_file(4);
    ASSERT_LT(previous.size(), next.size());
    // Killed halfway through writing the new bytes where they differ from the old ones.
    const std::size_t differ =
        std::mismatch(previous.begin(), previous.end(), next.begin()).first - previous.begin();
    const std::size_t halfway = differ + (previous.size() - differ) / 2;
    const std::string cut = next.substr(0, halfway) + previous.substr(halfway);
    ASSERT_NE(cut, previous);
    std::string renamed = previous;
    renamed.replace(renamed.find("Profile 0"), 9, "Profile Z");

    struct Case {
        std::string since;  // what happened to the file or the entry after the write was killed
        std::function<void(std::string& entry)> make;
        bool puts_back = false;
    };
    const std::vector<Case> cases = {
        {"nothing", [](std::string&) {}, true},
        {"the new content was whole before the kill",
         [&](std::string&) { write_file(file, next); }},
        {"replaced by another file holding the same bytes",
         [&](std::string&) {
             write_file(file.parent_path() / "other.json", cut);
             fs::rename(file.parent_path() / "other.json", file);
         }},
        {"replaced by a link to a file holding the same bytes",
         [&](std::string&) {
             write_file(home.home() / "elsewhere.json", cut);
             fs::remove(file);
             fs::create_symlink(home.home() / "elsewhere.json", file);
         }},
        {"rewritten in place by the launcher", [&](std::string&) { write_file(file, renamed); }},
        {"removed", [&](std::string&) { fs::remove(file); }},
        {"emptied in place", [&](std::string&) { write_file(file, ""); }},
        {"cut shorter than either content in place",
         [&](std::string&) { write_file(file, cut.substr(0, differ / 2)); }},
        {"entry cut short", [](std::string& entry) { entry.resize(entry.size() / 2); }},
        {"entry damaged", [](std::string& entry) { entry.back() ^= 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.since);
        fs::remove(file);
        write_file(file, previous);
        write_file(file, cut);
        std::string entry = entry_of_a_write(file, previous, next);
        c.make(entry);
        write_file(keep / "launcher_profiles.entry", entry);
        const auto found = read_file(file);
        const auto type = fs::symlink_status(file).type();

        auto restored = restore_interrupted_writes(keep);
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_EQ(read_file(file), c.puts_back ? previous : found);
        EXPECT_EQ(fs::symlink_status(file).type(), type);
        // Settled either way: a later run does not act on it again.
        EXPECT_EQ(kept_entries(keep), 0u);
    }
    EXPECT_EQ(read_file(home.home() / "elsewhere.json"), cut);
}


// At start another run holds the launcher files (and some program an flock on the file itself):
// what an interrupted write left waits for nobody and stays, and the next write puts it back
// first, then writes.
TEST_F(Fabric, AtStartAnInterruptedWriteWaitsForNobodyAndTheNextWriteRestoresFirst) {
    const fs::path file = profiles_file();
    const fs::path keep = launcher_files_keep_dir();
    fs::create_directories(keep);
    const std::string previous = large_profiles_file(3);
    const std::string next = large_profiles_file(4);
    const std::string cut = next.substr(0, previous.size() / 2) + previous.substr(previous.size() / 2);
    write_file(file, previous);
    write_file(file, cut);
    write_file(keep / "launcher_profiles.entry", entry_of_a_write(file, previous, next));

    auto other = std::make_optional(
        FileLock::take(launcher_files_lock_path(keep), FileLock::Mode::exclusive));
    ASSERT_TRUE(*other) << (*other).error();
    std::optional<Fd> foreign(std::in_place, ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(foreign->get(), LOCK_EX), 0);
    auto start = std::async(std::launch::async,
                            [&] { return restore_launcher_files_unless_busy(keep); });
    bool waited = false;
    while (start.wait_for(1ms) != std::future_status::ready) {
        if (!waited && testing::a_thread_waits_for_a_lock()) {
            waited = true;
            other.reset();
            foreign.reset();
        }
    }
    auto restored = start.get();
    ASSERT_FALSE(waited) << "the start waited for the lock";
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_FALSE(*restored);
    EXPECT_EQ(read_file(file), cut);
    EXPECT_EQ(kept_entries(keep), 1u);

    other.reset();
    foreign.reset();
    ASSERT_TRUE(install());
    const json::Value after = parsed(*read_file(file));
    const json::Value* profiles = after.find("profiles");
    ASSERT_NE(profiles, nullptr);
    EXPECT_NE(profiles->find("profile-2"), nullptr);
    EXPECT_EQ(profiles->find("profile-3"), nullptr) << "the cut file was read, not the previous one";
    EXPECT_NE(profiles->find(kLauncherProfileId), nullptr);
    EXPECT_EQ(kept_entries(keep), 0u);
}

// The driver, as an unprivileged user when asked and the tests run as root (so that folders
// without write permission refuse its temporary files). That user may not be able to reach the
// build folder (a checkout in root's home, mode 0700): the binary is opened while still root and
// run from its descriptor.
pid_t start_driver(const fs::path& home, unsigned long writes, bool unprivileged = false) {
    const std::string driver = PVL_BINARY_DIR "/pvl_launcher_files_driver";
    const std::string home_text = home.string();
    const std::string count = std::to_string(writes);
    char* const argv[] = {const_cast<char*>(driver.c_str()), const_cast<char*>(home_text.c_str()),
                          const_cast<char*>(count.c_str()), nullptr};
    char* const envp[] = {nullptr};
    if (!unprivileged || ::geteuid() != 0) {
        pid_t pid = -1;
        if (::posix_spawn(&pid, driver.c_str(), nullptr, nullptr, argv, envp) != 0)
            return -1;
        return pid;
    }
    const int binary = ::open(driver.c_str(), O_RDONLY | O_CLOEXEC);
    if (binary < 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0)
            ::fexecve(binary, argv, envp);
        ::_exit(127);
    }
    ::close(binary);
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Temporary files (ours or not: any hidden name ending in ".tmp") in one folder.
std::size_t temporary_files(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp"))
            ++n;
    }
    return n;
}

// The driver killed at random moments over start-up and whole writes, in a home of its own on
// a memory file system when there is one (a kill loses nothing that a flush to disk would keep,
// and the flushes would only slow the campaign down).
class LauncherFilesKill : public ::testing::Test {
  protected:
    explicit LauncherFilesKill(const fs::path& parent = fs::is_directory("/dev/shm") ? "/dev/shm"
                                                                                     : "/tmp")
        : home(parent) {}

    void SetUp() override {
        // A killed driver has nothing to tell a sanitizer, and an instrumented one starts many
        // times slower: 400 kills would cost minutes and check only what the plain build checks.
        // The code the driver runs is the library's, which the other tests run instrumented.
        if (pvl::testing::kSanitized)
            GTEST_SKIP() << "the kill campaigns run in the build without sanitizers";
        // What the driver's two rounds write, made here the same way.
        LauncherHome scratch;
        for (int round : {0, 1}) {
            write_file(scratch.dot_minecraft() / "launcher_profiles.json", original);
            auto stored = store_fabric_launcher_profile(
                testing::driver_manifest(round), testing::driver_install_dir(),
                testing::kDriverVersionId, testing::driver_version_profile(round),
                scratch.home() / "kept");
            ASSERT_TRUE(stored) << stored.error();
            written[round] = *read_file(scratch.dot_minecraft() / "launcher_profiles.json");
        }
        ASSERT_NE(written[0], written[1]);
        profiles_contents = {original, written[0], written[1]};
        write_file(dir / "launcher_profiles.json", original);
    }

    // How long a start and `writes` writes take on this machine, the quickest of three runs.
    long quickest_run(unsigned long writes, bool unprivileged) {
        using namespace std::chrono;
        long quickest = std::numeric_limits<long>::max();
        for (int run = 0; run < 3; ++run) {
            const auto began = steady_clock::now();
            const pid_t pid = start_driver(home.path(), writes, unprivileged);
            EXPECT_GT(pid, 0) << "no driver";
            const int status = pid > 0 ? wait_status(pid) : -1;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "driver failed";
            quickest = std::min<long>(
                quickest, duration_cast<microseconds>(steady_clock::now() - began).count());
        }
        return quickest;
    }

    // Runs `trials` drivers, each killed at a random moment within a start and three writes (or,
    // given `entries`, within one write after the first entry of a write in place has appeared
    // there), and calls `check` after each kill; answers how many kills `check` found inside a
    // write.
    template <class Check>
    int campaign(int trials, bool unprivileged, Check check, const fs::path& entries = {}) {
        using namespace std::chrono;
        const long one = quickest_run(1, unprivileged);
        const long three = std::max(quickest_run(3, unprivileged), one + 2000);
        if (::testing::Test::HasFailure())
            return 0;
        // A write in place keeps its entry only briefly: the kills then spread over twice the
        // longest life of one (of the first writes, measured with the quickest runs).
        long lifetime = 0;
        if (!entries.empty()) {
            for (int run = 0; run < 3; ++run)
                lifetime = std::max(lifetime, entry_lifetime(entries, unprivileged));
        }
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<long> delay(0, entries.empty() ? three : 2 * lifetime + 100);
        int inside_a_write = 0;
        for (int trial = 0; trial < trials; ++trial) {
            std::optional<EntryWatch> watch;
            if (!entries.empty())
                watch.emplace(entries, IN_MOVED_TO);
            const pid_t pid = start_driver(home.path(), 0, unprivileged);
            EXPECT_GT(pid, 0);
            if (pid <= 0)
                break;
            if (watch) {
                EXPECT_TRUE(watch->next()) << "no write in place began";
            }
            std::this_thread::sleep_for(microseconds(delay(random)));
            ::kill(pid, SIGKILL);
            const int status = wait_status(pid);
            EXPECT_TRUE(WIFSIGNALED(status)) << "the driver ended by itself in trial " << trial;
            SCOPED_TRACE("trial " + std::to_string(trial));
            inside_a_write += check();
            if (::testing::Test::HasFailure())
                break;
        }
        // Some kills landed inside a write, or the campaign would have shown nothing.
        EXPECT_GT(inside_a_write, 0);
        std::printf("kill campaign: start and one write %ld us, and three %ld us; %d of %d kills "
                    "landed inside a write\n",
                    one, three, inside_a_write, trials);
        return inside_a_write;
    }

    // Events about entries in a folder: renamed in, and removed.
    class EntryWatch {
      public:
        explicit EntryWatch(const fs::path& folder, std::uint32_t events)
            : fd_(::inotify_init1(IN_CLOEXEC)) {
            ::inotify_add_watch(fd_, folder.c_str(), events);
        }
        ~EntryWatch() { ::close(fd_); }
        EntryWatch(const EntryWatch&) = delete;
        EntryWatch& operator=(const EntryWatch&) = delete;
        // Waits for the next one; false when none came within a minute (the driver failed).
        bool next() {
            for (;;) {
                while (!pending_.empty()) {
                    const auto* event = reinterpret_cast<const inotify_event*>(pending_.data());
                    const std::size_t size = sizeof(inotify_event) + event->len;
                    const bool ours =
                        event->len > 0 && std::string_view(event->name).ends_with(".entry");
                    pending_.erase(0, size);
                    if (ours)
                        return true;
                }
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, 60'000) <= 0)
                    return false;
                alignas(inotify_event) char buffer[4096];
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n > 0)
                    pending_.append(buffer, static_cast<std::size_t>(n));
            }
        }

      private:
        int fd_;
        std::string pending_;
    };

    // How long, in microseconds, the longest-lived entry of a driver's first write (one for each
    // file) lives.
    long entry_lifetime(const fs::path& entries, bool unprivileged) {
        using namespace std::chrono;
        // Contents the first write changes, both of them.
        write_file(dir / "launcher_profiles.json", original);
        write_file(version_dir / version_name, testing::driver_version_profile(1));
        EntryWatch watch(entries, IN_MOVED_TO | IN_DELETE);
        const pid_t pid = start_driver(home.path(), 1, unprivileged);
        long longest = 0;
        for (int file = 0; file < 2; ++file) {
            EXPECT_TRUE(watch.next()) << "no write in place began";
            const auto began = steady_clock::now();
            EXPECT_TRUE(watch.next()) << "no write in place ended";
            longest = std::max<long>(
                longest, duration_cast<microseconds>(steady_clock::now() - began).count());
        }
        wait_status(pid);
        return longest;
    }

    // Whether both files hold one of their contents.
    void expect_whole() {
        const auto profiles = read_file(dir / "launcher_profiles.json");
        EXPECT_TRUE(profiles && profiles_contents.contains(*profiles)) << "launcher_profiles.json torn";
        const auto version = read_file(version_dir / version_name);
        EXPECT_TRUE(version && version_contents.contains(*version)) << "version profile torn";
    }

    const std::string original = large_profiles_file();
    const std::string version_name = std::string(testing::kDriverVersionId) + ".json";
    std::string written[2];
    std::set<std::string> profiles_contents;
    const std::set<std::string> version_contents = {testing::driver_version_profile(0),
                                                    testing::driver_version_profile(1)};
    const testing::ScratchDir home;
    const fs::path dir = home / ".minecraft";
    const fs::path version_dir = dir / "versions" / testing::kDriverVersionId;
    const fs::path keep = home / "kept";
};

TEST_F(LauncherFilesKill, EveryKillLeavesOldOrNewContentAndAtMostOneTemporaryFilePerFile) {
    campaign(200, false, [&] {
        expect_whole();
        EXPECT_LE(temporary_files(dir), 1u);
        EXPECT_LE(temporary_files(version_dir), 1u);
        EXPECT_EQ(kept_entries(keep), 0u) << "nothing was written in place";
        return temporary_files(dir) + temporary_files(version_dir) > 0;
    });
}

// On a disk, where the flushes of a write in place make it last long enough for kills to land
// inside it on a busy machine.
class LauncherFilesKillOnDisk : public LauncherFilesKill {
  protected:
    LauncherFilesKillOnDisk() : LauncherFilesKill("/tmp") {}
};

// Folders that refuse a new file: both files are written in place. A kill may leave one cut, but
// then with its previous content kept, and the next run (here the restore it starts with) puts
// that back.
TEST_F(LauncherFilesKillOnDisk, AKillDuringAWriteInPlaceIsUndoneByTheNextRun) {
    write_file(version_dir / version_name, testing::driver_version_profile(1));
    for (const fs::path& file : {dir / "launcher_profiles.json", version_dir / version_name})
        ::chmod(file.c_str(), 0666);
    fs::create_directories(keep);
    ::chmod(keep.c_str(), 0777);
    for (const fs::path& folder : {dir, dir / "versions", version_dir})
        ::chmod(folder.c_str(), 0555);

    campaign(200, true, [&] {
        const std::size_t under_way = kept_entries(keep);
        if (under_way == 0)
            expect_whole();
        auto restored = restore_interrupted_writes(keep);
        EXPECT_TRUE(restored) << restored.error();
        expect_whole();
        EXPECT_EQ(kept_entries(keep), 0u);
        EXPECT_EQ(temporary_files(dir) + temporary_files(version_dir), 0u);
        return under_way > 0;
    }, keep);
    for (const fs::path& folder : {dir, dir / "versions", version_dir})
        ::chmod(folder.c_str(), 0755);
}

// Calls that change what a file holds or which file a name is: the steps of a write.
bool changes_a_file(long nr) {
    switch (nr) {
#ifdef SYS_rename
        case SYS_rename:
#endif
#ifdef SYS_renameat
        case SYS_renameat:
#endif
#ifdef SYS_unlink
        case SYS_unlink:
#endif
        case SYS_renameat2:
        case SYS_unlinkat:
        case SYS_write:
        case SYS_writev:
        case SYS_pwrite64:
        case SYS_pwritev:
        case SYS_pwritev2:
        case SYS_ftruncate:
        case SYS_fallocate:
            return true;
        default:
            return false;
    }
}

// Folders that refuse a new file, so that both files are written in place; the driver killed as
// it enters each step of its one write, one run per step: before any restore the profiles file
// reads as JSON with the old or the new profiles, whether the write makes it shorter or longer;
// the restore then leaves one whole content.
TEST_F(LauncherFilesKill, AtEveryStepOfAWriteInPlaceTheProfilesFileParses) {
    const fs::path profiles = dir / "launcher_profiles.json";
    const fs::path version = version_dir / version_name;
    write_file(version, testing::driver_version_profile(1));
    for (const fs::path& file : {profiles, version})
        ::chmod(file.c_str(), 0666);
    fs::create_directories(keep);
    ::chmod(keep.c_str(), 0777);
    for (const fs::path& folder : {dir, dir / "versions", version_dir})
        ::chmod(folder.c_str(), 0555);

    const std::string driver = PVL_BINARY_DIR "/pvl_launcher_files_driver";
    const std::string home_text = home.path().string();
    char* const argv[] = {const_cast<char*>(driver.c_str()), const_cast<char*>(home_text.c_str()),
                          const_cast<char*>("1"), nullptr};
    char* const envp[] = {nullptr};
    auto exec_driver = [&] {
        if (::geteuid() != 0 ||
            (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0))
            ::execve(driver.c_str(), argv, envp);
    };

    // The driver's one write is round 0's.
    ASSERT_LT(original.size(), written[0].size());
    ASSERT_LT(written[0].size(), written[1].size());
    struct Case {
        const char* what;
        std::string from;
    };
    for (const Case& c : {Case{"growing", original}, Case{"shrinking", written[1]}}) {
        SCOPED_TRACE(c.what);
        const json::Value old_profiles = parsed(c.from), new_profiles = parsed(written[0]);
        int points = 0, between = 0;
        for (int k = 1; k < 1000; ++k) {
            write_file(profiles, c.from);
            write_file(version, testing::driver_version_profile(1));
            int status = 0;
            const testing::Traced traced = testing::kill_at_call(exec_driver, changes_a_file, k, status);
            if (traced == testing::Traced::untraceable)
                GTEST_SKIP() << "this system does not let a test trace its child";
            if (traced == testing::Traced::ended) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "driver failed";
                break;
            }
            ++points;
            SCOPED_TRACE("killed at call " + std::to_string(k));
            const std::string bytes = read_file(profiles).value_or("");
            auto now = json::parse(bytes);
            ASSERT_TRUE(now) << now.error();
            EXPECT_TRUE(*now == old_profiles || *now == new_profiles);
            between += bytes != c.from && bytes != written[0];
            auto restored = restore_interrupted_writes(keep);
            EXPECT_TRUE(restored) << restored.error();
            expect_whole();
            EXPECT_EQ(kept_entries(keep), 0u);
            ASSERT_FALSE(HasFailure());
        }
        std::printf("%s write in place: %d kill points, %d found it padded\n", c.what, points,
                    between);
        // Each file's entry, its writes and its cut at least.
        EXPECT_GE(points, 6);
        // A shorter content passes through its padded form, which is neither.
        if (std::string_view(c.what) == "shrinking") {
            EXPECT_GT(between, 0);
        }
    }
    for (const fs::path& folder : {dir, dir / "versions", version_dir})
        ::chmod(folder.c_str(), 0755);
}

}  // namespace
}  // namespace pvl::modpack
