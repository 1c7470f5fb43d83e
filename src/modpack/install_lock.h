// Checks and repairs of one install folder take turns, whichever window (of this process or
// another) runs them: a repair has the folder to itself, checks may share it with each other.
#pragma once

#include <filesystem>
#include <functional>

namespace pvl::modpack {

// The lock's file: hidden beside the install folder, not in it, so that neither the clean-up
// nor the player ever meets it in the pack's folders. It is never removed: a lock file taken
// away under a waiting run would let the next run lock another file of the same name.
std::filesystem::path install_lock_path(const std::filesystem::path& install_dir);

class InstallLock {
  public:
    enum class Mode { shared, exclusive };

    // Takes the lock on `install_dir`, waiting as long as another run holds it the other way (or,
    // for a repair, at all); `waiting` is called once before the wait, never when the lock is
    // free. An exclusive taker creates the folders above the install folder as a repair would; a
    // shared one only creates the file where its folder exists, and goes without the lock where
    // it does not (see folder_was_missing). Where the lock cannot be had at all (a folder that
    // may not be written, a file system without locks) the run goes on without it, as it always
    // did.
    static InstallLock take(const std::filesystem::path& install_dir, Mode mode,
                            const std::function<void()>& waiting);

    InstallLock(InstallLock&& other) noexcept;
    InstallLock& operator=(InstallLock&& other) noexcept;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();

    // Whether the lock is held (false where the run goes on without it).
    bool held() const { return fd_ >= 0; }

    // Whether a shared taker found no folder for the lock's file. No pack file was there then,
    // and no repair under way (a repair makes that folder before it takes the lock); one that
    // begins afterwards is not waited for, so a check answers from that moment, looking no
    // further.
    bool folder_was_missing() const { return folder_was_missing_; }

  private:
    explicit InstallLock(int fd, bool folder_was_missing = false)
        : fd_(fd), folder_was_missing_(folder_was_missing) {}
    int fd_ = -1;
    bool folder_was_missing_ = false;
};

}  // namespace pvl::modpack
