// Writes in place that neither a kill, a crash nor a full disk can leave cut. Before the file
// changes, its previous content (and the new one) go to an entry in a folder of the program's own,
// the mark that a write is under way; the entry goes once the write has completed. Whoever finds
// an entry later puts the previous content back, but only into the same file and only while it
// holds what that write could have left: a file someone else has written since is never touched.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace pvl::modpack {

// Writes `bytes` over the regular file open for reading and writing as `fd` (the final target
// `target`, no link), keeping the previous content in `keep_dir` until the write has completed:
// space for the new content is reserved first, the new bytes (a shorter content padded with
// blanks to the old length) are written over the old ones and only then is the length set, so
// that a JSON file reads as the old or the new JSON at every step. On a failure the previous
// content is put back at once. The caller holds the launcher files' lock (launcher_profile.h).
// The error is the cause alone.
Result<void> write_in_place_kept(int fd, const std::filesystem::path& target,
                                 std::string_view bytes, const std::filesystem::path& keep_dir);

// Puts back the previous content of every write whose entry is in `keep_dir` (see above) and
// removes the entries; `target` alone when one is given. The caller holds the launcher files'
// lock. Fails only when a previous content that is to be put back cannot be.
Result<void> restore_interrupted_writes(const std::filesystem::path& keep_dir,
                                        const std::filesystem::path& target = {});

}  // namespace pvl::modpack
