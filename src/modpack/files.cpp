#include "modpack/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "support/text.h"

namespace pvl::modpack {

namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Reports the error of close itself, which can be the first sign of a failed write.
    int close() {
        int rc = 0;
        if (fd_ >= 0)
            rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

Error os_failure(int errnum) {
    return err(text::os_error(errnum));
}

// Follows a chain of symbolic links to the entry they end at (which need not exist).
Result<std::filesystem::path> final_link_target(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT)
                return path;
            return os_failure(errno);
        }
        if (!S_ISLNK(info.st_mode))
            return path;
        std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
            return os_failure(errno);
        target.resize(static_cast<std::size_t>(n));
        std::filesystem::path next(target);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return os_failure(ELOOP);
}

// The one temporary file for writes of `target`, beside it.
std::filesystem::path temp_path(const std::filesystem::path& target) {
    return target.parent_path() / ("." + target.filename().native() + ".tmp");
}

// Opens the temporary file and takes its lock; the descriptor, or -1 with errno set. A writer
// that waited for the lock while another renamed the file away holds a file that no longer has
// the name, and goes round again. Where the file system has no locks the write goes on without.
int open_locked(const std::filesystem::path& temp) {
    for (;;) {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0)
            return -1;
        int rc;
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0)
            return fd;
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::lstat(temp.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
}

// Writes all of `bytes` to an open file and closes it, the close's own error included.
Result<void> write_and_close(Fd& file, std::string_view bytes) {
    if (const int errnum = write_all(file.get(), bytes); errnum != 0)
        return os_failure(errnum);
    if (file.close() != 0)
        return os_failure(errno);
    return {};
}

Result<void> write_in_place(Fd& file, std::string_view bytes) {
    if (::ftruncate(file.get(), 0) != 0)
        return os_failure(errno);
    return write_and_close(file, bytes);
}

// Earlier writers named their temporary files ".<name>.<12 hexadecimal digits>.tmp", one new
// name per write, and those an interrupted write left stayed for good: removed once a write
// succeeded. Nothing else is touched.
void remove_random_temp_files(const std::filesystem::path& target) {
    const std::string prefix = "." + target.filename().native() + ".";
    const std::filesystem::path folder =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + 12 + 4 || !name.starts_with(prefix) ||
            !name.ends_with(".tmp"))
            continue;
        const std::string_view salt = name.substr(prefix.size(), 12);
        if (salt.find_first_not_of("0123456789abcdef") != std::string_view::npos)
            continue;
        ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    // Non-blocking only so that a pipe in the file's place fails at once instead of holding the
    // task until some reader appears; regular files ignore the flag.
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (file.get() < 0)
        return os_failure(errno);
    return write_and_close(file, bytes);
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // A pipe in the file's place reads as empty (or fails) at once instead of blocking the
    // thread, which for the account detection is the window's own; regular files ignore it.
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0)
        return os_failure(errno);
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_failure(errno);
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > max_bytes)
            return os_failure(EFBIG);
    }
    return out;
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    auto target = final_link_target(path);
    if (!target)
        return target.take_error();

    // The user's decision stands: a file they may not write is not replaced behind their back,
    // and the refusal is the one writing it in place meets. The descriptor serves for writing in
    // place below.
    struct stat existing;
    const bool exists = ::stat(target->c_str(), &existing) == 0;
    const bool regular = exists && S_ISREG(existing.st_mode);
    Fd in_place(regular ? ::open(target->c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK) : -1);
    if (regular && in_place.get() < 0)
        return os_failure(errno);

    const std::filesystem::path temp = temp_path(*target);
    Fd file(open_locked(temp));
    if (file.get() < 0) {
        const int errnum = errno;
        if ((errnum == EACCES || errnum == EPERM) && in_place.get() >= 0)
            return write_in_place(in_place, bytes);
        return os_failure(errnum);
    }
    // Removed while still locked, so that a writer waiting for it goes round and makes its own.
    auto abandon = [&](int errnum) {
        ::unlink(temp.c_str());
        return os_failure(errnum);
    };
    // What an interrupted write left goes; an existing file's bits are taken over while the
    // temporary file is still empty. A new file keeps the process umask like any other.
    if (::ftruncate(file.get(), 0) != 0)
        return abandon(errno);
    if (exists && ::fchmod(file.get(), existing.st_mode & 07777) != 0)
        return abandon(errno);
    if (const int errnum = write_all(file.get(), bytes); errnum != 0)
        return abandon(errnum);
    if (::fsync(file.get()) != 0)
        return abandon(errno);
    // Renamed before the descriptor closes: closing lets the next writer in. A folder that lets
    // an old temporary file be written but refuses the rename: as for a refused new file.
    if (::rename(temp.c_str(), target->c_str()) != 0) {
        const int errnum = errno;
        if ((errnum == EACCES || errnum == EPERM) && in_place.get() >= 0) {
            ::unlink(temp.c_str());
            return write_in_place(in_place, bytes);
        }
        return abandon(errnum);
    }
    file.close();

    // The rename itself becomes durable with the folder; a failure here changes nothing seen.
    const std::filesystem::path folder =
        target->parent_path().empty() ? std::filesystem::path(".") : target->parent_path();
    if (Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0)
        ::fsync(dir.get());
    remove_random_temp_files(*target);
    return {};
}

bool exists_following_links(const std::filesystem::path& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

std::string path_text(const std::filesystem::path& path) {
    return text::utf8_lossy(path.native());
}

}  // namespace pvl::modpack
