// Whole-file reads and writes for the pack and launcher files; causes are the system's texts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace pvl::modpack {

// An open descriptor, closed with its owner.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Reports the error of close itself, which can be the first sign of a failed write.
    int close();

  private:
    int fd_;
};

// Writes all of `bytes` to an open descriptor, going on after interruptions; 0, or the errno that
// stopped it.
int write_all(int fd, std::string_view bytes);

// Creates or truncates `path` and writes all of `bytes` in one go; no flush to stable storage.
// The error is the cause alone.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// The file's bytes, at most `max_bytes` of them: a longer file (or a device that never ends)
// fails with the cause "File too large". The error is the cause alone.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so that a reader (or a crash, or a kill) sees either the old or the new content, never
// a mix. When `path` is a symbolic link, the link's final target is replaced and the link stays.
// An existing file's permission bits and group are kept (its owner too when running as root),
// and one the user may not write is not replaced (the error is what writing it in place would
// meet). When the folder refuses the temporary file (or the group cannot be kept) but the file
// itself may be written, it is written in place as write_in_place_kept does (kept_write.h),
// keeping its previous content in `keep_dir` meanwhile; with no `keep_dir` (empty) the refusal
// stands. The temporary file has one fixed name per file, ".<name>.tmp": the caller holds the
// launcher files' lock (launcher_profile.h), so writers of the same file take turns on it, and one
// that an interrupted write left is taken over by the next. The error is the cause alone.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                     const std::filesystem::path& keep_dir);

// Whether a status query that follows symbolic links succeeds.
bool exists_following_links(const std::filesystem::path& path);

// The path as text, U+FFFD for bytes that are not UTF-8.
std::string path_text(const std::filesystem::path& path);

}  // namespace pvl::modpack
