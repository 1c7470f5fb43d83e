/*
 * Tests the lookup of the launcher's folders and the detection of a local player profile from
 * their files. The tests cover the candidate folders built from APPDATA and HOME, the choice of
 * the primary one, how a name and an id are taken from one account record, and how
 * detect_local_minecraft_profile_answer walks the folders and the two files in each. Each case
 * sets up its own home folder and environment through LauncherHome, or through ScratchDir with
 * ScopedEnv. detected() is the common entry point, and its compact JSON text is compared with
 * answers built by profile_json. The last test goes through shell::dispatch_command to check that
 * the command answers synchronously and succeeds even when nothing is found.
 */
#include "modpack/launcher_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modpack/fake_app.h"
#include "modpack/scratch.h"
#include "shell/dispatch.h"
#include "support/fixtures.h"
#include "support/json.h"

namespace pvl::modpack {
namespace {

namespace fs = std::filesystem;
using testing::LauncherHome;
using testing::write_file;

// Returns the text of a saved launcher file from the "minecraft-launcher" fixture set, so a case
// can write it under the name the detector reads.
std::string fixture(const std::string& name) {
    return pvl::testing::read_fixture("minecraft-launcher", name);
}

// The answer as the page gets it: compact JSON or null.
std::string detected() {
    // A found-nothing result is still a value, the text "null", so an empty optional counts as a
    // failure here.
    auto answer = detect_local_minecraft_profile_answer();
    EXPECT_TRUE(answer);
    // On failure this yields an empty string, so the caller's comparison fails with a readable
    // message and no empty optional is dereferenced.
    return answer ? *answer : std::string();
}

// Builds the expected answer in the detector's member order: name, uuid, source. uuid_json is
// spliced in raw, so callers pass either a quoted string or null; profile_json("Ay", "null") gives
// {"name":"Ay","uuid":null,"source":"Minecraft Launcher"}.
std::string profile_json(const std::string& name, const std::string& uuid_json) {
    return R"({"name":")" + name + R"(","uuid":)" + uuid_json +
           R"(,"source":"Minecraft Launcher"})";
}

// With both variables unset there is no candidate, and the primary lookup fails with the fixed
// message. APPDATA alone gives one candidate, HOME adds two more after it, and this order is
// compared exactly.
TEST(LauncherDir, CandidatesFromAppdataAndHome) {
    pvl::testing::ScopedEnv env;
    env.unset("APPDATA");
    env.unset("HOME");
    EXPECT_TRUE(minecraft_launcher_dirs().empty());
    auto none = primary_minecraft_launcher_dir();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Unable to locate the Minecraft Launcher folder.");

    env.set("APPDATA", "relative/roaming");
    // The APPDATA value is joined as given, without being made absolute.
    EXPECT_EQ(minecraft_launcher_dirs(), std::vector<fs::path>{"relative/roaming/.minecraft"});
    env.set("HOME", "/home/player");
    EXPECT_EQ(minecraft_launcher_dirs(),
              (std::vector<fs::path>{"relative/roaming/.minecraft",
                                     "/home/player/Library/Application Support/minecraft",
                                     "/home/player/.minecraft"}));
    // A value that is not UTF-8 adds nothing.
    env.set("APPDATA", "/roaming\xff");
    // Only the APPDATA candidate is dropped; the two built from HOME remain.
    EXPECT_EQ(minecraft_launcher_dirs().size(), 2u);
}

TEST(LauncherDir, PrimaryIsTheFirstThatExistsElseHomesDotMinecraft) {
    // What stands at APPDATA/.minecraft, HOME/Library/Application Support/minecraft and
    // HOME/.minecraft: ' ' nothing, 'd' a folder, 'f' a plain file, 'x' a dangling link,
    // 'l' a link to a folder.
    struct Case {
        const char* entries;
        bool appdata;
        const char* home;  // nullptr: unset
        int primary;       // index of the candidate given; -1: no candidate at all
    };
    // Example trace: {" xd", true, "home", 2} has nothing at APPDATA, a dangling link at Library
    // and a folder at HOME/.minecraft, so the link is passed over and index 2 is chosen. With
    // nothing usable and HOME valid, the answer is still index 2; without HOME it is index 0, or
    // an error when APPDATA is unset too.
    const std::vector<Case> cases = {
        // None exists: the Linux launcher's own folder, where it will look for the profile.
        {"   ", true, "home", 2},
        {"   ", false, "home", 2},
        {"xx ", true, "home", 2},
        // HOME unusable: the first candidate.
        {"   ", true, nullptr, 0},
        {"   ", true, "home\xff", 0},
        {"   ", false, nullptr, -1},
        // Otherwise the first that exists, whatever kind of entry it is.
        {"ddd", true, "home", 0},
        {" dd", true, "home", 1},
        {"  d", true, "home", 2},
        {"d  ", true, "home", 0},
        {" d ", true, "home", 1},
        {" d ", false, "home", 1},
        {"  f", true, "home", 2},
        {" xd", true, "home", 2},
        {" l ", true, "home", 1},
        {"f  ", true, nullptr, 0},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh scratch root and environment, so entries made by one case never
        // affect the next.
        testing::ScratchDir root;
        pvl::testing::ScopedEnv env;
        // The APPDATA path is computed even when the variable stays unset, so candidates[0] always
        // exists for comparison; {" d ", false, "home", 1} still expects the Library candidate at
        // index 1.
        const fs::path appdata = root / "roaming";
        c.appdata ? env.set("APPDATA", appdata.string()) : env.unset("APPDATA");
        // HOME is the scratch root joined with the case's name, so "home\xff" produces a HOME
        // value that is not UTF-8, which the lookup ignores.
        c.home ? env.set("HOME", (root / c.home).string()) : env.unset("HOME");
        const std::vector<fs::path> candidates = {
            appdata / ".minecraft", root / "home/Library/Application Support/minecraft",
            root / "home/.minecraft"};
        for (int i = 0; i < 3; ++i) {
            const fs::path& at = candidates[static_cast<std::size_t>(i)];
            // Parents are created for every slot, including ' ' ones, so an absent entry means
            // only its last path component is missing.
            fs::create_directories(at.parent_path());
            // ' ' matches no label and leaves the slot empty.
            switch (c.entries[i]) {
                case 'd':
                    fs::create_directories(at);
                    break;
                case 'f':
                    write_file(at, "");
                    break;
                case 'x':
                    // The relative target "nowhere" resolves against the link's own folder, where
                    // nothing of that name is made, so the link dangles.
                    fs::create_symlink("nowhere", at);
                    break;
                case 'l':
                    fs::create_directories(root / "elsewhere");
                    fs::create_symlink(root / "elsewhere", at);
                    break;
            }
        }
        // The label identifies the failing row in messages, since all rows run inside one test.
        const std::string label = std::string("[") + c.entries + "] APPDATA " +
                                  (c.appdata ? "set" : "unset") + ", HOME " +
                                  (c.home ? c.home : "unset");
        auto primary = primary_minecraft_launcher_dir();
        // Only the row with both APPDATA and HOME unset expects no candidate.
        if (c.primary < 0) {
            ASSERT_FALSE(primary) << label;
            EXPECT_EQ(primary.error(), "Unable to locate the Minecraft Launcher folder.");
            continue;
        }
        ASSERT_TRUE(primary) << label;
        // The comparison is of exact paths, so the result must keep the spelling built from the
        // environment values, not a resolved or canonical form.
        EXPECT_EQ(*primary, candidates[static_cast<std::size_t>(c.primary)]) << label;
    }
}

// Trimming removes Unicode white space at both ends, including the ideographic space, the no-break
// space, the paragraph separator and NEL, and keeps inner spaces such as the one in "na me".
TEST(LauncherDir, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space(" \t\n name \r"), "name");
    EXPECT_EQ(trim_white_space("\u3000\u00a0na me\u2029\u0085"), "na me");
    EXPECT_EQ(trim_white_space("\u200b name"), "\u200b name");  // zero width is no white space
    EXPECT_EQ(trim_white_space(" \u2003 "), "");
    // An invalid byte before the trailing space does not stop the trim; the byte itself is kept.
    EXPECT_EQ(trim_white_space("a\xff "), "a\xff");
}

// Rules shown by the cases: the name is the first trimmed, non-empty string among
// minecraftProfile.name, displayName and username. The id is minecraftProfile.id, else uuid,
// trimmed, or null. A record with no usable name gives no profile at all, and a non-object
// minecraftProfile is ignored, as in the "Steve" string row that falls to displayName D.
TEST(LauncherAccount, NameAndIdFromTheRecordByTheTextRule) {
    struct Case {
        std::string record;
        std::string answer;  // "null": no result
    };
    const std::vector<Case> cases = {
        {R"({"minecraftProfile":{"name":"  Steve ","id":" abc "},"displayName":"D"})",
         profile_json("Steve", R"("abc")")},
        {R"({"minecraftProfile":{"name":"   ","id":"abc"},"displayName":"D","username":"U"})",
         profile_json("D", R"("abc")")},
        {R"({"minecraftProfile":{"name":5},"displayName":" ","username":"U"})",
         profile_json("U", "null")},
        {R"({"minecraftProfile":{"name":"Steve"},"uuid":"u-1"})",
         profile_json("Steve", R"("u-1")")},
        {R"({"minecraftProfile":{"name":"Steve","id":""},"uuid":" "})",
         profile_json("Steve", "null")},
        {R"({"minecraftProfile":"Steve","displayName":"D","uuid":"u"})",
         profile_json("D", R"("u")")},
        {R"({"displayName":["D"],"username":null})", "null"},
        {R"({})", "null"},
        {R"("Steve")", "null"},
    };
    for (const Case& c : cases) {
        // Every record here is valid JSON, so this test exercises field selection only, not
        // parsing.
        auto record = json::parse(c.record);
        ASSERT_TRUE(record) << c.record;
        auto profile = minecraft_profile_from_account(*record);
        // The write_compact output is compared byte for byte, so the member order and spacing of
        // the profile are part of the check.
        EXPECT_EQ(profile ? json::write_compact(*profile) : "null", c.answer) << c.record;
    }
}

// Each fixture is written alone under the file name the detector reads, so both the accounts and
// the profiles layouts pass through the same detection. The minimal-empty accounts file and the v3
// profiles file yield "null".
TEST(LocalProfile, RealLauncherFiles) {
    struct Case {
        std::string file;
        std::string as;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"launcher_accounts.mojang-2021.json", "launcher_accounts.json",
         profile_json("Koalt45", R"("49023baf759c45c7a15c121c77631dd0")")},
        {"launcher_accounts.xbox-2023.json", "launcher_accounts.json",
         profile_json("Felipe_Rosemberg", R"("9b9ec2049961490b9f1c3e15090ca00b")")},
        {"launcher_accounts.xbox-2025.json", "launcher_accounts.json",
         profile_json("theDevilsVoice", R"("f7a3413b14d04c069196e800c7ccf047")")},
        {"launcher_accounts.minimal-empty.json", "launcher_accounts.json", "null"},
        // The account entry has no name of its own; its only profile has one.
        {"launcher_profiles.legacy-authdb-2018.json", "launcher_profiles.json",
         profile_json("Boweeton", "null")},
        // The first entry by key, not the selected user.
        {"launcher_profiles.old-format-offline.json", "launcher_profiles.json",
         profile_json("sdfdsf", R"("0721000a-602e-3c03-803a-30316ec1886c")")},
        {"launcher_profiles.v3.json", "launcher_profiles.json", "null"},
    };
    for (const Case& c : cases) {
        // A fresh LauncherHome per case means the one written file is the only input.
        LauncherHome home;
        write_file(home.dot_minecraft() / c.as, fixture(c.file));
        EXPECT_EQ(detected(), c.answer) << c.file;
    }
}

// Rules shown by the cases: accounts is an object keyed by local id. The active id is trimmed and
// tried first; if it is not a string, names no account, or names one without a usable name,
// entries are tried in key order, so "a" comes before "b" whatever their order in the text.
// Accounts given as an array, or holding only blank names, yield "null".
TEST(LocalProfile, AccountOrderAndTheActiveAccount) {
    struct Case {
        std::string accounts;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {R"({"accounts":{"b":{"username":"Bee"},"a":{"username":"Ay"}}})",
         profile_json("Ay", "null")},
        {R"({"activeAccountLocalId":" b ","accounts":{"b":{"username":"Bee"},"a":{"username":"Ay"}}})",
         profile_json("Bee", "null")},
        // An active account without a name gives way to the first named one by key.
        {R"({"activeAccountLocalId":"a","accounts":{"a":{"username":" "},"c":{"username":"Cee"},)"
         R"("b":{"displayName":"Bee"}}})",
         profile_json("Bee", "null")},
        {R"({"activeAccountLocalId":"zz","accounts":{"c":{"username":"Cee"}}})",
         profile_json("Cee", "null")},
        {R"({"activeAccountLocalId":7,"accounts":{"c":{"username":"Cee"}}})",
         profile_json("Cee", "null")},
        {R"({"accounts":[{"username":"Cee"}]})", "null"},
        {R"({"accounts":{"a":{"username":""}}})", "null"},
    };
    for (const Case& c : cases) {
        LauncherHome home;
        write_file(home.dot_minecraft() / "launcher_accounts.json", c.accounts);
        EXPECT_EQ(detected(), c.answer) << c.accounts;
    }
}

// Rules shown by the cases: authenticationDatabase entries are tried in key order, and an entry's
// own displayName and uuid come first. Failing those, its profiles object is searched in key
// order, so p1 is tried before p2 and its name One is chosen over the blank displayName. Entry x,
// whose only profile has an id but no name, is skipped entirely and y answers with a null uuid.
TEST(LocalProfile, ProfilesFileEntriesAndTheirProfiles) {
    struct Case {
        std::string profiles;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {R"({"authenticationDatabase":{"x":{"displayName":" Alex ","uuid":" 1-2 "}}})",
         profile_json("Alex", R"("1-2")")},
        {R"({"authenticationDatabase":{"x":{"displayName":"","profiles":{"p2":{"displayName":"Two"},)"
         R"("p1":{"name":"One","id":"id-1","displayName":" "}}}}})",
         profile_json("One", R"("id-1")")},
        {R"({"authenticationDatabase":{"x":{"profiles":{"p":{"id":"i"}}},"y":{"displayName":"Why"}}})",
         profile_json("Why", "null")},
        {R"({"authenticationDatabase":{}})", "null"},
        {R"({"authenticationDatabase":[{"displayName":"Alex"}]})", "null"},
    };
    for (const Case& c : cases) {
        LauncherHome home;
        write_file(home.dot_minecraft() / "launcher_profiles.json", c.profiles);
        EXPECT_EQ(detected(), c.answer) << c.profiles;
    }
}

// The search order shown here: candidate folders in order (APPDATA, Library, HOME/.minecraft), and
// within each folder launcher_accounts.json before launcher_profiles.json. The first file that
// gives a name ends the search.
TEST(LocalProfile, FoldersInOrderEachAccountsFileFirstOddFilesPassedOver) {
    LauncherHome home;
    const fs::path appdata = home.home() / "roaming";
    home.env().set("APPDATA", appdata.string());
    // APPDATA points at a folder not yet created and no launcher file exists anywhere, so the
    // answer is "null".
    EXPECT_EQ(detected(), "null");

    write_file(home.dot_minecraft() / "launcher_accounts.json",
               R"({"accounts":{"a":{"username":"Third"}}})");
    EXPECT_EQ(detected(), profile_json("Third", "null"));
    // The profiles file of an earlier folder wins over the accounts file of a later one.
    write_file(home.library_dir() / "launcher_profiles.json",
               R"({"authenticationDatabase":{"a":{"displayName":"Second"}}})");
    EXPECT_EQ(detected(), profile_json("Second", "null"));
    // In one folder the accounts file comes first.
    write_file(appdata / ".minecraft/launcher_profiles.json",
               R"({"authenticationDatabase":{"a":{"displayName":"First profiles"}}})");
    EXPECT_EQ(detected(), profile_json("First profiles", "null"));
    write_file(appdata / ".minecraft/launcher_accounts.json",
               R"({"accounts":{"a":{"username":"First accounts"}}})");
    EXPECT_EQ(detected(), profile_json("First accounts", "null"));

    // A byte-order mark, text after the value, bytes that are not UTF-8, a folder in the file's
    // place: each is passed over like a missing file.
    const std::string good = R"({"accounts":{"a":{"username":"First accounts"}}})";
    for (const std::string& odd :
         {"\xEF\xBB\xBF" + good, good + " {}",
          std::string(R"({"accounts":{"a":{"username":"F)") + "\xff" + R"("}}})"}) {
        write_file(appdata / ".minecraft/launcher_accounts.json", odd);
        // The empty profiles file beside the odd accounts file is unreadable too, so the search
        // moves on to the Library folder and finds "Second".
        write_file(appdata / ".minecraft/launcher_profiles.json", "");
        EXPECT_EQ(detected(), profile_json("Second", "null")) << odd;
    }
    fs::remove(appdata / ".minecraft/launcher_accounts.json");
    // A directory standing where the accounts file is expected is passed over in the same way.
    fs::create_directories(appdata / ".minecraft/launcher_accounts.json");
    EXPECT_EQ(detected(), profile_json("Second", "null"));

    // A pipe in the file's place is passed over at once: the detection runs on the window's
    // thread and must not wait for a writer.
    const fs::path pipe = appdata / ".minecraft/launcher_profiles.json";
    fs::remove(pipe);
    // mkfifo makes a named pipe that no process writes to. The answer "Second" shows the pipe is
    // treated as unreadable and the search continues to the Library folder.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(testing::answered_without_waiting(detected, pipe), profile_json("Second", "null"));
}

TEST(LocalProfile, AFileWithoutEndIsPassedOver) {
    LauncherHome home;
    fs::create_directories(home.dot_minecraft());
    // Read only as far as a generous bound, then passed over like any unreadable file.
    fs::create_symlink("/dev/zero", home.dot_minecraft() / "launcher_accounts.json");
    write_file(home.dot_minecraft() / "launcher_profiles.json",
               R"({"authenticationDatabase":{"a":{"displayName":"Steve"}}})");
    EXPECT_EQ(detected(), profile_json("Steve", "null"));
    fs::remove(home.dot_minecraft() / "launcher_profiles.json");
    fs::create_symlink("/dev/zero", home.dot_minecraft() / "launcher_profiles.json");
    // With both files endless and no other folder holding files, the answer is "null".
    EXPECT_EQ(detected(), "null");
}

TEST(LocalProfile, TheCommandAnswersAtOnceAndNeverFails) {
    LauncherHome home;
    testing::RecordingApp app;
    // The command receives arguments it does not use, and the responder records the ok flag and
    // the text it is given.
    auto call = [&] {
        std::optional<std::pair<bool, std::string>> answer;
        desktop::Invoke invoke{"detect_local_minecraft_profile", R"({"ignored":1})",
                               desktop::Caller{},
                               desktop::Responder([&](bool ok, std::string text) {
                                   answer.emplace(ok, std::move(text));
                               })};
        // True means the dispatcher recognized the command name.
        EXPECT_TRUE(shell::dispatch_command(invoke, app));
        // Synchronous: answered before the dispatcher returned.
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(std::make_pair(false, std::string()));
    };
    // Finding nothing is still a success, carrying the text "null".
    EXPECT_EQ(call(), std::make_pair(true, std::string("null")));
    write_file(home.dot_minecraft() / "launcher_accounts.json",
               fixture("launcher_accounts.xbox-2023.json"));
    // The command returns the same text the detector gave for this fixture in RealLauncherFiles.
    EXPECT_EQ(call(), std::make_pair(true, profile_json("Felipe_Rosemberg",
                                                        R"("9b9ec2049961490b9f1c3e15090ca00b")")));
}

}  // namespace
}  // namespace pvl::modpack
