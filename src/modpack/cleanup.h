// Removing what a pack update dropped: regular files under the manifest's clean-up folders that no
// manifest entry lists, and the sub-folders this leaves empty; and the temporary files that
// interrupted downloads left in the pack's folders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "modpack/manifest.h"
#include "support/result.h"

namespace pvl::modpack {

// Deletes every regular file under each clean-up folder that no manifest entry names, then the
// empty sub-folders; answers how many files went. A file is named by an entry when the path rule
// reads both as the same names ("./mods/a.jar" names mods/a.jar). Every folder passes the path
// rule, and names something below the install folder rather than the folder itself, before
// anything is deleted. No symbolic link is ever followed, whenever it appears: one under a
// clean-up folder is neither followed nor deleted, and a clean-up folder that is one, or lies
// behind one, is left untouched with a line on `notices`. Beside a program that is writing in
// the folder, a file already gone counts as removed (it is not counted), a folder no longer
// empty stays and an entry gone while listed is skipped; any other failure ends it, and what was
// deleted stays deleted. No clean-up folders: 0, and nothing of the pack is touched.
//
// Then, in the folder of every manifest file (the folders a repair writes into), the temporary
// files that interrupted downloads left there (is_download_temp_name()) are removed, best
// effort and uncounted; nothing else there is touched, and no link is followed.
Result<std::uint64_t> cleanup_extra_manifest_files(const QuenrikManifest& manifest,
                                                   const std::filesystem::path& install_dir,
                                                   std::FILE* notices = stderr);

}  // namespace pvl::modpack
