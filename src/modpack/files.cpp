#include "modpack/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "support/crypto.h"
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
    if (const int errnum = write_all(file.get(), bytes); errnum != 0)
        return os_failure(errnum);
    if (file.close() != 0)
        return os_failure(errno);
    return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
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
    }
    return out;
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    auto target = final_link_target(path);
    if (!target)
        return target.take_error();

    // A random name, so that two writers at once never share a temporary file.
    const auto salt = crypto::random_bytes(6);
    if (!salt)
        return err("no random name for the temporary file");
    const std::filesystem::path temp =
        target->parent_path() /
        ("." + target->filename().native() + "." + crypto::hex_lower(*salt) + ".tmp");

    // Created with the process umask like any new file; an existing file's bits are taken over
    // while the temporary file is still empty.
    Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.get() < 0)
        return os_failure(errno);
    auto abandon = [&](Error e) {
        file.close();
        ::unlink(temp.c_str());
        return e;
    };
    if (struct stat info; ::stat(target->c_str(), &info) == 0) {
        if (::fchmod(file.get(), info.st_mode & 07777) != 0)
            return abandon(os_failure(errno));
    }
    if (const int errnum = write_all(file.get(), bytes); errnum != 0)
        return abandon(os_failure(errnum));
    if (::fsync(file.get()) != 0)
        return abandon(os_failure(errno));
    if (file.close() != 0)
        return abandon(os_failure(errno));
    if (::rename(temp.c_str(), target->c_str()) != 0)
        return abandon(os_failure(errno));

    // The rename itself becomes durable with the folder; a failure here changes nothing seen.
    const std::filesystem::path folder =
        target->parent_path().empty() ? std::filesystem::path(".") : target->parent_path();
    if (Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0)
        ::fsync(dir.get());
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
