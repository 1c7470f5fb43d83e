#pragma once

#include <filesystem>
#include <string>

#include "support/result.h"

namespace pvl::shell {

// Streams the file through SHA-256 in 8 KiB reads; 64 lowercase hexadecimal characters, or
// "Unable to open file: {}" / "Unable to read file: {}". Symbolic links are followed.
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace pvl::shell
