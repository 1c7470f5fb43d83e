/*
 * Tests for the manifest check, which gives each listed file a verdict (ok, changed, missing,
 * invalid manifest) in manifest order, counts those verdicts, keeps the expected and actual
 * digests, and sends one progress event per file. The fixture makes a temporary data folder with
 * the install folder at instances/<game>/<channel> under it and writes files there; helpers build
 * manifest entries and the exact JSON text each progress event must equal. The plain check takes a
 * manifest, a folder and an optional recorder. The command form finds the folder from the
 * recorder's data folder, takes the install lock and wraps the per-file events in an opening and a
 * closing event.
 */
#include "modpack/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modpack/fake_app.h"
#include "modpack/scratch.h"
#include "shell/commands.h"
#include "support/crypto.h"
#include "support/json.h"

namespace pvl::modpack {
namespace {

namespace fs = std::filesystem;
using testing::RecordingApp;
using testing::without_privileges;

// Builds a manifest entry whose second field is always left empty; a missing size means the file
// adds nothing to the declared byte totals.
QuenrikManifestFile entry(std::string path, std::string sha256,
                          std::optional<std::uint64_t> size = std::nullopt) {
    return {std::move(path), std::nullopt, std::move(sha256), size};
}

// Every test manifest shares these identity fields, so the install folder is always
// instances/quenrik/stable and the expected JSON can spell them out.
QuenrikManifest manifest_of(std::vector<QuenrikManifestFile> files) {
    QuenrikManifest m;
    m.game_id = "quenrik";
    m.channel = "stable";
    m.display_name = "Quenrik of Veskor";
    m.files = std::move(files);
    return m;
}

// Upper-cases a hex digest, to show that the expected digest is compared without regard to case
// while the result keeps it as written.
std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Builds the exact payload text of a progress event, fields in their written order. Message and
// path are pasted in without escaping, so this only works for texts with no quote or backslash;
// current_file_json is raw JSON, "null" for the opening and closing events.
std::string progress(const std::string& phase, const std::string& message,
                     const std::string& current_file_json, std::uint64_t index, std::uint64_t files,
                     std::uint64_t done, std::uint64_t total) {
    return R"({"phase":")" + phase + R"(","message":")" + message + R"(","currentFile":)" +
           current_file_json + R"(,"currentIndex":)" + std::to_string(index) + R"(,"totalFiles":)" +
           std::to_string(files) + R"(,"downloadedBytes":)" + std::to_string(done) +
           R"(,"totalBytes":)" + std::to_string(total) + "}";
}

class PackCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp makes the folder 0700; it is opened to 0755 so that a run without privileges can
        // still reach the folders below it.
        char name[] = "/tmp/pvl-check-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        ::chmod(root.c_str(), 0755);
        dir = root / "instances" / "quenrik" / "stable";
        fs::create_directories(dir);
    }
    void TearDown() override {
        // Permissions are added back to every entry, since some tests lock files and folders to
        // mode 0 and remove_all could not then go into them. Links are skipped so that their
        // targets are left as they are.
        for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
            std::error_code ec;
            if (!it->is_symlink())
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(root);
    }

    // Writes a file under the install folder and answers its digest.
    std::string put(const std::string& relative, const std::string& content) {
        const fs::path p = dir / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return crypto::sha256_hex(content);
    }

    fs::path root;  // the data folder
    fs::path dir;   // the install folder under it
};

// Eleven entries, one for each way a file can be judged, including duplicates and a path spelled
// with "./".
TEST_F(PackCheck, VerdictsCountsAndDigests) {
    const std::string ok = put("mods/ok.jar", "alpha");
    put("mods/changed.jar", "beta");
    const std::string caps = put("mods/caps.jar", "gamma");
    const std::string sized = put("mods/sized.jar", "delta");
    fs::create_symlink("ok.jar", dir / "mods/link.jar");
    fs::create_symlink("nowhere.jar", dir / "mods/dangling.jar");
    // Sixty-four characters but not hex; the /etc/passwd entry below has only 63. A malformed
    // digest makes the entry an invalid manifest before its path is looked at, whereas a
    // well-formed digest on the same path ends the check with an error (see the test after next).
    const std::string g64 = std::string(63, 'a') + "g";

    // Verdicts this list gives: a declared size that does not match (999 for a five-byte file) is
    // not checked; upper-case digests match; a link to ok.jar is followed; a dangling link counts
    // as missing.
    const auto m = manifest_of({
        entry("mods/ok.jar", ok, 5),
        entry("mods/changed.jar", crypto::sha256_hex("not beta"), 4),
        entry("mods/missing.jar", ok),
        entry("mods/caps.jar", upper(caps)),
        entry("mods/sized.jar", sized, 999),
        entry("/etc/passwd", ok.substr(1)),
        entry("../escape", g64, 1),
        entry("mods/link.jar", ok),
        entry("mods/dangling.jar", ok),
        entry("mods/ok.jar", ok),
        entry("./mods/ok.jar", ok),
    });
    RecordingApp app;
    auto r = check_quenrik_manifest_files(m, dir, &app);
    ASSERT_TRUE(r) << r.error();

    struct Want {
        FileStatus status;
        std::optional<std::string> actual;
    } want[] = {
        {FileStatus::ok, ok},
        {FileStatus::changed, crypto::sha256_hex("beta")},
        {FileStatus::missing, std::nullopt},
        {FileStatus::ok, caps},
        {FileStatus::ok, sized},
        {FileStatus::invalid_manifest, std::nullopt},
        {FileStatus::invalid_manifest, std::nullopt},
        {FileStatus::ok, ok},
        {FileStatus::missing, std::nullopt},
        {FileStatus::ok, ok},
        {FileStatus::ok, ok},
    };
    ASSERT_EQ(r->files.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const ModpackFileStatus& s = r->files[i];
        EXPECT_EQ(s.path, m.files[i].path);
        EXPECT_EQ(s.status, want[i].status) << s.path;
        EXPECT_EQ(s.expected_sha256, m.files[i].sha256);
        EXPECT_EQ(s.actual_sha256, want[i].actual) << s.path;
        EXPECT_EQ(s.size_bytes, m.files[i].size_bytes);
    }
    // Counts: six ok, one changed, two missing (missing.jar, dangling.jar), two invalid; any of
    // these besides ok makes ready false.
    EXPECT_EQ(r->total_files, 11u);
    EXPECT_EQ(r->ok_files, 6u);
    EXPECT_EQ(r->changed_files, 1u);
    EXPECT_EQ(r->missing_files, 2u);
    EXPECT_EQ(r->invalid_manifest_files, 2u);
    EXPECT_FALSE(r->ready);
    EXPECT_EQ(r->install_dir, dir.native());

    // One event per file, after its verdict, naming the path as written.
    auto events = app.events();
    // The last event carries index 11 of 11 and a byte total of 5+4+999+1 = 1009, the declared
    // sizes summed. Entries without a size add nothing, so the running count already equals the
    // total.
    ASSERT_EQ(events.size(), 11u);
    EXPECT_EQ(events[10].first, "quenrik-repair-progress");
    EXPECT_EQ(events[10].second, progress("checking", "Checking ./mods/ok.jar",
                                          R"("./mods/ok.jar")", 11, 11, 1009, 1009));
}

// The result serialises in declaration order. The expected digest stays as written (upper case)
// and the actual one is lower-case hex; a missing file writes null for its actual digest, and an
// entry without a size writes null for sizeBytes.
TEST_F(PackCheck, ResultIsWrittenInFieldOrder) {
    const std::string a = put("a b+c.jar", "x");
    const auto m = manifest_of({entry("a b+c.jar", upper(a), 1), entry("gone", a)});
    auto r = check_quenrik_manifest_files(m, dir, nullptr);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::write_compact(*r),
              R"({"gameId":"quenrik","displayName":"Quenrik of Veskor","channel":"stable",)"
              R"("installDir":")" +
                  dir.native() +
                  R"(","totalFiles":2,"okFiles":1,"missingFiles":1,"changedFiles":0,)"
                  R"("invalidManifestFiles":0,"ready":false,"files":[)"
                  R"({"path":"a b+c.jar","status":"ok","expectedSha256":")" +
                  upper(a) + R"(","actualSha256":")" + a +
                  R"(","sizeBytes":1},{"path":"gone","status":"missing","expectedSha256":")" + a +
                  R"(","actualSha256":null,"sizeBytes":null}]})");
}

// None of these files exist, so every verdict is missing, yet each still sends its event. The byte
// count runs 10, 10 (b has no size), 15 out of a total of 15.
TEST_F(PackCheck, EventsCountDeclaredSizes) {
    const auto m =
        manifest_of({entry("a", std::string(64, '0'), 10), entry("b", std::string(64, '1')),
                     entry("c", std::string(64, '2'), 5)});
    RecordingApp app;
    ASSERT_TRUE(check_quenrik_manifest_files(m, dir, &app));
    EXPECT_EQ(app.payloads(), (std::vector<std::string>{
                                  progress("checking", "Checking a", R"("a")", 1, 3, 10, 15),
                                  progress("checking", "Checking b", R"("b")", 2, 3, 10, 15),
                                  progress("checking", "Checking c", R"("c")", 3, 3, 15, 15),
                              }));
}

TEST_F(PackCheck, HugeDeclaredSizesDoNotWrapTheTotals) {
    const std::uint64_t max = UINT64_MAX;
    // Both digests are malformed, so neither file is read; their sizes still count, and UINT64_MAX
    // + 2 must stop at UINT64_MAX instead of wrapping round to 1.
    const auto m = manifest_of({entry("a", "bad", max), entry("b", "bad", 2)});
    RecordingApp app;
    ASSERT_TRUE(check_quenrik_manifest_files(m, dir, &app));
    EXPECT_EQ(declared_total_bytes(m), max);
    EXPECT_EQ(app.payloads().back(), progress("checking", "Checking b", R"("b")", 2, 2, max, max));
}

// A directory at an entry's path, an absolute path and a path that climbs out all end the whole
// check with an error instead of a verdict.
TEST_F(PackCheck, EndsWithThePathRuleOrHasherError) {
    const std::string ok = put("mods/ok.jar", "alpha");
    fs::create_directories(dir / "mods/folder.jar");
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {"mods/folder.jar", "Unable to read file: Is a directory"},
        {"/etc/passwd", "Manifest path must be relative: /etc/passwd"},
        {"mods/../../x", "Manifest path is not allowed: mods/../../x"},
    };
    for (const Case& c : cases) {
        RecordingApp app;
        auto r = check_quenrik_manifest_files(
            manifest_of({entry("mods/ok.jar", ok), entry(c.path, ok), entry("mods/ok.jar", ok)}),
            dir, &app);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
        // The first entry was judged and reported; the failing second entry sends nothing, and the
        // third is never reached.
        EXPECT_EQ(app.events().size(), 1u) << "only the file before it was reported";
    }
}

// Enough files that several threads read them: verdicts and events stay in manifest order, and
// the first failure in that order is the one answered, with an event for every file before it.
TEST_F(PackCheck, ManyFilesKeepTheirOrderAndTheFirstFailureWins) {
    // With 400 files the reads are spread over several threads, yet verdicts and events must still
    // come out in manifest order. Every seventh file, starting with the fourth, is given a wrong
    // digest.
    std::vector<QuenrikManifestFile> files;
    for (int i = 0; i < 400; ++i) {
        const std::string path = "mods/f" + std::to_string(i) + ".jar";
        const std::string digest = put(path, std::string(static_cast<std::size_t>(i), 'x'));
        files.push_back(entry(path, i % 7 == 3 ? crypto::sha256_hex("other") : digest, 1));
    }
    RecordingApp app;
    auto r = check_quenrik_manifest_files(manifest_of(files), dir, &app);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->files.size(), files.size());
    const auto payloads = app.payloads();
    ASSERT_EQ(payloads.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(r->files[i].path, files[i].path);
        EXPECT_EQ(r->files[i].status, i % 7 == 3 ? FileStatus::changed : FileStatus::ok) << i;
        // Each file declares one byte, so event i+1 carries i+1 bytes done out of 400.
        EXPECT_EQ(payloads[i], progress("checking", "Checking " + files[i].path,
                                        "\"" + files[i].path + "\"", i + 1, files.size(), i + 1,
                                        files.size()));
    }

    fs::create_directories(dir / "mods/folder.jar");
    auto failing = files;
    // Two failures, a bad path at 310 and a directory at 150. The earlier one in manifest order
    // must win even if a thread meets the later one first.
    failing[310] = entry("../late", files[310].sha256, 1);
    failing[150] = entry("mods/folder.jar", files[150].sha256, 1);
    RecordingApp failing_app;
    auto f = check_quenrik_manifest_files(manifest_of(failing), dir, &failing_app);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "Unable to read file: Is a directory");
    const auto sent = failing_app.payloads();
    // Only files 0 to 149 are reported, and their events are the same as in the run without
    // failures.
    ASSERT_EQ(sent.size(), 150u);
    EXPECT_EQ(sent.back(), payloads[149]);
}

// Each kind of entry that is not a regular file, whether a pipe, a socket, a device or a link to
// one of these, must be judged changed with no actual digest and without being read, and the check
// goes on to the next file.
TEST_F(PackCheck, WhatIsNoFileIsChangedUnreadAndTheHashCommandStillRefusesIt) {
    const std::string ok = put("mods/ok.jar", "alpha");
    const fs::path pipe = dir / "mods/pipe.jar";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        std::string kind;
        std::function<bool(const fs::path&)> make;
    } cases[] = {
        // The same pipe under another name, so that opening it lets a blocked reader go.
        {"pipe", [&](const fs::path& p) { return ::link(pipe.c_str(), p.c_str()) == 0; }},
        {"socket", testing::make_socket},
        {"link to /dev/null",
         [](const fs::path& p) { return ::symlink("/dev/null", p.c_str()) == 0; }},
        {"link to /dev/zero",
         [](const fs::path& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
        {"link to a pipe",
         [&](const fs::path& p) { return ::symlink(pipe.c_str(), p.c_str()) == 0; }},
        // Only root may make a device node; elsewhere the links above stand for it.
        {"device",
         [](const fs::path& p) {
             return ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
         }},
    };
    for (const Case& c : cases) {
        const fs::path at = dir / "mods/entry.jar";
        fs::remove(at);
        // Only the device case may fail to be made, because mknod needs root; any other failure
        // stops the test.
        if (!c.make(at)) {
            ASSERT_EQ(c.kind, "device") << "cannot make a " << c.kind;
            continue;
        }
        const auto m = manifest_of({entry("mods/entry.jar", ok, 5), entry("mods/ok.jar", ok, 5)});
        RecordingApp app;
        // A check that opened a pipe for reading would wait for a writer: opening the pipe once
        // lets it go, and the test fails instead of hanging.
        auto r = testing::answered_without_waiting(
            [&] { return check_quenrik_manifest_files(m, dir, &app); }, pipe);
        // The outer result means the call answered without blocking; the inner one is the check's
        // own result.
        ASSERT_TRUE(r) << c.kind << ": the check did not answer";
        ASSERT_TRUE(*r) << c.kind << ": " << r->error();
        const ModpackFileStatus& s = (*r)->files[0];
        EXPECT_EQ(s.status, FileStatus::changed) << c.kind;
        EXPECT_EQ(s.actual_sha256, std::nullopt) << c.kind;
        EXPECT_EQ((*r)->files[1].status, FileStatus::ok) << c.kind << ": the check went on";
        EXPECT_EQ((*r)->changed_files, 1u) << c.kind;
        EXPECT_EQ(app.events().size(), 2u) << c.kind;

        // The separate hash command must refuse the same entry with an error that names its path,
        // instead of hashing it.
        auto hashed =
            testing::answered_without_waiting([&] { return shell::hash_file(at.string()); }, pipe);
        ASSERT_TRUE(hashed) << c.kind << ": the hash command did not answer";
        ASSERT_FALSE(*hashed) << c.kind;
        EXPECT_EQ(hashed->error(), "Unable to read file: " + at.string() + " is not a regular file")
            << c.kind;
    }
}

// Runs without privileges, since root would read a mode-0 file anyway. A file that cannot be
// opened ends the check with an error, while a file inside a folder that cannot be entered is
// judged missing.
TEST_F(PackCheck, UnreadableFileEndsTheCheckAndALockedFolderIsMissing) {
    const std::string secret = put("secret.jar", "s");
    const std::string hidden = put("locked/hidden.jar", "h");
    ::chmod((dir / "secret.jar").c_str(), 0);
    ::chmod((dir / "locked").c_str(), 0);
    // Opens every folder from the install folder up to the data folder, so only the two mode-0
    // entries stand in the way.
    for (auto p = dir; p != root.parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);

    const std::string outcome = without_privileges([&] {
        auto locked = check_quenrik_manifest_files(
            manifest_of({entry("locked/hidden.jar", hidden)}), dir, nullptr);
        auto unreadable =
            check_quenrik_manifest_files(manifest_of({entry("secret.jar", secret)}), dir, nullptr);
        std::string verdict = !locked ? "error " + locked.error()
                              : locked->files[0].status == FileStatus::missing ? "missing"
                                                                               : "not missing";
        return verdict + "|" + (unreadable ? "no error" : unreadable.error());
    });
    EXPECT_EQ(outcome, "missing|Unable to open file: Permission denied");
}

// A byte 0xFF that is not UTF-8 in the folder name is replaced with U+FFFD (EF BF BD), both in the
// result field and in its JSON.
TEST_F(PackCheck, InstallDirIsTextWithReplacementCharacters) {
    const fs::path odd = root / "caf\xFF";
    fs::create_directories(odd);
    auto r = check_quenrik_manifest_files(manifest_of({}), odd, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->install_dir, root.native() + "/caf\xEF\xBF\xBD");
    EXPECT_NE(json::write_compact(*r).find("caf\xEF\xBF\xBD\""), std::string::npos);
}

// The command sends an opening event (index 0, no file, 0 of 3 bytes), one event per file, and a
// closing "ready" event at index 2 of 2. The install folder comes from the recorder's data folder.
TEST_F(PackCheck, CommandEmitsOpeningPerFileAndClosingEvents) {
    const std::string a = put("mods/a.jar", "a");
    const std::string b = put("b.dat", "bb");
    RecordingApp app(root);
    auto r =
        check_quenrik_install(app, manifest_of({entry("mods/a.jar", a, 1), entry("b.dat", b, 2)}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->ready);
    EXPECT_EQ(r->install_dir, dir.native());
    EXPECT_EQ(app.payloads(),
              (std::vector<std::string>{
                  progress("checking", "Checking Quenrik files", "null", 0, 2, 0, 3),
                  progress("checking", "Checking mods/a.jar", R"("mods/a.jar")", 1, 2, 1, 3),
                  progress("checking", "Checking b.dat", R"("b.dat")", 2, 2, 3, 3),
                  progress("ready", "Quenrik is ready", "null", 2, 2, 3, 3),
              }));
}

// An empty manifest is ready at once, with just the opening and closing events.
TEST_F(PackCheck, CommandOverAnEmptyManifestOrAMissingFolder) {
    RecordingApp empty_app(root);
    auto empty = check_quenrik_install(empty_app, manifest_of({}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->ready);
    EXPECT_EQ(empty->total_files, 0u);
    EXPECT_EQ(empty_app.payloads(),
              (std::vector<std::string>{
                  progress("checking", "Checking Quenrik files", "null", 0, 0, 0, 0),
                  progress("ready", "Quenrik is ready", "null", 0, 0, 0, 0),
              }));

    // With a data folder that does not exist, the check must not create it: file a is missing and
    // b has a malformed digest.
    RecordingApp app(root / "never-made");
    auto r = check_quenrik_install(
        app, manifest_of({entry("a", std::string(64, 'a'), 7), entry("b", "bad", 1)}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->missing_files, 1u);
    EXPECT_EQ(r->invalid_manifest_files, 1u);
    EXPECT_FALSE(fs::exists(root / "never-made"));
    auto payloads = app.payloads();
    ASSERT_EQ(payloads.size(), 4u);
    // The closing needsUpdate event carries index 0, where ready carries the file count, and 8 of
    // 8 bytes (7+1).
    EXPECT_EQ(payloads.back(), progress("needsUpdate", "Quenrik needs files", "null", 0, 2, 8, 8));
}

// Runs the check command on another thread while the install folder's lock is held as `mode`
// says, and answers its events once it has answered. The lock is let go once the check has said
// it waits or has sent its closing event, whichever comes first.
struct LockedRun {
    std::vector<std::string> events;
    bool waited = false;
};

// The lock is taken on this thread before the command starts, so the command finds it already
// held.
LockedRun check_while_held(const fs::path& root, const QuenrikManifest& m, InstallLock::Mode mode) {
    const fs::path dir = root / "instances/quenrik/stable";
    auto taken = InstallLock::take(dir, mode, [] {});
    EXPECT_TRUE(taken && taken->held());
    std::optional<InstallLock> held;
    if (taken)
        held.emplace(std::move(taken).value());
    RecordingApp app(root);
    // The recorder is shared with the command's thread, so payloads are only read through its own
    // calls.
    auto run = std::async(std::launch::async, [&] { return check_quenrik_install(app, m); });
    LockedRun out;
    const std::string waiting =
        progress("waiting", "Waiting for another Quenrik check or repair to finish", "null", 0,
                 m.files.size(), 0, declared_total_bytes(m));
    // Waits for either the waiting event or a closing one. Releasing the lock before this point
    // would let an exclusive-lock run finish without ever waiting, and never releasing it would
    // block forever.
    EXPECT_TRUE(app.wait_for([&](const std::string& p) {
        return p == waiting || p.starts_with(R"({"phase":"ready")") ||
               p.starts_with(R"({"phase":"needsUpdate")");
    }));
    const std::vector<std::string> so_far = app.payloads();
    // Taken before the lock is released, so that waited reflects whether the command blocked on
    // the held lock.
    out.waited = std::find(so_far.begin(), so_far.end(), waiting) != so_far.end();
    held.reset();
    EXPECT_TRUE(run.get());
    out.events = app.payloads();
    return out;
}

TEST_F(PackCheck, CommandWaitsForARepairButNotForAnotherCheck) {
    const std::string a = put("mods/a.jar", "a");
    const auto m = manifest_of({entry("mods/a.jar", a, 1)});
    const std::vector<std::string> events = {
        progress("checking", "Checking Quenrik files", "null", 0, 1, 0, 1),
        progress("checking", "Checking mods/a.jar", R"("mods/a.jar")", 1, 1, 1, 1),
        progress("ready", "Quenrik is ready", "null", 1, 1, 1, 1),
    };

    // A shared lock, as another check holds it, lets the command go straight through with its
    // usual three events.
    LockedRun beside_a_check = check_while_held(root, m, InstallLock::Mode::shared);
    EXPECT_FALSE(beside_a_check.waited);
    EXPECT_EQ(beside_a_check.events, events);

    // An exclusive lock, as a repair holds it, makes the command send the waiting event first;
    // after that come the same three events as before.
    LockedRun during_a_repair = check_while_held(root, m, InstallLock::Mode::exclusive);
    EXPECT_TRUE(during_a_repair.waited);
    std::vector<std::string> waited = {progress(
        "waiting", "Waiting for another Quenrik check or repair to finish", "null", 0, 1, 0, 1)};
    waited.insert(waited.end(), events.begin(), events.end());
    EXPECT_EQ(during_a_repair.events, waited);

    // The lock lies beside the install folder, hidden, and nothing of it inside.
    EXPECT_TRUE(fs::is_regular_file(root / "instances/quenrik/.stable.lock"));
    // The lock file lies beside the install folder, so the folder tree holds only the pack's own
    // files.
    EXPECT_EQ(testing::tree(dir), (std::vector<std::string>{"mods/", "mods/a.jar"}));
}

// The install folder is removed first. When the check sends its opening event, a repair begins on
// another thread: it takes the exclusive lock (possibly waiting for it) and writes the file.
// Either way the check must report the file as missing, and the file must exist once the repair
// has finished.
TEST_F(PackCheck, ACheckOfAFreshInstallAnswersWhatWasThereBeforeARepairThatBeginsDuringIt) {
    fs::remove_all(root / "instances");
    const auto m = manifest_of({entry("mods/a.jar", crypto::sha256_hex("a"), 1)});
    RecordingApp app(root);
    // Once the check has taken what lock it takes, a repair in another window begins and puts
    // the file in place, or waits for the check.
    std::promise<void> began;
    std::thread repair;
    // The hook runs on the check's thread, which blocks until the repair has either begun waiting
    // or finished writing; this fixes the order between the two.
    app.on_emit = [&](const std::string& payload) {
        if (payload != progress("checking", "Checking Quenrik files", "null", 0, 1, 0, 1))
            return;
        repair = std::thread([&] {
            bool waited = false;
            // The third argument is called when the lock has to wait; here it lets the check go on
            // while the repair stays blocked.
            const auto lock = InstallLock::take(dir, InstallLock::Mode::exclusive, [&] {
                waited = true;
                began.set_value();
            });
            put("mods/a.jar", "a");
            if (!waited)
                began.set_value();
        });
        began.get_future().wait();
    };
    auto r = check_quenrik_install(app, m);
    if (repair.joinable())
        repair.join();
    ASSERT_TRUE(r) << r.error();
    // The answer is what the folder held before the repair, even though the file exists by the
    // end.
    EXPECT_EQ(r->missing_files, 1u);
    EXPECT_FALSE(r->ready);
    EXPECT_EQ(app.payloads().back(),
              progress("needsUpdate", "Quenrik needs files", "null", 0, 1, 1, 1));
    EXPECT_TRUE(fs::is_regular_file(dir / "mods/a.jar"));
}

// A missing data folder and a game id of ".." both fail before the opening event, so no event is
// sent at all.
TEST_F(PackCheck, CommandFailuresBeforeTheCheckSendNoEvent) {
    const auto m = manifest_of({entry("a", std::string(64, 'a'))});
    RecordingApp no_folder;
    auto r = check_quenrik_install(no_folder, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unable to locate launcher data folder: no data folder");
    EXPECT_TRUE(no_folder.events().empty());

    RecordingApp app(root);
    auto climbing = m;
    climbing.game_id = "..";
    r = check_quenrik_install(app, climbing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Manifest path is not allowed: ..");
    EXPECT_TRUE(app.events().empty());

    // A failure inside the check keeps the events sent so far and sends no closing one.
    fs::create_directories(dir / "a");
    // Here the opening event is sent, then a directory at the path ends the check, so the count is
    // one: no per-file event for "a" and no closing event.
    r = check_quenrik_install(app, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unable to read file: Is a directory");
    EXPECT_EQ(app.events().size(), 1u);
}

}  // namespace
}  // namespace pvl::modpack
