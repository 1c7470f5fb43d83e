// Checks and repairs of one install folder take turns, whichever window (of this process or
// another) runs them: a repair has the folder to itself, checks may share it with each other.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "modpack/file_lock.h"
#include "support/result.h"

namespace pvl::modpack {

// The lock's file (FileLock, with its spare): hidden beside the install folder, not in it, so
// that neither the clean-up nor the player ever meets it in the pack's folders. It is never
// removed: a lock file taken away under a waiting run would let the next run lock another file of
// the same name.
std::filesystem::path install_lock_path(const std::filesystem::path& install_dir);

class InstallLock {
  public:
    using Mode = FileLock::Mode;

    // Takes the lock on `install_dir`, waiting as long as another run holds it the other way (or,
    // for a repair, at all); `waiting` is called once before the wait, never when the lock is
    // free. An exclusive taker creates the folders above the install folder as a repair would,
    // and fails where it cannot have the lock ("Unable to lock the Quenrik install folder: " and
    // the cause): a repair beside another would undo its work. A shared one only creates the file
    // where its folder exists, and goes without the lock where it does not (see
    // folder_was_missing); where it cannot have the lock otherwise it says so on standard error
    // and goes on, as a check changes nothing.
    static Result<InstallLock> take(const std::filesystem::path& install_dir, Mode mode,
                                    const std::function<void()>& waiting);

    // Whether the lock is held (false where a check goes on without it).
    bool held() const { return lock_.has_value(); }

    // Whether a shared taker found no folder for the lock's file. No pack file was there then,
    // and no repair under way (a repair makes that folder before it takes the lock); one that
    // begins afterwards is not waited for, so a check answers from that moment, looking no
    // further.
    bool folder_was_missing() const { return folder_was_missing_; }

  private:
    InstallLock(std::optional<FileLock> lock, bool folder_was_missing)
        : lock_(std::move(lock)), folder_was_missing_(folder_was_missing) {}
    std::optional<FileLock> lock_;
    bool folder_was_missing_ = false;
};

}  // namespace pvl::modpack
