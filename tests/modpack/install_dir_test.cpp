/*
 * Checks how manifest-supplied relative paths are joined onto a base folder and how the install
 * folder is built from them. safe_join is fed a table of accepted and refused paths, each compared
 * against the exact joined text or error message. quenrik_install_dir is run against a
 * RecordingApp that supplies a fixed data folder or an error in its place. That folder gets
 * "instances", then the game id, then the channel, and the same refusal messages appear when
 * either part escapes or is absolute.
 */
#include "modpack/install_dir.h"

#include <gtest/gtest.h>

#include "modpack/fake_app.h"

namespace pvl::modpack {
namespace {

using std::filesystem::path;

// A case whose expected join is empty expects a refusal. Lone "." parts, doubled slashes and
// trailing slashes drop out, so "mods/./a.jar" becomes "/data/pack/mods/a.jar". "..." and "..a"
// stay as plain names, because only a whole ".." part is refused. A backslash is an ordinary
// character.
TEST(SafeJoin, KeepsPlainNamesAndRefusesEverythingElse) {
    const path base = "/data/pack";
    struct Case {
        std::string relative;
        std::string joined;  // empty: refused with `error`
        std::string error;
    } cases[] = {
        {"mods/a.jar", "/data/pack/mods/a.jar", ""},
        {"./mods/a.jar", "/data/pack/mods/a.jar", ""},
        {"mods/./a.jar", "/data/pack/mods/a.jar", ""},
        {"mods//a.jar", "/data/pack/mods/a.jar", ""},
        {"mods/", "/data/pack/mods", ""},
        {"mods/a.jar/.", "/data/pack/mods/a.jar", ""},
        {"", "/data/pack", ""},
        {".", "/data/pack", ""},
        {"././/.", "/data/pack", ""},
        {"mods\\a.jar", "/data/pack/mods\\a.jar", ""},
        {"mods/a b+c.jar", "/data/pack/mods/a b+c.jar", ""},
        {"...", "/data/pack/...", ""},
        {"..a/b..", "/data/pack/..a/b..", ""},
        {"/etc/passwd", "", "Manifest path must be relative: /etc/passwd"},
        {"/", "", "Manifest path must be relative: /"},
        {"//x", "", "Manifest path must be relative: //x"},
        {"..", "", "Manifest path is not allowed: .."},
        {"../x", "", "Manifest path is not allowed: ../x"},
        {"mods/../x", "", "Manifest path is not allowed: mods/../x"},
        {"mods/a.jar/..", "", "Manifest path is not allowed: mods/a.jar/.."},
        {"./../mods", "", "Manifest path is not allowed: ./../mods"},
        {std::string("..\0", 3), "", std::string("Manifest path is not allowed: ..\0", 33)},
        {std::string("mods/a\0b", 8), "",
         std::string("Manifest path is not allowed: mods/a\0b", 38)},
    };
    // The NUL cases are built with explicit lengths so the NUL survives. The 30-character prefix
    // plus "..\0" gives 33, and plus "mods/a\0b" gives 38.
    for (const Case& c : cases) {
        auto joined = safe_join(base, c.relative);
        if (c.joined.empty()) {
            ASSERT_FALSE(joined) << c.relative;
            EXPECT_EQ(joined.error(), c.error);
        } else {
            ASSERT_TRUE(joined) << c.relative << ": " << joined.error();
            EXPECT_EQ(joined->native(), c.joined);
        }
    }
}

// A relative base is not made absolute: "pack" joined with "mods/a.jar" stays "pack/mods/a.jar".
TEST(SafeJoin, AppendsToARelativeBaseAsItIs) {
    auto joined = safe_join("pack", "mods/a.jar");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->native(), "pack/mods/a.jar");
}

TEST(InstallDir, DataFolderThenInstancesGameIdAndChannel) {
    struct Case {
        std::string game_id, channel;
        std::string dir;  // empty: refused with `error`
        std::string error;
    } cases[] = {
        {"quenrik", "stable",
         "/home/u/.local/share/example.veskor.launcher/instances/quenrik/stable", ""},
        {"veskor/quenrik", "./beta",
         "/home/u/.local/share/example.veskor.launcher/instances/veskor/quenrik/beta", ""},
        {"", "", "/home/u/.local/share/example.veskor.launcher/instances", ""},
        {"..", "stable", "", "Manifest path is not allowed: .."},
        {"quenrik", "../../other", "", "Manifest path is not allowed: ../../other"},
        {"quenrik", "/tmp/stable", "", "Manifest path must be relative: /tmp/stable"},
    };
    testing::RecordingApp app(
        std::filesystem::path("/home/u/.local/share/example.veskor.launcher"));
    for (const Case& c : cases) {
        QuenrikManifest m;
        m.game_id = c.game_id;
        m.channel = c.channel;
        // "veskor/quenrik" adds two levels and "./beta" loses its ".". Empty id and channel add
        // nothing, which leaves the instances folder itself.
        auto dir = quenrik_install_dir(app, m);
        if (c.dir.empty()) {
            ASSERT_FALSE(dir) << c.game_id << " " << c.channel;
            EXPECT_EQ(dir.error(), c.error);
        } else {
            ASSERT_TRUE(dir) << dir.error();
            EXPECT_EQ(dir->native(), c.dir);
        }
    }
    // Working out the folder emits no events.
    EXPECT_TRUE(app.events().empty());
}

TEST(InstallDir, NoDataFolderIsAnError) {
    // The data folder's error is passed on after the "Unable to locate launcher data folder: "
    // prefix.
    testing::RecordingApp app(err("neither XDG_DATA_HOME nor HOME is set"));
    QuenrikManifest m;
    m.game_id = "quenrik";
    m.channel = "stable";
    auto dir = quenrik_install_dir(app, m);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(),
              "Unable to locate launcher data folder: neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace
}  // namespace pvl::modpack
