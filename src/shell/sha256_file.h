#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "support/result.h"

namespace pvl::shell {

// Streams the file through SHA-256 in 8 KiB reads; 64 lowercase hexadecimal characters, or
// "Unable to open file: {}" / "Unable to read file: {}". Symbolic links are followed. What is
// neither a regular file nor a folder (a device, a pipe, a socket) is refused unread with
// "Unable to read file: {path} is not a regular file".
Result<std::string> sha256_file(const std::filesystem::path& path);

// The same, except that what sha256_file refuses as no regular file answers nothing: left
// unread, and not opened when it was no file before the opening already.
Result<std::optional<std::string>> sha256_unless_special(const std::filesystem::path& path);

// The same for a caller that has already asked the metadata of `path` (relative to the folder
// descriptor `dir`, or AT_FDCWD), following links: `info`, not asked again. Reads fill `buffer`,
// so that many or large files take fewer calls.
Result<std::optional<std::string>> sha256_unless_special_at(int dir, const char* path,
                                                            const struct stat& info,
                                                            std::span<unsigned char> buffer);

}  // namespace pvl::shell
