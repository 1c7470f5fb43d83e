/*
 * Tests repair_quenrik_install end to end against the pack host. The tests pin the exact sequence
 * of progress events, which files are downloaded, removed or kept, and the launcher profile. They
 * also cover the install folder's lock across threads and processes, and failures that must stop
 * before files are touched. The Repair fixture trims the sample manifest to the three smallest
 * mods plus servers.dat, with mods as the only clean-up folder, so most tests work on four files.
 * Expected events are built with progress(), and mark() before a run with last_run() after it
 * isolates that run's payloads. Multi-process tests spawn pvl_repair_once_driver with the test's
 * environment and read its output file.
 */
#include "modpack/repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modpack/check.h"
#include "modpack/download.h"
#include "modpack/fake_app.h"
#include "modpack/install_dir.h"
#include "modpack/install_lock.h"
#include "modpack/pack_standin.h"
#include "modpack/scratch.h"
#include "shell/dispatch.h"
#include "support/crypto.h"
#include "support/json.h"
#include "support/sanitized.h"

namespace pvl::modpack {
namespace {

namespace fs = std::filesystem;
using testing::progress;
using testing::read_file;
using testing::tree;
using testing::write_file;

std::uint64_t size_of(const QuenrikManifestFile& f) {
    // A file with no declared size counts as zero in every expected total.
    return f.size_bytes.value_or(0);
}

class Repair : public ::testing::Test {
  protected:
    void SetUp() override {
        sample = testing::sample_manifest();
        manifest = sample;
        // The three smallest mods keep downloads short; servers.dat adds a pack file outside the
        // mods folder.
        manifest.files = testing::smallest_mods(sample, 3);
        manifest.files.push_back(testing::sample_file(sample, "servers.dat"));
        // Only files under mods that the manifest does not list are removed as left-overs.
        manifest.remove_extra_files_under = std::vector<std::string>{"mods"};
    }

    Result<ModpackCheckResult> repair() {
        // Notices go to a captured file, so tests can compare exactly what the repair printed.
        return repair_quenrik_install(app, manifest, notices.file());
    }
    // The events of the last run only.
    std::vector<std::string> last_run() {
        std::vector<std::string> all = app.payloads();
        // before_run is the payload count taken by mark(); skipping that many leaves only the
        // events of this run.
        return std::vector<std::string>(all.begin() + static_cast<long>(before_run), all.end());
    }
    void mark() { before_run = app.payloads().size(); }

    // The per-file events of one check over `manifest`.
    std::vector<std::string> checking() const {
        std::vector<std::string> out;
        // running carries the declared bytes checked so far. For example, sizes 10 and 20 give
        // events with 10 and then 30, at indices 1 and 2.
        std::uint64_t running = 0, i = 0;
        for (const auto& f : manifest.files) {
            running += size_of(f);
            out.push_back(progress("checking", "Checking " + f.path, f.path, ++i,
                                   manifest.files.size(), running, all_total()));
        }
        return out;
    }
    std::uint64_t all_total() const {
        std::uint64_t total = 0;
        for (const auto& f : manifest.files)
            total += size_of(f);
        return total;
    }
    std::string opening() const {
        // The event that opens every check: index 0, no bytes yet, and the total of all declared
        // sizes.
        return progress("checking", "Checking Quenrik files", std::nullopt, 0,
                        manifest.files.size(), 0, all_total());
    }
    // Requests counted by the pack host. Tests reset the host before a run whose requests they
    // count.
    static std::size_t file_requests() { return testing::standin_requests(); }

    testing::ThroughStandin through;
    testing::LauncherHome home;
    testing::ScratchDir data;
    testing::RecordingApp app{data.path()};
    fs::path install = data / "instances/quenrik/stable";
    testing::Notices notices;
    QuenrikManifest sample;
    QuenrikManifest manifest;
    std::size_t before_run = 0;
};

using Events = std::vector<std::string>;

// Lets an expected sequence be written in the order the events are sent.
Events operator+(Events a, const Events& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Repair, FirstInstallThenARepairOfWhatChanged) {
    const auto& f = manifest.files;
    const std::uint64_t total = all_total();
    mark();
    auto first = repair();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->ready);
    Events downloads;
    std::uint64_t done = 0;
    // Each file gives two events: before its download with the bytes done so far, and after it
    // with its size added, at index k+1 of 4.
    for (std::size_t k = 0; k < f.size(); ++k) {
        downloads.push_back(
            progress("installing", "Installing " + f[k].path, f[k].path, k + 1, 4, done, total));
        done += size_of(f[k]);
        downloads.push_back(
            progress("installing", "Installed " + f[k].path, f[k].path, k + 1, 4, done, total));
    }
    // A first install goes: opening event, a check of every file, the downloads, clean-up, profile
    // setup and verifying, a second full check, then ready. The setup, verifying and ready events
    // carry 4 of 4 and the full total.
    const Events expected_first =
        Events{opening()} + checking() + downloads +
        Events{progress("setup", "Removing old Quenrik files", std::nullopt, 4, 4, total, total),
               progress("setup", "Setting up Minecraft Launcher profile", std::nullopt, 4, 4, total,
                        total),
               progress("verifying", "Verifying Quenrik files", std::nullopt, 4, 4, total, total)} +
        checking() +
        Events{progress("ready", "Quenrik is ready", std::nullopt, 4, 4, total, total)};
    EXPECT_EQ(last_run(), expected_first);
    // Nothing to remove yet, so nothing was printed.
    EXPECT_EQ(notices.text(), "");
    for (const auto& file : f)
        EXPECT_EQ(crypto::sha256_hex(*read_file(install / file.path)), file.sha256) << file.path;
    auto profiles = json::parse(*read_file(home.dot_minecraft() / "launcher_profiles.json"));
    ASSERT_TRUE(profiles);
    EXPECT_EQ(profiles->find("profiles")->find("play-veskor-quenrik")->find("gameDir")->as_string(),
              install.string());

    // One archive changed, one deleted and declared without a size now, two left-overs.
    write_file(install / f[0].path, "tampered");
    fs::remove(install / f[2].path);
    // f refers to manifest.files, so from here f[2] counts as zero in all_total() and checking().
    // The repair must still fetch it, since the file is gone.
    manifest.files[2].size_bytes.reset();
    write_file(install / "mods/dropped.jar", "old mod");
    write_file(install / "mods/sub/older.jar", "older mod");
    mark();
    auto second = repair();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->ready);
    // Only f[0] and f[2] are fetched, at indices 1 and 2 of 2. The fetch total is f[0]'s size
    // alone, because f[2] now declares none.
    const std::uint64_t fetch_total = size_of(f[0]);
    const std::uint64_t after_first = size_of(f[0]);
    // got adds f[2]'s real length, read from the file the repair wrote.
    const std::uint64_t got = after_first + read_file(install / f[2].path)->size();
    const Events expected_second =
        Events{opening()} + checking() +
        Events{
            progress("installing", "Installing " + f[0].path, f[0].path, 1, 2, 0, fetch_total),
            progress("installing", "Installed " + f[0].path, f[0].path, 1, 2, after_first,
                     fetch_total),
            progress("installing", "Installing " + f[2].path, f[2].path, 2, 2, after_first,
                     fetch_total),
            // Its real length counts, though the manifest declares none.
            progress("installing", "Installed " + f[2].path, f[2].path, 2, 2, got, fetch_total),
            progress("setup", "Removing old Quenrik files", std::nullopt, 2, 2, got, fetch_total),
            progress("setup", "Setting up Minecraft Launcher profile", std::nullopt, 2, 2, got,
                     fetch_total),
            progress("verifying", "Verifying Quenrik files", std::nullopt, 2, 2, got, fetch_total),
        } +
        checking() +
        Events{progress("ready", "Quenrik is ready", std::nullopt, 4, 4, got, fetch_total)};
    EXPECT_EQ(last_run(), expected_second);
    // With an undeclared size in the fetch, the bytes received exceed the announced total.
    EXPECT_GT(got, fetch_total);
    // The two left-overs are dropped.jar and sub/older.jar; servers.dat is outside the clean-up
    // folder.
    EXPECT_EQ(notices.text(), "Removed 2 old Quenrik files.\n");
    // The subfolder emptied by the clean-up is removed as well.
    EXPECT_FALSE(fs::exists(install / "mods/sub"));
    // The answer is what a fresh check finds.
    auto fresh = check_quenrik_manifest_files(manifest, install, nullptr);
    ASSERT_TRUE(fresh);
    // The repair's answer must match, field for field, a check run directly on the folder
    // afterwards.
    EXPECT_EQ(json::write_compact(*second), json::write_compact(*fresh));
}

TEST_F(Repair, NothingToDownloadStillCleansUpAndSetsUpTheProfile) {
    ASSERT_TRUE(repair());
    write_file(install / "mods/dropped.jar", "old mod");
    // Removing the launcher folder forces the profile to be written again.
    fs::remove_all(home.dot_minecraft());
    // Resets the host so that file_requests() counts only the next run.
    testing::pack_standin().reset();
    mark();
    auto again = repair();
    ASSERT_TRUE(again) << again.error();
    const std::uint64_t total = all_total();
    // With nothing to fetch there are no installing or verifying events, but clean-up and profile
    // setup still run between the two checks.
    const Events expected =
        Events{opening()} + checking() +
        Events{progress("setup", "Removing old Quenrik files", std::nullopt, 4, 4, total, total),
               progress("setup", "Setting up Minecraft Launcher profile", std::nullopt, 4, 4, total,
                        total)} +
        checking() +
        Events{progress("ready", "Quenrik is ready", std::nullopt, 4, 4, total, total)};
    EXPECT_EQ(last_run(), expected);
    EXPECT_EQ(file_requests(), 0u);
    EXPECT_EQ(notices.text(), "Removed 1 old Quenrik files.\n");
    EXPECT_TRUE(fs::exists(home.dot_minecraft() / "launcher_profiles.json"));
}

TEST_F(Repair, WhatIsNoFileAtAPackPathIsReplaced) {
    const auto& f = manifest.files;
    ASSERT_EQ(f.size(), 4u);
    const fs::path pipe = data / "pipe";
    // A named pipe. The hard link below makes f[0] a second name of this pipe, not a regular file.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_directories(install / "mods");
    // A pipe, a socket, a link to a device, a link to a pipe: one at each path of the pack.
    ASSERT_EQ(::link(pipe.c_str(), (install / f[0].path).c_str()), 0);
    ASSERT_TRUE(testing::make_socket(install / f[1].path));
    // A link to a character device; the next line adds a link to the pipe.
    fs::create_symlink("/dev/null", install / f[2].path);
    fs::create_symlink(pipe, install / f[3].path);

    // r is empty when the repair did not answer, for example because it blocked opening one of the
    // pipe paths.
    auto r = testing::answered_without_waiting([&] { return repair(); }, pipe);
    ASSERT_TRUE(r) << "the repair did not answer";
    ASSERT_TRUE(*r) << r->error();
    EXPECT_TRUE((*r)->ready);
    // All four paths were fetched: none counted as an installed file.
    EXPECT_EQ(file_requests(), 4u);
    for (const auto& file : f) {
        // symlink_status tests the name itself, so a link left in place, even one to a good file,
        // fails here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install / file.path))) << file.path;
        EXPECT_EQ(crypto::sha256_hex(*read_file(install / file.path)), file.sha256) << file.path;
    }
    // Only the names were replaced, never what a link pointed at.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // The device and the pipe the links pointed at are still there, of their original kinds.
    EXPECT_TRUE(fs::is_fifo(pipe));
}

TEST_F(Repair, ARunThatFindsTheFolderTakenSaysItWaitsAndTouchesNothingUntilItIsFree) {
    // Held in an optional so that reset() can release the lock partway through the test.
    std::optional<Result<InstallLock>> other =
        InstallLock::take(install, InstallLock::Mode::exclusive, [] {});
    ASSERT_TRUE(*other && (*other)->held());
    mark();
    // The repair runs on another thread because it blocks on the lock.
    auto run = std::async(std::launch::async, [&] { return repair(); });
    const std::string waiting =
        progress("waiting", "Waiting for another Quenrik check or repair to finish", std::nullopt,
                 0, 4, 0, all_total());
    // Checked only after the lock is released. An early return while the lock is held would leave
    // run's destructor waiting forever on a repair that cannot finish.
    const bool said = app.wait_for(waiting);
    // Until the other run lets go: no request, no file, no further event.
    EXPECT_EQ(file_requests(), 0u);
    EXPECT_TRUE(tree(install).empty());
    // While blocked, the repair sent the waiting event and nothing else.
    EXPECT_EQ(last_run(), Events{waiting});
    other.reset();
    ASSERT_TRUE(said);
    auto r = run.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->ready);
    const Events events = last_run();
    ASSERT_GT(events.size(), 2u);
    EXPECT_EQ(events[0], waiting);
    EXPECT_EQ(events[1], opening());
    // The waiting event is sent once, not repeated while the run waits.
    EXPECT_EQ(std::count(events.begin(), events.end(), waiting), 1);
    EXPECT_EQ(events.back(),
              progress("ready", "Quenrik is ready", std::nullopt, 4, 4, all_total(), all_total()));
}

pid_t start_repair(const fs::path& data, const fs::path& manifest_file, const fs::path& out,
                   const std::vector<std::string>& more_env = {}) {
    const std::string driver = PVL_BINARY_DIR "/pvl_repair_once_driver";
    const std::string data_text = data.string();
    const std::string manifest_text = manifest_file.string();
    char* const argv[] = {const_cast<char*>(driver.c_str()), const_cast<char*>(data_text.c_str()),
                          const_cast<char*>(manifest_text.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to out, and the dup2 below points standard error at the
    // same file. Events, the answer and any error therefore all land in one file.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // The proxy, CA and HOME variables of the fixture go along.
    std::vector<char*> env;
    // The child gets the test's whole environment, with more_env appended after it.
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    for (const std::string& e : more_env)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, driver.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number rather than setting errno; any failure yields -1.
    return rc == 0 ? pid : -1;
}

using testing::wait_status;

TEST_F(Repair, TwoWindowsRepairingAtOnceBothEndReadyWithEveryFileInPlace) {
    using namespace std::chrono;
    const auto& f = manifest.files;
    const fs::path manifest_file = data / "manifest.json";
    // The driver reads its manifest from a file, so the trimmed manifest is written out.
    write_file(manifest_file, json::write_compact(manifest));
    const fs::path outs[2] = {data / "a.out", data / "b.out"};

    // Every round starts from a pack with work to do: a file gone, one changed, one left over.
    std::mt19937 random(std::random_device{}());
    // With four files, round r removes f[r % 4] and tampers with f[(r + 1) % 4]; for example,
    // round 5 removes f[1] and changes f[2]. The left-over is named by the round, so each round
    // adds a new one.
    auto spoil = [&](int round) {
        fs::remove(install / f[round % f.size()].path);
        write_file(install / f[(round + 1) % f.size()].path, "tampered");
        write_file(install / ("mods/left-over-" + std::to_string(round) + ".jar"), "old mod");
    };
    auto run_both = [&](long offset_us, int round) -> std::string {
        spoil(round);
        const pid_t a = start_repair(data.path(), manifest_file, outs[0]);
        if (offset_us > 0)
            std::this_thread::sleep_for(microseconds(offset_us));
        const pid_t b = start_repair(data.path(), manifest_file, outs[1]);
        // Both children are waited on before anything is judged. A spawn that failed gets -1,
        // which WIFEXITED rejects, so that run is reported as failed.
        const int status[2] = {a > 0 ? wait_status(a) : -1, b > 0 ? wait_status(b) : -1};
        std::string fault;
        for (int i = 0; i < 2; ++i) {
            // Its answer or error, without the events.
            std::string out;
            std::istringstream lines(read_file(outs[i]).value_or(""));
            for (std::string line; std::getline(lines, line);) {
                // Event lines start with {"phase":, so what remains is the answer or the error.
                if (!line.starts_with(R"({"phase":)"))
                    out += line;
            }
            if (!WIFEXITED(status[i]) || WEXITSTATUS(status[i]) != 0)
                fault += std::string(i == 0 ? "A" : "B") + " failed: " + out + "\n";
            else if (out.find(R"("ready":true,"files")") == std::string::npos)
                fault += std::string(i == 0 ? "A" : "B") + " not ready: " + out + "\n";
        }
        for (const auto& file : f) {
            const auto bytes = read_file(install / file.path);
            if (!bytes || crypto::sha256_hex(*bytes) != file.sha256)
                fault += file.path + (bytes ? " wrong\n" : " missing\n");
        }
        // Exactly the three pack mods: every left-over was removed.
        if (tree(install / "mods").size() != 3)
            fault += "mods/ holds " + std::to_string(tree(install / "mods").size()) + " entries\n";
        return fault;
    };

    // How long one repair of a spoiled pack takes here (the quickest of three), so that the
    // second start falls anywhere from the first's start to its end.
    ASSERT_EQ(run_both(0, 0), "");
    // one becomes the quickest of three solo repairs, in microseconds; the second start is then
    // drawn uniformly from 0 to one.
    long one = std::numeric_limits<long>::max();
    for (int round = 1; round <= 3; ++round) {
        spoil(round);
        const auto began = steady_clock::now();
        const pid_t pid = start_repair(data.path(), manifest_file, outs[0]);
        ASSERT_GT(pid, 0);
        const int status = wait_status(pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << *read_file(outs[0]);
        one = std::min<long>(one, duration_cast<microseconds>(steady_clock::now() - began).count());
    }

    std::uniform_int_distribution<long> offset(0, one);
    int waited = 0;  // rounds in which one run found the other under way
    constexpr int kRounds = 60;
    for (int round = 4; round < 4 + kRounds; ++round) {
        // Resets the host each round, so one round's state does not carry into the next.
        testing::pack_standin().reset();
        const long at = offset(random);
        ASSERT_EQ(run_both(at, round), "")
            << "round " << round << ", second start after " << at << " us of about " << one;
        for (const fs::path& out : outs) {
            // Counts the outputs holding the waiting event, that is, runs that found the other
            // holding the lock. One round can add two.
            if (read_file(out)->find(R"({"phase":"waiting")") != std::string::npos)
                ++waited;
        }
    }
    // Some rounds overlapped, or the campaign would have shown nothing.
    EXPECT_GT(waited, 0);
}

// The first line of a file of the process's, as /proc has it.
std::string proc_line(pid_t pid, const char* name) {
    // Reads the first line of /proc/PID/NAME; gives "" if the file cannot be read.
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    std::string line;
    std::getline(in, line);
    return line;
}

// Where flock takes an exclusive lock only on a file open for writing (NFS emulates it with
// byte-range locks), the install folder's lock still holds: a repair in another process waits
// for it instead of running beside the one that holds it.
TEST_F(Repair, WhereFlockNeedsWriteAccessTheLockStillHolds) {
    // Skipped under sanitizers, which would put a second preloaded runtime beside the shim.
    if (pvl::testing::kSanitized)
        GTEST_SKIP() << "a preloaded library beside the sanitizer's runtime";
    const std::string shim = PVL_BINARY_DIR "/pvl_flock_needs_write.so";
    ASSERT_TRUE(fs::is_regular_file(shim));
    const fs::path manifest_file = data / "manifest.json";
    write_file(manifest_file, json::write_compact(manifest));
    // This process holds the exclusive lock, so the child must wait for it.
    auto other = std::make_optional(InstallLock::take(install, InstallLock::Mode::exclusive, [] {}));
    ASSERT_TRUE(*other) << (*other).error();

    const pid_t pid = start_repair(data.path(), manifest_file, data / "out", {"LD_PRELOAD=" + shim});
    ASSERT_GT(pid, 0);
    // Until it sleeps waiting for the lock, or ends, as it would going on without the lock.
    int status = 0;
    bool ended = false;
    // Polls every millisecond until the child exits or its wchan shows it asleep in the kernel's
    // lock wait. Exiting first means it ran without the lock.
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) &&
           proc_line(pid, "wchan") != "locks_lock_inode_wait")
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(ended) << "ran beside the lock's holder: " << read_file(data / "out").value_or("");
    if (!ended) {
        // Confirms that the shim is actually mapped in the child; without it, the test would prove
        // nothing about the shim.
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        std::stringstream text;
        text << maps.rdbuf();
        EXPECT_NE(text.str().find("pvl_flock_needs_write.so"), std::string::npos)
            << "the driver runs without the shim";
    }
    // Releases the lock, so the child can go on and finish.
    other.reset();
    if (!ended)
        status = testing::wait_status(pid);
    const std::string out = read_file(data / "out").value_or("");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // The child's output must begin with the waiting event it sent while blocked.
    EXPECT_TRUE(out.starts_with(progress("waiting",
                                         "Waiting for another Quenrik check or repair to finish",
                                         std::nullopt, 0, 4, 0, all_total()) +
                                "\n"))
        << out;
    EXPECT_NE(out.find(R"("ready":true,"files")"), std::string::npos) << out;
}

// Where the lock cannot be had, a repair fails saying why and touches nothing; a check, which
// changes nothing, says so on standard error and answers.
TEST_F(Repair, WhereTheLockCannotBeHadARepairFailsAndACheckSaysSo) {
    // A non-empty directory at the lock's path, beside the install folder, makes taking the lock
    // fail. The error ends with the system's message.
    const fs::path lock = data / "instances/quenrik/.stable.lock";
    fs::create_directories(lock / "someone's");
    auto r = repair();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Unable to lock the Quenrik install folder: " + lock.string() + ": Directory not empty");
    // Not even the opening event was sent: the lock is needed before the first event.
    EXPECT_TRUE(app.payloads().empty());
    EXPECT_EQ(file_requests(), 0u);
    // The install folder was not even created.
    EXPECT_FALSE(fs::exists(install));

    ::testing::internal::CaptureStderr();
    // A check goes on without the lock and reports all four files missing.
    auto checked = check_quenrik_install(app, manifest);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->missing_files, 4u);
    EXPECT_EQ(said, "Checking Quenrik files without the install folder's lock: " + lock.string() +
                        ": Directory not empty\n");
    // The directory at the lock's path is left as it was.
    EXPECT_TRUE(fs::is_directory(lock / "someone's"));
}

TEST_F(Repair, AnInvalidManifestHashStopsBeforeAnythingIsTouched) {
    manifest.files[1].sha256 = "not a digest";
    write_file(install / "mods/dropped.jar", "old mod");
    mark();
    auto r = repair();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Quenrik manifest has invalid file hashes and cannot be repaired.");
    // The check still runs over every file first. The failed event then carries index 0 and zero
    // byte counts.
    const Events expected =
        Events{opening()} + checking() +
        Events{progress("failed", "Manifest has invalid hashes", std::nullopt, 0, 4, 0, 0)};
    EXPECT_EQ(last_run(), expected);
    EXPECT_EQ(file_requests(), 0u);
    // The left-over remains, so clean-up never started.
    EXPECT_EQ(tree(install), (std::vector<std::string>{"mods/", "mods/dropped.jar"}));
    // No profile was written either.
    EXPECT_TRUE(tree(home.home()).empty());
}

TEST_F(Repair, ADownloadFailingHalfwayLeavesTheFilesBeforeItAndNothingAfter) {
    QuenrikManifestFile unknown = manifest.files[1];
    unknown.path = "mods/not-on-the-host.jar";
    // A URL on the pack host that it does not serve, so the host answers 404.
    unknown.url = "https://" + std::string(build::kWebHost) +
                  "/launcher/quenrik/stable/files/mods/not-on-the-host.jar";
    manifest.files[1] = unknown;
    write_file(install / "mods/dropped.jar", "old mod");
    mark();
    auto r = repair();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Download failed for mods/not-on-the-host.jar with HTTP 404 Not Found");
    const auto& f = manifest.files;
    const std::uint64_t total = all_total();
    // Events stop at "Installing" for f[1]: f[2] and f[3] are never fetched.
    const Events expected =
        Events{opening()} + checking() +
        Events{
            progress("installing", "Installing " + f[0].path, f[0].path, 1, 4, 0, total),
            progress("installing", "Installed " + f[0].path, f[0].path, 1, 4, size_of(f[0]), total),
            progress("installing", "Installing " + f[1].path, f[1].path, 2, 4, size_of(f[0]),
                     total)};
    EXPECT_EQ(last_run(), expected);
    // No clean-up and no profile step ran.
    std::vector<std::string> left = {"mods/", "mods/dropped.jar", f[0].path};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(tree(install), left);
    EXPECT_TRUE(tree(home.home()).empty());
    EXPECT_EQ(notices.text(), "");
}

TEST_F(Repair, FabricUnreachableAfterDownloadsAndCleanUp) {
    testing::pack_standin().control(R"({"route":"fabric-loaders","reset":"before_head"})");
    write_file(install / "mods/dropped.jar", "old mod");
    mark();
    auto r = repair();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Unable to load Fabric versions: ")) << r.error();
    const Events run = last_run();
    ASSERT_FALSE(run.empty());
    const std::uint64_t total = all_total();
    EXPECT_EQ(run.back(), progress("setup", "Setting up Minecraft Launcher profile", std::nullopt,
                                   4, 4, total, total));
    // 1 opening, 4 checking, 8 installing (two per file) and 2 setup events; the run stops at the
    // profile step.
    EXPECT_EQ(run.size(), 1 + 4 + 8 + 2u);
    // Clean-up ran before the profile step failed.
    EXPECT_EQ(notices.text(), "Removed 1 old Quenrik files.\n");
    for (const auto& file : manifest.files)
        EXPECT_TRUE(fs::exists(install / file.path)) << file.path;
    // Nothing was written under the home folder.
    EXPECT_TRUE(tree(home.home()).empty());
}

TEST_F(Repair, ACleanUpFolderThatIsTheWholeGameFolderFailsTheRepairAndTheWorldStays) {
    // Fills the install folder with a world, options and an old mod, which must all survive.
    testing::copy_game_folder(install);
    // "./" names the install folder itself. The valid "mods" entry before it shows that the whole
    // list is checked before anything is removed.
    manifest.remove_extra_files_under = std::vector<std::string>{"mods", "./"};
    auto r = repair();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), R"(Manifest clean-up folder is the whole install folder: "./")");
    EXPECT_EQ(read_file(install / "saves/Home World/level.dat"), "level: Home World\nseed: 1234\n");
    EXPECT_TRUE(fs::exists(install / "options.txt"));
    // Even the left-over under mods is kept, because the bad entry fails the repair before any
    // removal.
    EXPECT_TRUE(fs::exists(install / "mods/dropped-old.jar"));
    EXPECT_EQ(notices.text(), "");
    // The profile step comes after the clean-up and did not run.
    EXPECT_TRUE(tree(home.home()).empty());
}

// Every pack file is in place with its digest; what is wrong, else "".
std::string pack_faults(const QuenrikManifest& manifest, const fs::path& install) {
    std::string faults;
    for (const auto& file : manifest.files) {
        // safe_join joins each manifest path onto the install folder, so the odd spellings a later
        // test uses reach the installed files.
        const auto bytes = read_file(*safe_join(install, file.path));
        if (!bytes || crypto::sha256_hex(*bytes) != file.sha256)
            faults += file.path + (bytes ? " wrong\n" : " missing\n");
    }
    return faults;
}

// A game writing caches into a folder and taking them away again, as fast as it can, until it
// goes out of scope.
class CacheWriter {
  public:
    // A thread that, in a loop, makes a folder and a file inside mods, puts a file beside them,
    // then removes all three. Entries keep appearing and vanishing while the clean-up walks the
    // folder. Failures of these calls are ignored.
    explicit CacheWriter(const fs::path& folder)
        : thread_([this, folder] {
              const std::string cache = (folder / "gamecache").string();
              const std::string inner = cache + "/chunk.bin";
              const std::string beside = (folder / "cache.bin").string();
              auto touch = [](const std::string& path) {
                  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                  if (fd >= 0)
                      ::close(fd);
              };
              while (!stop_) {
                  ::mkdir(cache.c_str(), 0755);
                  touch(inner);
                  touch(beside);
                  ::unlink(inner.c_str());
                  ::rmdir(cache.c_str());
                  ::unlink(beside.c_str());
                  ++rounds_;
              }
          }) {}
    // Stops the loop and joins the thread. thread_ is declared last, so stop_ and rounds_ exist
    // before the thread first reads them.
    ~CacheWriter() {
        stop_ = true;
        thread_.join();
    }
    long rounds() const { return rounds_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> rounds_{0};
    std::thread thread_;
};

// The writer's entries are no pack files, so the clean-up may try to remove entries that the
// writer removes at the same moment. Every repair must still end ready.
TEST_F(Repair, BesideAProgramWritingInTheCleanUpFolderEveryRepairAnswersReady) {
    fs::create_directories(install / "mods");
    CacheWriter game(install / "mods");
    const auto& f = manifest.files;
    struct Spoil {
        const char* name;
        std::function<void()> apply;
    };
    const std::vector<Spoil> spoils = {
        {"nothing to do", [] {}},
        {"a file missing", [&] { fs::remove(install / f[1].path); }},
        {"a file changed", [&] { write_file(install / f[2].path, "tampered"); }},
        {"left-overs",
         [&] {
             write_file(install / "mods/dropped.jar", "old mod");
             write_file(install / "mods/old/older.jar", "older mod");
         }},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Spoil& spoil : spoils) {
            spoil.apply();
            auto r = repair();
            ASSERT_TRUE(r) << spoil.name << ", round " << round << ": " << r.error();
            EXPECT_TRUE(r->ready) << spoil.name << ", round " << round;
            EXPECT_EQ(pack_faults(manifest, install), "") << spoil.name << ", round " << round;
        }
    }
    // Shows that the writer really ran while the repairs did.
    EXPECT_GT(game.rounds(), 0);
    EXPECT_FALSE(fs::exists(install / "mods/dropped.jar"));
}

TEST_F(Repair, ACleanUpFolderBehindALinkIsLeftAsItIsAndThePackStillInstallsThroughIt) {
    struct Case {
        std::string name;
        std::vector<std::string> folders;  // the clean-up folders
        std::string link;                  // below the install folder, to `shared`
        std::string notice;
    };
    const std::vector<Case> cases = {
        {"mods itself", {"mods"}, "mods", "mods"},
        {"the parent of config/quenrik", {"mods", "config/quenrik"}, "config", "config/quenrik"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        // A folder outside the install that the link points at. It holds files of another instance
        // that must not be touched.
        const fs::path shared = data / ("shared-" + c.link);
        fs::remove_all(shared);
        write_file(shared / "other-instance-mod.jar", "theirs");
        write_file(shared / "quenrik/other.cfg", "theirs");
        fs::create_directories(install);
        // The link replaces mods itself in the first case, and the parent of config/quenrik in the
        // second.
        fs::create_symlink(shared, install / c.link);
        // In the mods case this writes through the link, into the shared folder.
        write_file(install / "mods/dropped.jar", "old mod");
        manifest.remove_extra_files_under = c.folders;
        // The length of the notices before this case, so that only this case's notices are
        // compared.
        const std::size_t said = notices.text().size();

        auto r = repair();
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->ready);
        EXPECT_EQ(pack_faults(manifest, install), "");
        EXPECT_EQ(read_file(shared / "other-instance-mod.jar"), "theirs");
        EXPECT_EQ(read_file(shared / "quenrik/other.cfg"), "theirs");
        const std::string left = "Left Quenrik clean-up folder " + c.notice +
                                 " untouched: " + (install / c.link).string() +
                                 " is a symbolic link.\n";
        // A clean-up folder that is no link is cleaned as ever.
        EXPECT_EQ(notices.text().substr(said),
                  c.link == "mods" ? left : left + "Removed 1 old Quenrik files.\n");
        // dropped.jar stays only in the mods case, where the one clean-up folder is the link. In
        // the config case, mods is a plain folder and is cleaned.
        EXPECT_EQ(fs::exists(install / "mods/dropped.jar"), c.link == "mods");
    }
}

TEST_F(Repair, PackPathsSpelledAnotherWayAreOneFileForTheCleanUpToo) {
    auto& f = manifest.files;
    // substr(5) drops the leading "mods/", so these are f[0], f[1] and f[2] spelled with "./",
    // "//" and "/./" plus a trailing "/.".
    f[0].path = "./" + f[0].path;
    f[1].path = "mods//" + f[1].path.substr(5);
    f[2].path = "mods/./" + f[2].path.substr(5) + "/.";
    write_file(install / "mods/dropped.jar", "old mod");
    auto r = repair();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->ready);
    EXPECT_EQ(file_requests(), 4u);
    // Only dropped.jar is removed: each odd spelling still matches the file installed for it.
    EXPECT_EQ(notices.text(), "Removed 1 old Quenrik files.\n");
    EXPECT_EQ(pack_faults(manifest, install), "");

    // Nothing is fetched again or removed by the next run.
    testing::pack_standin().reset();
    auto again = repair();
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->ready);
    EXPECT_EQ(file_requests(), 0u);
    // The notices are unchanged, so the second run printed nothing and removed nothing.
    EXPECT_EQ(notices.text(), "Removed 1 old Quenrik files.\n");
}

TEST_F(Repair, TemporaryFilesOfInterruptedDownloadsGoFromThePackFoldersAndNothingElseDoes) {
    // With no clean-up folder, only the sweep of interrupted-download files can remove anything.
    manifest.remove_extra_files_under.reset();
    ASSERT_TRUE(repair());
    // What downloads killed before their rename left, of files the pack no longer lists.
    const std::vector<fs::path> ours = {download_temp_path(install / "dropped.dat"),
                                        download_temp_path(install / "mods/dropped.jar")};
    for (const fs::path& temp : ours)
        write_file(temp, "part of a download");
    // Names near ours, and our name on what is no regular file: not ours to remove.
    const std::string key =
        download_temp_path(install / "dropped.dat").filename().string().substr(5, 16);
    std::string upper = key;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::vector<std::string> kept_names = {
        ".pvl-" + upper + ".download",  // assumes the key has a letter; checked below
        ".pvl-" + key.substr(1) + ".download",
        ".pvl-" + key + "0.download",
        "x.pvl-" + key + ".download",
        ".pvl-" + key + ".download.part",
        "pvl-" + key + ".download",
    };
    ASSERT_NE(upper, key);
    for (const std::string& name : kept_names)
        write_file(install / name, "the player's");
    write_file(data / "elsewhere.txt", "the player's");
    // A link carrying one of our temporary names must stay, and so must the file it points to.
    const fs::path our_link = download_temp_path(install / "mods/linked.jar");
    fs::create_symlink(data / "elsewhere.txt", our_link);
    // A directory carrying one of our temporary names must stay too.
    const fs::path our_folder = download_temp_path(install / "mods/folder.jar");
    write_file(our_folder / "inside", "the player's");
    // A pack folder behind a link is not walked.
    const fs::path behind = data / "linked-config";
    write_file(download_temp_path(behind / "dropped.cfg"), "part of a download");
    fs::create_symlink(behind, install / "config");
    manifest.files.push_back(testing::sample_file(sample, "servers.dat"));
    // Listing config/servers.dat makes config a pack folder, but config is a link, so it must not
    // be swept.
    manifest.files.back().path = "config/servers.dat";

    const std::size_t said = notices.text().size();
    auto r = repair();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->ready);
    for (const fs::path& temp : ours)
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << temp;
    for (const std::string& name : kept_names)
        EXPECT_EQ(read_file(install / name), "the player's") << name;
    EXPECT_TRUE(fs::is_symlink(our_link));
    EXPECT_EQ(read_file(data / "elsewhere.txt"), "the player's");
    EXPECT_EQ(read_file(our_folder / "inside"), "the player's");
    EXPECT_TRUE(fs::exists(download_temp_path(behind / "dropped.cfg")));
    // They are no old pack files.
    EXPECT_EQ(notices.text().substr(said), "");
}

TEST_F(Repair, APathListedTwiceIsFetchedFromItsFirstEntryAndCanStayUnready) {
    QuenrikManifestFile twin = manifest.files[0];
    // Same path and URL as f[0], but with a digest the served file can never match.
    twin.sha256 = crypto::sha256_hex("another archive of the same name");
    manifest.files.push_back(twin);
    mark();
    auto r = repair();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->ready);
    // Only the twin counts as changed, so the repair ends not ready.
    EXPECT_EQ(r->changed_files, 1u);
    // Fetched twice, both times from the first entry, which verifies.
    EXPECT_EQ(file_requests(), 5u);
    const std::uint64_t fetch_total = all_total();
    // The closing event is needsUpdate, with 4 of 5 files in place. fetch_total includes the
    // twin's size.
    const std::string closing = progress("needsUpdate", "Quenrik still needs files", std::nullopt,
                                         4, 5, fetch_total, fetch_total);
    EXPECT_EQ(last_run().back(), closing);
}

TEST_F(Repair, TheCommandLoadsTheManifestAndAnswersCompactJson) {
    // The manifest the host serves: the same small pack.
    json::Array files;
    for (const auto& f : manifest.files) {
        files.push_back(json::Object{
            {"path", f.path}, {"url", *f.url}, {"sha256", f.sha256}, {"sizeBytes", *f.size_bytes}});
    }
    // The manifest the command will load from the host, built from the fixture's trimmed manifest.
    const json::Value served =
        json::Object{{"gameId", "quenrik"},
                     {"channel", "stable"},
                     {"displayName", "Quenrik of Veskor"},
                     {"minecraft", json::Object{{"version", "1.21.1"}, {"loader", "fabric"}}},
                     {"files", files}};
    testing::pack_standin().control(R"({"route":"manifest","body_b64":")" +
                                    crypto::base64_encode(json::write_compact(served)) + "\"}");
    std::promise<std::pair<bool, std::string>> done;
    desktop::Invoke invoke{"repair_quenrik_install", "{}", desktop::Caller{},
                           desktop::Responder([&](bool ok, std::string text) {
                               done.set_value({ok, std::move(text)});
                           })};
    ASSERT_TRUE(shell::dispatch_command(invoke, app));
    invoke.responder = {};
    const auto [ok, text] = done.get_future().get();
    ASSERT_TRUE(ok) << text;
    auto fresh = check_quenrik_manifest_files(manifest, install, nullptr);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->ready);
    // The command answers with the compact JSON of a fresh check of the folder it repaired.
    EXPECT_EQ(text, json::write_compact(*fresh));
}

}  // namespace
}  // namespace pvl::modpack
