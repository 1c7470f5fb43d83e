/*
 * Runs cleanup_extra_manifest_files against scratch install folders and checks what it deletes,
 * what it keeps and what it returns. The Cleanup fixture builds a manifest with manifest_of, calls
 * the function with the install path and the notices sink, and then compares the folder tree, the
 * returned count of removed files and any notice text. The cases cover unlisted files, folders
 * that cleanup has emptied, links and pipes, path spelling, folders that are or sit behind links,
 * a link swapped in during the walk, missing or refused folders, and a folder that names the whole
 * install.
 */
#include "modpack/cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "modpack/scratch.h"
#include "support/text.h"

namespace pvl::modpack {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tree;
using testing::write_file;

// Each listed path becomes an entry with no URL and no size. Its digest is 64 hex characters, so
// it has the form of a SHA-256 hex string. An empty optional for `cleanup` means the manifest
// names no clean-up folders.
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

// `root` is declared before `install`, so it exists when `install` is built from it. The install
// folder itself only appears once a test writes into it.
class Cleanup : public ::testing::Test {
  protected:
    // Notices are written to `notices.file()` and read back with `notices.text()`, so each test
    // can check exactly what was reported.
    Result<std::uint64_t> cleanup(const QuenrikManifest& m) {
        return cleanup_extra_manifest_files(m, install, notices.file());
    }

    testing::ScratchDir root;
    fs::path install = root / "install";
    testing::Notices notices;
};

// Only regular files that are not listed are counted. Folders that cleanup empties are removed
// silently, while links, the pipe and folders still holding a link all stay.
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
    // A FIFO is neither a regular file nor a link, and it must survive. Because it stays,
    // `mods/sub` is still in the expected tree.
    ASSERT_EQ(::mkfifo((install / "mods/sub/pipe").c_str(), 0600), 0);

    const auto m = manifest_of({"mods/keep.jar", "mods/sub/a.jar", "servers.dat"}, {{"mods"}});
    auto removed = cleanup(m);
    ASSERT_TRUE(removed) << removed.error();
    // Four files go: `old.jar`, `keep.jar.download`, `sub/b.jar` and `gone/deeper/x.jar`. The
    // `gone` and `empty1` chains disappear as well but add nothing to the count.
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
                                 "mods/sub/pipe",
                                 "outside.txt",
                                 "servers.dat",
                             }));
    EXPECT_EQ(read_file(install / "config/c.txt"), "config/c.txt");

    // Nothing left to list: the folder itself stays, empty.
    auto again = cleanup(manifest_of({}, {{"config"}}));
    ASSERT_TRUE(again) << again.error();
    // `c.txt` is the one file removed. The clean-up folder itself is never deleted, even when
    // cleanup leaves it empty.
    EXPECT_EQ(*again, 1u);
    EXPECT_TRUE(fs::is_directory(install / "config"));
    EXPECT_TRUE(fs::is_empty(install / "config"));
    EXPECT_EQ(notices.text(), "");
}

// Listed paths are normalised before they are matched, so `./mods/b.jar`, `mods//sub/c.jar` and
// `mods/./d.jar/.` keep their files. A listed path that the path rule refuses, such as
// `mods/../mods/e.jar`, does not fail the run; it simply protects nothing.
TEST_F(Cleanup, AFileIsListedWhenThePathRuleReadsItsEntryAsThatFile) {
    for (const char* p :
         {"mods/a.jar", "mods/b.jar", "mods/sub/c.jar", "mods/d.jar", "mods/A.JAR", "mods/e.jar"})
        write_file(install / p, p);
    // However the manifest spells it, as the check and the download read it; letter case counts,
    // and a path the rule refuses names nothing.
    const auto m = manifest_of(
        {"mods/a.jar", "./mods/b.jar", "mods//sub/c.jar", "mods/./d.jar/.", "mods/../mods/e.jar"},
        {{"mods", "./mods/sub"}});
    auto removed = cleanup(m);
    ASSERT_TRUE(removed) << removed.error();
    // Two files are removed: `A.JAR`, because matching is case-sensitive, and `e.jar`, because its
    // only entry was refused.
    EXPECT_EQ(*removed, 2u);
    EXPECT_EQ(tree(install),
              (std::vector<std::string>{"mods/", "mods/a.jar", "mods/b.jar", "mods/d.jar",
                                        "mods/sub/", "mods/sub/c.jar"}));
}

// Each case points a link either at the clean-up folder itself or at one of its parents. The
// expected result is that the link's target is never touched, exactly one notice is written, and
// the other folder, `resourcepacks`, is still cleaned.
TEST_F(Cleanup, AFolderThatIsOrLiesBehindALinkIsLeftUntouchedWithANotice) {
    struct Case {
        std::string name;
        std::string folder;  // the clean-up folder
        std::string link;    // below the install folder
        std::string target;  // what the link points at
        std::string shared;  // the link's target below the scratch folder, with a file in it
    };
    const std::vector<Case> cases = {
        {"the folder, elsewhere", "mods", "mods", "", "shared-mods"},
        {"the folder, inside", "mods", "mods", "mods-real", "install/mods-real"},
        {"its parent", "config/quenrik", "config", "", "shared-config"},
        {"dangling", "mods", "mods", "nowhere", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty install folder, so a link left by the previous case
        // cannot leak into this one.
        fs::remove_all(install);
        if (!c.shared.empty()) {
            fs::remove_all(root / c.shared);
            write_file(root / c.shared / "other-instance-mod.jar", "theirs");
            write_file(root / c.shared / "quenrik/other.cfg", "theirs");
            fs::create_directories(root / c.shared / "empty");
        }
        fs::create_directories(install);
        // An empty `target` means the link is an absolute path to the shared folder under root.
        // Otherwise the link text is used as given, so it is resolved relative to the install
        // folder.
        fs::create_symlink(c.target.empty() ? root / c.shared : fs::path(c.target),
                           install / c.link);
        // A real folder beside it is still cleaned.
        write_file(install / "resourcepacks/old.zip", "old");
        // In the dangling case `shared` is empty, so this takes a snapshot of `root`, but that
        // snapshot is never compared.
        const auto before = tree(root / c.shared);

        // Only the text added during this call is compared, so notices from earlier cases are
        // skipped.
        const std::size_t said = notices.text().size();
        auto removed = cleanup(manifest_of({}, {{c.folder, "resourcepacks"}}));
        ASSERT_TRUE(removed) << removed.error();
        // The single removal is `resourcepacks/old.zip`.
        EXPECT_EQ(*removed, 1u);
        EXPECT_EQ(notices.text().substr(said), "Left Quenrik clean-up folder " + c.folder +
                                                   " untouched: " + (install / c.link).string() +
                                                   " is a symbolic link.\n");
        if (!c.shared.empty()) {
            EXPECT_EQ(tree(root / c.shared), before);
        }
        EXPECT_FALSE(fs::exists(install / "resourcepacks/old.zip"));
    }
}

// A second thread keeps swapping a real subfolder with a link to a shared folder while cleanup
// walks `mods`. Whatever name cleanup opens, it must never delete through the link.
TEST_F(Cleanup, AFolderSwappedForALinkWhileItIsWalkedIsNeverFollowed) {
    write_file(root / "shared/other-instance-mod.jar", "theirs");
    // A link keeps the real folder from being emptied and removed; the other name is a link to
    // the shared folder, and the two change places all the time.
    fs::create_directories(install / "mods/sub");
    // The dangling link keeps `mods/sub` from being emptied and removed. Without it the real
    // folder would vanish and the swap could no longer happen.
    fs::create_symlink("nowhere", install / "mods/sub/keeps-it");
    fs::create_symlink(root / "shared", install / "mods/swap");
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string a = (install / "mods/sub").string(), b = (install / "mods/swap").string();
        while (!stop) {
            // RENAME_EXCHANGE swaps the two names in one step, so at every moment one of them is a
            // real folder and the other is a link.
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });
    // The loop stops early once the shared file is gone, and the check below then reports it.
    for (int run = 0; run < 300 && fs::exists(root / "shared/other-instance-mod.jar"); ++run) {
        auto removed = cleanup(manifest_of({}, {{"mods"}}));
        // A run that meets a swap in progress must still succeed, not return an error.
        EXPECT_TRUE(removed) << removed.error();
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(read_file(root / "shared/other-instance-mod.jar"), "theirs");
}

TEST_F(Cleanup, NoFoldersReadNothingAndMissingFoldersAreNoFailure) {
    // A file sits where the `mods` folder should be. It is only read when `mods` is actually named
    // as a clean-up folder.
    write_file(install / "mods", "a file where a folder is expected");
    for (const auto& folders :
         {std::optional<std::vector<std::string>>(),
          std::optional<std::vector<std::string>>(std::vector<std::string>{})}) {
        // An absent folder list and an empty one both return 0 without reading anything.
        auto removed = cleanup(manifest_of({}, folders));
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(*removed, 0u);
    }
    // A clean-up folder that does not exist is not an error and counts 0.
    auto missing = cleanup(manifest_of({}, {{"resourcepacks"}}));
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, 0u);

    auto file = cleanup(manifest_of({}, {{"mods"}}));
    // A clean-up folder that is actually a file fails the run with ENOTDIR, and the file is left
    // as it was.
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "Unable to read folder " + (install / "mods").string() + ": " +
                                text::os_error(ENOTDIR));
    EXPECT_EQ(read_file(install / "mods"), "a file where a folder is expected");
}

TEST_F(Cleanup, RefusedFolderNamesEndItBeforeAnythingIsDeleted) {
    write_file(root / "elsewhere/x.jar", "x");
    write_file(install / "mods/a.jar", "a");
    // A path that climbs out of the install folder, climbs back through `..`, or is absolute is
    // refused by the manifest path rule.
    for (const char* folder : {"../elsewhere", "mods/../..", "/tmp"}) {
        auto removed = cleanup(manifest_of({}, {{folder}}));
        ASSERT_FALSE(removed) << folder;
        EXPECT_TRUE(removed.error().starts_with("Manifest path ")) << removed.error();
    }
    // A refusal stops it before anything goes, even after a good folder.
    auto removed = cleanup(manifest_of({}, {{"mods", "../elsewhere"}}));
    // Every clean-up folder is checked before any deletion starts. Because `../elsewhere` is
    // refused, `mods/a.jar` also survives, even though `mods` is listed first.
    ASSERT_FALSE(removed);
    EXPECT_TRUE(fs::exists(install / "mods/a.jar"));
    EXPECT_TRUE(fs::exists(root / "elsewhere/x.jar"));
}

TEST_F(Cleanup, AFolderThatIsTheWholeInstallFolderIsRefusedBeforeAnythingGoes) {
    testing::copy_game_folder(install);
    const auto before = tree(install);
    // The check on the expected tree depends on the copied game folder containing this save.
    ASSERT_TRUE(std::find(before.begin(), before.end(), "saves/Home World/level.dat") !=
                before.end());
    struct Case {
        std::string folder;
        std::string error;
    };
    // Every spelling that reduces to the install folder itself gets its own error. A path that
    // climbs back to the start is rejected earlier by the general path rule.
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
        auto removed = cleanup(manifest_of({"mods/quenrik-core.jar"}, {{"mods", c.folder}}));
        ASSERT_FALSE(removed) << c.folder;
        EXPECT_EQ(removed.error(), c.error);
        EXPECT_EQ(tree(install), before) << c.folder;
    }
    EXPECT_EQ(read_file(install / "saves/Home World/level.dat"), "level: Home World\nseed: 1234\n");

    // Named sub-folders are cleaned as before.
    auto removed = cleanup(manifest_of({"mods/quenrik-core.jar"}, {{"./mods/", "screenshots"}}));
    ASSERT_TRUE(removed) << removed.error();
    // Two files go, one of them `mods/dropped-old.jar`. Saves and `options.txt` are outside both
    // named folders, so they stay.
    EXPECT_EQ(*removed, 2u);
    EXPECT_FALSE(fs::exists(install / "mods/dropped-old.jar"));
    EXPECT_TRUE(fs::exists(install / "mods/quenrik-core.jar"));
    EXPECT_TRUE(fs::exists(install / "saves/Home World/region/r.0.0.mca"));
    EXPECT_TRUE(fs::exists(install / "options.txt"));
}

}  // namespace
}  // namespace pvl::modpack
