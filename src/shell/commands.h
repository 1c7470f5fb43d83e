// The shell's own synchronous commands.
#pragma once

#include <string>

#include "support/result.h"

namespace pvl::shell {

struct HashResult {
    std::string path;
    std::string sha256;
};

Result<HashResult> hash_file(const std::string& path);
std::string launch_placeholder(const std::string& game_id);

}  // namespace pvl::shell
