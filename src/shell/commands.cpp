/*
 * Implements the shell's two synchronous commands: hashing a file through sha256_file, with its
 * error passed on unchanged, and returning a fixed launch text.
 */
#include "shell/commands.h"

#include "shell/sha256_file.h"

namespace pvl::shell {

Result<HashResult> hash_file(const std::string& path) {
    auto digest = sha256_file(path);
    if (!digest)
        return digest.take_error();
    return HashResult{path, std::move(digest.value())};
}

std::string launch_placeholder(const std::string& game_id) {
    return "Launch flow placeholder for " + game_id;
}

}  // namespace pvl::shell
