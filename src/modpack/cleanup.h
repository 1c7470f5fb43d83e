// Removing what a pack update dropped: regular files under the manifest's clean-up folders that no
// manifest entry lists, and the sub-folders this leaves empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "modpack/manifest.h"
#include "support/result.h"

namespace pvl::modpack {

// Deletes every regular file under each clean-up folder whose path relative to the install folder
// ("/"-joined) no manifest entry names exactly, then the empty sub-folders; answers how many
// files went. Symbolic links are neither followed nor deleted. No clean-up folders: 0, and the
// disk is not read. Every folder passes the path rule, and names something below the install
// folder rather than the folder itself, before anything is deleted. The first failure ends it;
// what was deleted stays deleted.
Result<std::uint64_t> cleanup_extra_manifest_files(const QuenrikManifest& manifest,
                                                   const std::filesystem::path& install_dir);

// Appends the regular files under `dir` at any depth, depth first in listing order. Nothing at
// `dir` adds nothing; entries that are neither folders nor regular files are skipped.
Result<void> collect_regular_files(const std::filesystem::path& dir,
                                   std::vector<std::filesystem::path>& files);

// Removes the empty sub-folders of `dir` at any depth, deepest first; `dir` itself always stays.
Result<void> remove_empty_child_dirs(const std::filesystem::path& dir);

}  // namespace pvl::modpack
