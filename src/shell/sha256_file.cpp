#include "shell/sha256_file.h"

#include <fcntl.h>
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

}  // namespace

Result<std::string> sha256_file(const std::filesystem::path& path) {
    // Without waiting: a pipe in a file's place must not hold the thread (the window's, for
    // hash_file) until someone writes to it. Regular files read the same either way.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0)
        return err("Unable to open file: " + text::os_error(errno));

    crypto::Sha256 digest;
    unsigned char buffer[8192] = {};
    for (;;) {
        // An interrupted read ends the hashing like any other read error.
        ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0)
            return err("Unable to read file: " + text::os_error(errno));
        if (n == 0)
            break;
        digest.update(buffer, static_cast<std::size_t>(n));
    }
    return digest.finish_hex();
}

}  // namespace pvl::shell
