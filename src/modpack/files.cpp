#include "modpack/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "modpack/kept_write.h"
#include "support/text.h"

namespace pvl::modpack {

namespace {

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

// Writes all of `bytes` to an open file and closes it, the close's own error included.
Result<void> write_and_close(Fd& file, std::string_view bytes) {
    if (const int errnum = write_all(file.get(), bytes); errnum != 0)
        return os_failure(errnum);
    if (file.close() != 0)
        return os_failure(errno);
    return {};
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

int Fd::close() {
    int rc = 0;
    if (fd_ >= 0)
        rc = ::close(fd_);
    fd_ = -1;
    return rc;
}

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

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                     const std::filesystem::path& keep_dir) {
    auto target = final_link_target(path);
    if (!target)
        return target.take_error();

    // The user's decision stands: a file they may not write is not replaced behind their back,
    // and the refusal is the one writing it in place meets. The descriptor serves for writing in
    // place below, which reads the content it keeps through it.
    struct stat existing;
    const bool exists = ::stat(target->c_str(), &existing) == 0;
    const bool regular = exists && S_ISREG(existing.st_mode);
    Fd in_place(regular ? ::open(target->c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK) : -1);
    if (regular && in_place.get() < 0) {
        const int errnum = errno;
        // Writable but not readable: it can still be replaced, only not kept.
        if (Fd write_only(::open(target->c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
            write_only.get() < 0 || errnum != EACCES)
            return os_failure(errnum);
    }
    // Written in place when the folder refuses the new file, keeping what it overwrites in the
    // program's own folder until it is done; without that folder it is not written at all.
    auto write_in_place = [&](int refusal) -> Result<void> {
        if (in_place.get() < 0 || keep_dir.empty())
            return os_failure(refusal);
        return write_in_place_kept(in_place.get(), *target, bytes, keep_dir);
    };

    const std::filesystem::path temp = temp_path(*target);
    // Non-blocking only so that a pipe at the name fails at once instead of waiting for a reader.
    Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (file.get() < 0) {
        const int errnum = errno;
        if (errnum == EACCES || errnum == EPERM)
            return write_in_place(errnum);
        return os_failure(errnum);
    }
    auto abandon = [&](int errnum) {
        ::unlink(temp.c_str());
        return os_failure(errnum);
    };
    // What an interrupted write left goes. An existing file's owner (as root; a user can only
    // give away a file's group), group and permission bits are taken over while the temporary
    // file is still empty, in that order, as a change of owner clears the set-id bits. A group
    // that cannot be kept would let the writer's own group in: the file is written in place
    // instead where it can be, else replaced with the writer's group. A new file keeps the
    // process umask like any other.
    if (::ftruncate(file.get(), 0) != 0)
        return abandon(errno);
    if (exists) {
        struct stat made;
        if (::fstat(file.get(), &made) != 0)
            return abandon(errno);
        const uid_t owner = ::geteuid() == 0 ? existing.st_uid : static_cast<uid_t>(-1);
        if ((owner != static_cast<uid_t>(-1) && made.st_uid != owner) ||
            made.st_gid != existing.st_gid) {
            if (::fchown(file.get(), owner, existing.st_gid) != 0) {
                const int errnum = errno;
                if (in_place.get() >= 0 && !keep_dir.empty()) {
                    ::unlink(temp.c_str());
                    return write_in_place(errnum);
                }
                if (errnum != EPERM)
                    return abandon(errnum);
            }
        }
        if (::fchmod(file.get(), existing.st_mode & 07777) != 0)
            return abandon(errno);
    }
    if (const int errnum = write_all(file.get(), bytes); errnum != 0)
        return abandon(errnum);
    if (::fsync(file.get()) != 0)
        return abandon(errno);
    // A folder that lets an old temporary file be written but refuses the rename: as for a
    // refused new file.
    if (::rename(temp.c_str(), target->c_str()) != 0) {
        const int errnum = errno;
        if ((errnum == EACCES || errnum == EPERM) && in_place.get() >= 0) {
            ::unlink(temp.c_str());
            return write_in_place(errnum);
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
