#include "modpack/file_lock.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "modpack/files.h"
#include "modpack/scratch.h"

namespace pvl::modpack {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class Lock : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(path.parent_path()); }

    testing::ScratchDir scratch;
    const fs::path path = scratch / "instances" / ".stable.lock";
    const fs::path elsewhere = scratch / "elsewhere";
};

// Whatever someone leaves at the lock's name while a run holds the lock, the next run finds it
// taken and waits; then the lock is on a regular file it made, never on what a link points to.
TEST_F(Lock, WhateverStandsAtTheNameWhileARunHoldsItTheNextRunWaits) {
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"removed", [&] { fs::remove(path); }},
        {"a link to a file",
         [&] {
             fs::remove(path);
             fs::create_symlink(elsewhere, path);
         }},
        {"a dangling link",
         [&] {
             fs::remove(path);
             fs::create_symlink(scratch / "nothing", path);
         }},
        {"a folder",
         [&] {
             fs::remove(path);
             fs::create_directory(path);
         }},
        {"a pipe",
         [&] {
             fs::remove(path);
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(elsewhere, "someone's");
        auto held = std::make_optional(FileLock::take(path, FileLock::Mode::exclusive));
        ASSERT_TRUE(*held) << held->error();
        c.make();

        auto tried = FileLock::try_take(path, FileLock::Mode::shared);
        ASSERT_TRUE(tried) << tried.error();
        EXPECT_FALSE(tried->has_value()) << "taken beside the run that holds it";

        std::promise<void> waits;
        auto next = std::async(std::launch::async, [&] {
            return FileLock::take(path, FileLock::Mode::exclusive, [&] { waits.set_value(); });
        });
        waits.get_future().wait();
        held.reset();
        auto taken = next.get();
        ASSERT_TRUE(taken) << taken.error();

        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(spare_lock_path(path))));
        EXPECT_EQ(read_file(elsewhere), "someone's");
        EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "nothing")));
        Fd target(::open(elsewhere.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(::flock(target.get(), LOCK_EX | LOCK_NB), 0) << "the link's target was locked";
    }
}

// A lock file this user may not write (left by a run as another user) is made again: a file open
// only for reading could not carry an exclusive lock where flock needs write access.
TEST_F(Lock, AFileThatMayNotBeWrittenIsMadeAgain) {
    write_file(path, "");
    ::chmod(path.c_str(), 0444);
    ::chmod(path.parent_path().c_str(), 0777);
    const std::string answer = testing::without_privileges([&] {
        auto lock = FileLock::take(path, FileLock::Mode::exclusive);
        struct stat info {};
        ::stat(path.c_str(), &info);
        return lock ? std::string(info.st_mode & S_IWUSR ? "writable" : "read-only")
                    : lock.error();
    });
    EXPECT_EQ(answer, "writable");
}

// Where the lock cannot be had, the run is told why, naming the file.
TEST_F(Lock, WhereTheLockCannotBeHadTheCauseIsTold) {
    fs::create_directories(path / "someone's");
    auto lock = FileLock::take(path, FileLock::Mode::exclusive);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), path.string() + ": Directory not empty");
    EXPECT_TRUE(fs::is_directory(path / "someone's"));

    auto missing = FileLock::try_take(scratch / "no-folder" / "x.lock", FileLock::Mode::shared);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (scratch / "no-folder" / "x.lock").string() +
                                   ": No such file or directory");
}

}  // namespace
}  // namespace pvl::modpack
