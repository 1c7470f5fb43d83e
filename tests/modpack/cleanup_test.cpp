#include "modpack/cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modpack/scratch.h"
#include "support/text.h"

namespace pvl::modpack {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tree;
using testing::write_file;

QuenrikManifest manifest_of(std::vector<std::string> paths,
                            std::optional<std::vector<std::string>> cleanup) {
    QuenrikManifest m;
    m.game_id = "quenrik";
    m.channel = "stable";
    m.display_name = "Quenrik of Veskor";
    for (std::string& p : paths)
        m.files.push_back({std::move(p), std::nullopt, std::string(64, 'a'), std::nullopt});
    m.remove_extra_files_under = std::move(cleanup);
    return m;
}

class Cleanup : public ::testing::Test {
  protected:
    testing::ScratchDir root;
    fs::path install = root / "install";
};

TEST_F(Cleanup, RemovesUnlistedFilesAndEmptiedFoldersButNeverLinks) {
    for (const char* p :
         {"mods/keep.jar", "mods/old.jar", "mods/keep.jar.download", "mods/sub/a.jar",
          "mods/sub/b.jar", "mods/gone/deeper/x.jar", "config/c.txt", "servers.dat", "outside.txt"})
        write_file(install / p, p);
    fs::create_directories(install / "mods/empty1/empty2/empty3");
    fs::create_directories(install / "mods/onlylink");
    fs::create_symlink("../outside.txt", install / "mods/link.jar");
    fs::create_symlink("../config", install / "mods/config-link");
    fs::create_symlink("nowhere", install / "mods/onlylink/dangling");

    const auto m = manifest_of({"mods/keep.jar", "mods/sub/a.jar", "servers.dat"}, {{"mods"}});
    auto removed = cleanup_extra_manifest_files(m, install);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 4u);
    EXPECT_EQ(tree(install), (std::vector<std::string>{
                                 "config/",
                                 "config/c.txt",
                                 "mods/",
                                 "mods/config-link -> ../config",
                                 "mods/keep.jar",
                                 "mods/link.jar -> ../outside.txt",
                                 "mods/onlylink/",
                                 "mods/onlylink/dangling -> nowhere",
                                 "mods/sub/",
                                 "mods/sub/a.jar",
                                 "outside.txt",
                                 "servers.dat",
                             }));
    EXPECT_EQ(read_file(install / "config/c.txt"), "config/c.txt");

    // Nothing left to list: the folder itself stays, empty.
    auto again = cleanup_extra_manifest_files(manifest_of({}, {{"config"}}), install);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 1u);
    EXPECT_TRUE(fs::is_directory(install / "config"));
    EXPECT_TRUE(fs::is_empty(install / "config"));
}

TEST_F(Cleanup, KeysAreInstalledPathsComparedExactly) {
    for (const char* p : {"mods/a.jar", "mods/b.jar", "mods/sub/c.jar", "mods/A.JAR"})
        write_file(install / p, p);
    // Listed as written elsewhere in the pack, or in another spelling, is not listed.
    const auto m =
        manifest_of({"mods/a.jar", "./mods/b.jar", "mods//sub/c.jar"}, {{"mods", "./mods/sub"}});
    auto removed = cleanup_extra_manifest_files(m, install);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 3u);
    EXPECT_EQ(tree(install), (std::vector<std::string>{"mods/", "mods/a.jar"}));
}

TEST_F(Cleanup, NoFoldersReadNothingAndMissingFoldersAreNoFailure) {
    write_file(install / "mods", "a file where a folder is expected");
    for (const auto& cleanup :
         {std::optional<std::vector<std::string>>(),
          std::optional<std::vector<std::string>>(std::vector<std::string>{})}) {
        auto removed = cleanup_extra_manifest_files(manifest_of({}, cleanup), install);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(*removed, 0u);
    }
    auto missing = cleanup_extra_manifest_files(manifest_of({}, {{"resourcepacks"}}), install);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, 0u);

    auto file = cleanup_extra_manifest_files(manifest_of({}, {{"mods"}}), install);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "Unable to read folder " + (install / "mods").string() + ": " +
                                text::os_error(ENOTDIR));
    EXPECT_EQ(read_file(install / "mods"), "a file where a folder is expected");
}

TEST_F(Cleanup, RefusedFolderNamesEndItBeforeAnythingIsDeleted) {
    write_file(root / "elsewhere/x.jar", "x");
    write_file(install / "mods/a.jar", "a");
    for (const char* folder : {"../elsewhere", "mods/../..", "/tmp"}) {
        auto removed = cleanup_extra_manifest_files(manifest_of({}, {{folder}}), install);
        ASSERT_FALSE(removed) << folder;
        EXPECT_TRUE(removed.error().starts_with("Manifest path ")) << removed.error();
    }
    // A refusal stops it before anything goes, even after a good folder.
    auto removed =
        cleanup_extra_manifest_files(manifest_of({}, {{"mods", "../elsewhere"}}), install);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(fs::exists(install / "mods/a.jar"));
    EXPECT_TRUE(fs::exists(root / "elsewhere/x.jar"));
}

TEST_F(Cleanup, AFolderThatIsTheWholeInstallFolderIsRefusedBeforeAnythingGoes) {
    testing::copy_game_folder(install);
    const auto before = tree(install);
    ASSERT_TRUE(std::find(before.begin(), before.end(), "saves/Home World/level.dat") !=
                before.end());
    struct Case {
        std::string folder;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", R"(Manifest clean-up folder is the whole install folder: "")"},
        {".", R"(Manifest clean-up folder is the whole install folder: ".")"},
        {"./", R"(Manifest clean-up folder is the whole install folder: "./")"},
        {".//./", R"(Manifest clean-up folder is the whole install folder: ".//./")"},
        // The path rule refuses a climb even when it would end where it started.
        {"a/..", "Manifest path is not allowed: a/.."},
        {"mods/..", "Manifest path is not allowed: mods/.."},
    };
    for (const Case& c : cases) {
        // Listed after a good folder: nothing of that one goes either.
        auto removed = cleanup_extra_manifest_files(
            manifest_of({"mods/quenrik-core.jar"}, {{"mods", c.folder}}), install);
        ASSERT_FALSE(removed) << c.folder;
        EXPECT_EQ(removed.error(), c.error);
        EXPECT_EQ(tree(install), before) << c.folder;
    }
    EXPECT_EQ(read_file(install / "saves/Home World/level.dat"), "level: Home World\nseed: 1234\n");

    // Named sub-folders are cleaned as before.
    auto removed = cleanup_extra_manifest_files(
        manifest_of({"mods/quenrik-core.jar"}, {{"./mods/", "screenshots"}}), install);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 2u);
    EXPECT_FALSE(fs::exists(install / "mods/dropped-old.jar"));
    EXPECT_TRUE(fs::exists(install / "mods/quenrik-core.jar"));
    EXPECT_TRUE(fs::exists(install / "saves/Home World/region/r.0.0.mca"));
    EXPECT_TRUE(fs::exists(install / "options.txt"));
}

TEST(CleanupWalk, CollectsDepthFirstAndRemovesEmptyFoldersDeepestFirst) {
    testing::ScratchDir root;
    write_file(root / "a/b/c/file", "");
    write_file(root / "top", "");
    fs::create_symlink("a", root / "link");
    ::mkfifo((root / "fifo").c_str(), 0600);
    std::vector<fs::path> files;
    ASSERT_TRUE(collect_regular_files(root.path(), files));
    std::vector<std::string> names;
    for (const fs::path& f : files)
        names.push_back(f.lexically_relative(root.path()).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a/b/c/file", "top"}));

    files.clear();
    ASSERT_TRUE(collect_regular_files(root / "absent", files));
    EXPECT_TRUE(files.empty());

    fs::remove(root / "a/b/c/file");
    fs::create_directories(root / "a/x/y");
    ASSERT_TRUE(remove_empty_child_dirs(root.path()));
    EXPECT_EQ(tree(root.path()), (std::vector<std::string>{"fifo", "link -> a", "top"}));
    ASSERT_TRUE(remove_empty_child_dirs(root / "absent"));
}

}  // namespace
}  // namespace pvl::modpack
