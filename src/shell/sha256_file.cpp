#include "shell/sha256_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/crypto.h"
#include "support/text.h"

namespace pvl::shell {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Only files are hashed: a device can read without end (/dev/zero) and a pipe may never see its
// end, either holding the thread (the window's, for hash_file) for good. A folder goes on to the
// read, which fails as it always has.
bool special(const struct stat& info) {
    return !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

// What is at `path` (under `dir`) was no special file when asked before the opening, since
// opening some devices does something; it is asked again of what was opened.
Result<std::optional<std::string>> hash_opened(int dir, const char* path,
                                               std::span<unsigned char> buffer) {
    // Without waiting, should a pipe take the file's place after the question.
    Fd file{::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0)
        return err("Unable to open file: " + text::os_error(errno));
    if (struct stat info; ::fstat(file.fd, &info) == 0 && special(info))
        return std::optional<std::string>();

    crypto::Sha256 digest;
    for (;;) {
        // An interrupted read ends the hashing like any other read error.
        ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0)
            return err("Unable to read file: " + text::os_error(errno));
        if (n == 0)
            break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(digest.finish_hex());
}

}  // namespace

Result<std::optional<std::string>> sha256_unless_special(const std::filesystem::path& path) {
    if (struct stat info; ::stat(path.c_str(), &info) == 0 && special(info))
        return std::optional<std::string>();
    unsigned char buffer[8192];
    return hash_opened(AT_FDCWD, path.c_str(), buffer);
}

Result<std::optional<std::string>> sha256_unless_special_at(int dir, const char* path,
                                                            const struct stat& info,
                                                            std::span<unsigned char> buffer) {
    if (special(info))
        return std::optional<std::string>();
    return hash_opened(dir, path, buffer);
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
    auto digest = sha256_unless_special(path);
    if (!digest)
        return digest.take_error();
    if (!*digest)
        return err("Unable to read file: " + text::utf8_lossy(path.native()) +
                   " is not a regular file");
    return std::move(**digest);
}

}  // namespace pvl::shell
