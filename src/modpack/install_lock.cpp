#include "modpack/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "modpack/files.h"

namespace pvl::modpack {

std::filesystem::path install_lock_path(const std::filesystem::path& install_dir) {
    const std::filesystem::path name = install_dir.filename();
    return install_dir.parent_path() / ("." + name.native() + ".lock");
}

InstallLock InstallLock::take(const std::filesystem::path& install_dir, Mode mode,
                              const std::function<void()>& waiting) {
    const std::filesystem::path path = install_lock_path(install_dir);
    const int operation = mode == Mode::exclusive ? LOCK_EX : LOCK_SH;
    bool told = false;
    for (;;) {
        if (mode == Mode::exclusive) {
            // A failure shows again, with its own message, where the repair writes its first
            // file.
            std::error_code ec;
            std::filesystem::create_directories(path.parent_path(), ec);
        }
        // Not waiting on the open should anything but a file stand at the lock's name.
        const int fd =
            ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
        if (fd < 0)
            return InstallLock(-1, mode == Mode::shared && errno == ENOENT);
        int errnum = lock_file(fd, operation | LOCK_NB);
        if (errnum == EWOULDBLOCK) {
            if (!told && waiting)
                waiting();
            told = true;
            errnum = lock_file(fd, operation);
        }
        if (errnum != 0) {
            ::close(fd);
            return InstallLock(-1);
        }
        // Someone may have removed the folder (and so the file) while this run waited, and a
        // later run would then lock a new file of the same name.
        if (still_named(fd, path))
            return InstallLock(fd);
        ::close(fd);
    }
}

InstallLock::InstallLock(InstallLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_was_missing_(other.folder_was_missing_) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        folder_was_missing_ = other.folder_was_missing_;
    }
    return *this;
}

InstallLock::~InstallLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace pvl::modpack
