// The pack's place in the official Minecraft Launcher's own files: Fabric's version profile in
// the launcher's "versions" folder, and the pack's entry in "launcher_profiles.json", selected.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "modpack/manifest.h"
#include "support/result.h"

namespace pvl::modpack {

inline constexpr char kLauncherProfileId[] = "play-veskor-quenrik";

// Where writes of the launcher's files in place keep what they overwrite until they are done:
// "unfinished-writes" in the program's per-user data folder (XDG_DATA_HOME, else
// HOME/.local/share, joined with the application identifier, as the shell names it); empty when
// there is none.
std::filesystem::path launcher_files_keep_dir();

// The launcher files' lock (FileLock) in `keep_dir`: every write of the launcher's files by this
// program, and every restore of what an interrupted one left, holds it, so that two runs (two
// windows, two instances) take turns on the files, their temporary files and the kept entries.
std::filesystem::path launcher_files_lock_path(const std::filesystem::path& keep_dir);

// Puts back what interrupted writes in place left (restore_interrupted_writes), at start-up,
// without ever waiting: where another run holds the launcher files' lock, nothing is done and the
// answer is false, as that file's next write restores first. Nothing is made where `keep_dir`
// does not exist.
Result<bool> restore_launcher_files_unless_busy(const std::filesystem::path& keep_dir);

// Stores the version profile (its id, its text as received) under "versions/<id>/<id>.json" in
// the launcher folder and writes the pack's entry into "launcher_profiles.json" as the selected
// profile, keeping every other member, with the launcher files' lock in `keep_dir` held (waiting
// for it; without it, "Unable to lock the Minecraft Launcher files: " and the cause, and nothing is
// written). Both files are replaced atomically, or written in place with their previous content
// kept in `keep_dir` meanwhile (replace_file_atomically), and what an interrupted write left there
// is put back first; a profiles file that cannot be read or parsed is never overwritten.
Result<void> store_fabric_launcher_profile(const QuenrikManifest& manifest,
                                           const std::filesystem::path& install_dir,
                                           const std::string& id,
                                           std::string_view version_profile,
                                           const std::filesystem::path& keep_dir);

}  // namespace pvl::modpack
