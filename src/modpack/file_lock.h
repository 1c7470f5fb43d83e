// The one lock that runs of this program (in this process or another) take before they work on
// a folder or a file together: the install folder, the Minecraft Launcher's files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "support/result.h"

namespace pvl::modpack {

// An flock held on two files of the program's own, `path` and a spare beside it (its name
// followed by ".spare"), taken in that order. A file taken away or replaced under a run that holds
// the lock leaves it the other, so that the next run still waits. Each is a regular file that a
// run made itself: what else stands at its name (a link, dangling or not, an empty folder, a pipe,
// a file this user may not write) is removed and the file made again, never followed through a
// link. Both are opened for reading and writing, as file systems that emulate flock with
// byte-range locks (NFS) refuse an exclusive one on a file open only for reading.
class FileLock {
  public:
    enum class Mode { shared, exclusive };

    // Waits as long as another run holds the lock the other way (or, for an exclusive taker, at
    // all); `waiting` is called once before the wait, never when the lock is free. Fails, with the
    // path and the cause, only where the lock cannot be had: the folder is missing or may not be
    // written, a non-empty folder stands at the name, the file system has no locks.
    static Result<FileLock> take(const std::filesystem::path& path, Mode mode,
                                 const std::function<void()>& waiting = {});

    // The lock without waiting: nothing when another run holds it.
    static Result<std::optional<FileLock>> try_take(const std::filesystem::path& path, Mode mode);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    FileLock(int first, int spare) : fds_{first, spare} {}
    static Result<std::optional<FileLock>> take_both(const std::filesystem::path& path, Mode mode,
                                                     bool wait,
                                                     const std::function<void()>& waiting);
    void release();
    int fds_[2] = {-1, -1};
};

// The spare's path for a lock at `path`.
std::filesystem::path spare_lock_path(const std::filesystem::path& path);

}  // namespace pvl::modpack
