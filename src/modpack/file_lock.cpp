#include "modpack/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "modpack/files.h"
#include "support/text.h"

namespace pvl::modpack {

namespace {

namespace fs = std::filesystem;

// How often a name may be found taken again before the run gives up: only someone replacing it
// on purpose, over and over, gets that far.
constexpr int kAttempts = 16;

// flock, going on after interruptions; 0, or the errno that stopped it.
int lock_file(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

// Whether `fd` is still the file named `path` (the name itself, links not followed).
bool still_named(int fd, const fs::path& path) {
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Error failure(const fs::path& path, int errnum) {
    return err(path_text(path) + ": " + text::os_error(errnum));
}

// Removes what stands at `path` and is not a regular file (or is one this user may not write):
// the name itself, links never followed; a folder only when it is empty. 0, or the errno.
int remove_in_the_way(const fs::path& path) {
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0)
        return errno == ENOENT ? 0 : errno;
    const int rc = S_ISDIR(named.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    return rc == 0 || errno == ENOENT ? 0 : errno;
}

// The lock's file at `path`, open for reading and writing: a regular file, made when missing; -1
// with errno set. Never waits on the open (a pipe, a device).
int open_lock_file(const fs::path& path) {
    int errnum = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            if ((errnum = remove_in_the_way(path)) != 0)
                break;
            continue;
        }
        const int fd = ::open(path.c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                              0666);
        if (fd >= 0) {
            if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
                return fd;
            ::close(fd);  // replaced between the look and the open
            errnum = EEXIST;
            continue;
        }
        errnum = errno;
        // A file this user may not write (another user's, or made read-only) is made again; in
        // a folder that refuses new files, the refusal stands.
        if (errnum == EACCES && ::lstat(path.c_str(), &info) == 0) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                break;
            continue;
        }
        // Replaced by a link, a folder or a socket between the look and the open.
        if (errnum == ELOOP || errnum == EISDIR || errnum == ENXIO)
            continue;
        break;
    }
    errno = errnum;
    return -1;
}

// Takes the lock on the file at `path`; -1 where another run holds it and `wait` is false.
// `waiting` is called before the first wait, once over the whole lock (`told`).
Result<int> lock_one(const fs::path& path, int operation, bool wait,
                     const std::function<void()>& waiting, bool& told) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = open_lock_file(path);
        if (fd < 0)
            return failure(path, errno);
        int errnum = lock_file(fd, operation | LOCK_NB);
        if (errnum == EWOULDBLOCK) {
            if (!wait) {
                ::close(fd);
                return -1;
            }
            if (!told && waiting)
                waiting();
            told = true;
            errnum = lock_file(fd, operation);
        }
        if (errnum != 0) {
            ::close(fd);
            return failure(path, errnum);
        }
        // Taken away or replaced while this run waited: a later run would lock a new file of
        // that name, so this one does too.
        if (still_named(fd, path))
            return fd;
        ::close(fd);
    }
    return failure(path, EAGAIN);
}

}  // namespace

fs::path spare_lock_path(const fs::path& path) {
    return fs::path(path.native() + ".spare");
}

Result<std::optional<FileLock>> FileLock::take_both(const fs::path& path, Mode mode, bool wait,
                                                    const std::function<void()>& waiting) {
    const int operation = mode == Mode::exclusive ? LOCK_EX : LOCK_SH;
    bool told = false;
    auto first = lock_one(path, operation, wait, waiting, told);
    if (!first)
        return first.take_error();
    if (*first < 0)
        return std::optional<FileLock>();
    auto spare = lock_one(spare_lock_path(path), operation, wait, waiting, told);
    if (!spare || *spare < 0) {
        ::close(*first);
        if (!spare)
            return spare.take_error();
        return std::optional<FileLock>();
    }
    return std::optional<FileLock>(FileLock(*first, *spare));
}

Result<FileLock> FileLock::take(const fs::path& path, Mode mode,
                                const std::function<void()>& waiting) {
    auto lock = take_both(path, mode, true, waiting);
    if (!lock)
        return lock.take_error();
    return std::move(**lock);
}

Result<std::optional<FileLock>> FileLock::try_take(const fs::path& path, Mode mode) {
    return take_both(path, mode, false, {});
}

FileLock::FileLock(FileLock&& other) noexcept
    : fds_{std::exchange(other.fds_[0], -1), std::exchange(other.fds_[1], -1)} {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fds_[0] = std::exchange(other.fds_[0], -1);
        fds_[1] = std::exchange(other.fds_[1], -1);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

void FileLock::release() {
    for (int& fd : fds_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

}  // namespace pvl::modpack
