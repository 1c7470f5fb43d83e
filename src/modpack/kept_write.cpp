#include "modpack/kept_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "modpack/files.h"
#include "modpack/launcher_dir.h"
#include "support/crypto.h"
#include "support/json.h"
#include "support/text.h"

namespace pvl::modpack {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntrySuffix = ".entry";

Error os_failure(int errnum) {
    return err(text::os_error(errnum));
}

// What a write in place keeps until it has completed.
struct Entry {
    fs::path target;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string previous;
    std::string next;
};

// One entry per file, named by its path; a later write of the file settles what an earlier one
// left before it keeps anything of its own.
fs::path entry_path(const fs::path& keep_dir, const fs::path& target) {
    return keep_dir / (crypto::sha256_hex(target.native()).substr(0, 32) + std::string(kEntrySuffix));
}

// A header line, then both contents as they are.
std::string encode(const Entry& e) {
    const json::Value header = json::Object{
        {"target", crypto::base64_encode(e.target.native())},
        {"device", e.device},
        {"inode", e.inode},
        {"previousSize", e.previous.size()},
        {"nextSize", e.next.size()},
        {"sha256", crypto::sha256_hex(e.previous + e.next)},
    };
    return json::write_compact(header) + "\n" + e.previous + e.next;
}

// Nothing for an entry that is not whole: with nothing sure to go by, nothing is put back.
std::optional<Entry> decode(std::string_view text) {
    const std::size_t line_end = text.find('\n');
    if (line_end == std::string_view::npos)
        return std::nullopt;
    auto header = json::parse(text.substr(0, line_end));
    if (!header || !header->is_object())
        return std::nullopt;
    auto number = [&](std::string_view key) {
        const json::Value* v = header->find(key);
        return v ? v->get_u64() : std::nullopt;
    };
    auto string = [&](std::string_view key) -> std::optional<std::string> {
        const json::Value* v = header->find(key);
        if (!v || !v->is_string())
            return std::nullopt;
        return v->as_string();
    };
    const auto target = string("target");
    const auto path = target ? crypto::base64_decode(*target) : std::nullopt;
    const auto device = number("device"), inode = number("inode");
    const auto previous = number("previousSize"), next = number("nextSize");
    const auto digest = string("sha256");
    const std::string_view contents = text.substr(line_end + 1);
    if (!path || path->empty() || !device || !inode || !previous || !next || !digest ||
        *previous > contents.size() || contents.size() - *previous != *next ||
        crypto::sha256_hex(contents) != *digest)
        return std::nullopt;
    return Entry{*path, *device, *inode, std::string(contents.substr(0, *previous)),
                 std::string(contents.substr(*previous))};
}

void sync_folder(const fs::path& folder) {
    if (Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0)
        ::fsync(dir.get());
}

// At most `max_bytes` from the start of the file; a longer one fails with EFBIG.
Result<std::string> read_from_start(int fd, std::size_t max_bytes, int* errnum = nullptr) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()));
        if (n < 0 && errno == EINTR)
            continue;
        const int failure = n < 0 ? errno : out.size() + static_cast<std::size_t>(n) > max_bytes ? EFBIG : 0;
        if (failure != 0) {
            if (errnum)
                *errnum = failure;
            return os_failure(failure);
        }
        if (n == 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

int write_from(int fd, std::string_view bytes, std::size_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The file `fd` holds `bytes`, and nothing after them, on disk.
int put(int fd, std::string_view bytes) {
    if (const int errnum = write_from(fd, bytes, 0); errnum != 0)
        return errnum;
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd) != 0)
        return errno;
    return 0;
}

// Blocks for a file of `size` bytes, so that writing the new content cannot run out of space once
// the old content is being overwritten; the length stays. Where the file system cannot reserve,
// blanks after the old content take the space instead (JSON may end in white space, so the file
// still reads as before); where even that fails, a failure then puts the old content back.
int reserve(int fd, std::size_t current, std::size_t size) {
    int rc;
    while ((rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size))) != 0 &&
           errno == EINTR) {
    }
    if (rc == 0)
        return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
    return write_from(fd, std::string(size - current, ' '), current);
}

Result<void> keep(const fs::path& keep_dir, const fs::path& entry_file, const Entry& entry) {
    std::error_code ec;
    fs::create_directories(keep_dir, ec);
    if (ec)
        return err(ec.message());
    const fs::path temp = keep_dir / ("." + entry_file.filename().native() + ".tmp");
    Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0)
        return os_failure(errno);
    int errnum = write_all(file.get(), encode(entry));
    if (errnum == 0 && ::fsync(file.get()) != 0)
        errnum = errno;
    if (errnum == 0 && file.close() != 0)
        errnum = errno;
    if (errnum == 0 && ::rename(temp.c_str(), entry_file.c_str()) != 0)
        errnum = errno;
    if (errnum != 0) {
        ::unlink(temp.c_str());
        return os_failure(errnum);
    }
    sync_folder(keep_dir);
    return {};
}

void drop(const fs::path& entry_file) {
    ::unlink(entry_file.c_str());
    sync_folder(entry_file.parent_path());
}

// Whether the file's bytes are what an interrupted write of the entry can leave: at every offset
// the previous byte, the new one, a zero (reserved, or not yet on disk at a crash), or beyond the
// shorter content a blank (its padding, or space taken for the longer one). The write sets the
// length last and never cuts first, so the file is never shorter than both contents: an emptied
// or shorter file is someone else's.
bool left_by(std::string_view now, const Entry& e) {
    if (now.size() < std::min(e.previous.size(), e.next.size()) ||
        now.size() > std::max(e.previous.size(), e.next.size()))
        return false;
    for (std::size_t i = 0; i < now.size(); ++i) {
        const char c = now[i];
        const bool padding =
            c == ' ' && i >= std::min(e.previous.size(), e.next.size());
        if (c != '\0' && !padding && !(i < e.previous.size() && c == e.previous[i]) &&
            !(i < e.next.size() && c == e.next[i]))
            return false;
    }
    return true;
}

// The entry in `entry_file`, or nothing when there is none. One that is not whole is removed and
// counts as none: with nothing sure to go by, nothing is put back.
Result<std::optional<Entry>> read_entry(const fs::path& entry_file) {
    Fd kept(::open(entry_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (kept.get() < 0) {
        if (errno == ENOENT)
            return std::optional<Entry>();
        return os_failure(errno);
    }
    auto text = read_from_start(kept.get(), 2 * kLauncherFileLimit + 4096);
    if (!text)
        return text.take_error();
    auto entry = decode(*text);
    if (!entry)
        drop(entry_file);
    return entry;
}

// The entry for the file `fd`, if there is one, is settled. The previous content
// goes back only into the very file the write was in, while it holds what the write could leave.
Result<void> settle(int fd, const fs::path& entry_file) {
    auto entry = read_entry(entry_file);
    if (!entry)
        return entry.take_error();
    if (!*entry)
        return {};
    struct stat info;
    if (::fstat(fd, &info) != 0 || info.st_dev != (*entry)->device ||
        info.st_ino != (*entry)->inode) {
        drop(entry_file);
        return {};
    }
    const Entry& e = **entry;
    int errnum = 0;
    auto now = read_from_start(fd, std::max(e.previous.size(), e.next.size()), &errnum);
    if (!now && errnum != EFBIG)
        return now.take_error();
    if (now && *now != e.next && *now != e.previous && left_by(*now, e)) {
        if (const int failed = put(fd, e.previous); failed != 0)
            return os_failure(failed);
    }
    drop(entry_file);
    return {};
}

Result<void> restore_from(const fs::path& entry_file) {
    auto entry = read_entry(entry_file);
    if (!entry)
        return entry.take_error();
    if (!*entry)
        return {};
    Fd file(::open((*entry)->target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) {
        // Gone, or a link now: not the file that was written.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
            drop(entry_file);
            return {};
        }
        return os_failure(errno);
    }
    struct stat info;
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        drop(entry_file);
        return {};
    }
    return settle(file.get(), entry_file);
}

}  // namespace

Result<void> write_in_place_kept(int fd, const fs::path& target, std::string_view bytes,
                                 const fs::path& keep_dir) {
    const fs::path entry_file = entry_path(keep_dir, target);
    if (auto settled = settle(fd, entry_file); !settled)
        return settled;
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return os_failure(errno);
    auto previous = read_from_start(fd, kLauncherFileLimit);
    if (!previous)
        return previous.take_error();
    if (*previous == bytes)
        return {};
    const Entry entry{target, static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino), *previous, std::string(bytes)};
    if (auto kept = keep(keep_dir, entry_file, entry); !kept)
        return kept;

    // From here on the file may differ from its previous content: a failure puts that back, and
    // when even that fails the entry stays for the next run.
    auto undo = [&](int errnum) {
        if (put(fd, *previous) == 0)
            drop(entry_file);
        return os_failure(errnum);
    };
    if (bytes.size() > previous->size()) {
        if (const int errnum = reserve(fd, previous->size(), bytes.size()); errnum != 0)
            return undo(errnum);
    }
    // A shorter content goes in padded with blanks to the old length, which is cut only once
    // that is on disk: whenever the write stops, the file is the old JSON, the new JSON followed
    // by blanks, or the new, and never the new followed by the old one's tail.
    if (bytes.size() < previous->size()) {
        std::string padded(bytes);
        padded.append(previous->size() - bytes.size(), ' ');
        if (const int errnum = write_from(fd, padded, 0); errnum != 0)
            return undo(errnum);
        if (::fsync(fd) != 0)
            return undo(errno);
        if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd) != 0)
            return undo(errno);
    } else if (const int errnum = put(fd, bytes); errnum != 0) {
        return undo(errnum);
    }
    drop(entry_file);
    return {};
}

Result<void> restore_interrupted_writes(const fs::path& keep_dir, const fs::path& target) {
    if (!target.empty())
        return restore_from(entry_path(keep_dir, target));
    DIR* listing = ::opendir(keep_dir.c_str());
    if (!listing)
        return errno == ENOENT ? Result<void>{} : os_failure(errno);
    std::vector<fs::path> entries;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view name = e->d_name;
        if (!name.starts_with(".") && name.ends_with(kEntrySuffix))
            entries.push_back(keep_dir / e->d_name);
    }
    ::closedir(listing);
    Result<void> outcome;
    for (const fs::path& entry_file : entries) {
        if (auto restored = restore_from(entry_file); !restored && outcome)
            outcome = restored;
    }
    return outcome;
}

}  // namespace pvl::modpack
