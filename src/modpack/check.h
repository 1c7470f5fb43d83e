// The modpack check: every manifest file compared with the disk by SHA-256. Shared by the check
// command and the repair, which runs it before and after repairing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_handle.h"
#include "modpack/install_lock.h"
#include "modpack/manifest.h"
#include "support/json_reader.h"
#include "support/result.h"

namespace pvl::modpack {

enum class FileStatus { ok, missing, changed, invalid_manifest };

inline json::EnumSchema<FileStatus> json_enum(json::Tag<FileStatus>) {
    return json::enumeration<FileStatus>({{"ok", FileStatus::ok},
                                          {"missing", FileStatus::missing},
                                          {"changed", FileStatus::changed},
                                          {"invalidManifest", FileStatus::invalid_manifest}});
}

struct ModpackFileStatus {
    std::string path;  // as written in the manifest
    FileStatus status = FileStatus::missing;
    std::string expected_sha256;               // as written, well-formed or not
    std::optional<std::string> actual_sha256;  // lowercase; null when the file was not hashed
    std::optional<std::uint64_t> size_bytes;   // as declared
};

inline json::RecordSchema<ModpackFileStatus> json_record(json::Tag<ModpackFileStatus>) {
    using S = ModpackFileStatus;
    return json::record<S>(
        "ModpackFileStatus", json::field("path", &S::path), json::field("status", &S::status),
        json::field("expectedSha256", &S::expected_sha256),
        json::field("actualSha256", &S::actual_sha256), json::field("sizeBytes", &S::size_bytes));
}

struct ModpackCheckResult {
    std::string game_id;
    std::string display_name;
    std::string channel;
    std::string install_dir;  // the path as text, U+FFFD for bytes that are not UTF-8
    std::uint64_t total_files = 0;
    std::uint64_t ok_files = 0;
    std::uint64_t missing_files = 0;
    std::uint64_t changed_files = 0;
    std::uint64_t invalid_manifest_files = 0;
    bool ready = false;
    std::vector<ModpackFileStatus> files;  // one per manifest file, in manifest order
};

inline json::RecordSchema<ModpackCheckResult> json_record(json::Tag<ModpackCheckResult>) {
    using R = ModpackCheckResult;
    return json::record<R>(
        "ModpackCheckResult", json::field("gameId", &R::game_id),
        json::field("displayName", &R::display_name), json::field("channel", &R::channel),
        json::field("installDir", &R::install_dir), json::field("totalFiles", &R::total_files),
        json::field("okFiles", &R::ok_files), json::field("missingFiles", &R::missing_files),
        json::field("changedFiles", &R::changed_files),
        json::field("invalidManifestFiles", &R::invalid_manifest_files),
        json::field("ready", &R::ready), json::field("files", &R::files));
}

// Exactly 64 ASCII hexadecimal digits, either case.
bool is_well_formed_sha256(std::string_view digest);

// The sum of the declared sizes, an absent size counting 0, held at 2^64-1 rather than wrapping.
std::uint64_t declared_total_bytes(const QuenrikManifest& manifest);

// One verdict per manifest file, strictly in order, with a "checking" event after each when `app`
// is given (from the calling thread; a few threads of the check's own read the files meanwhile). Only reads. Ends with the first path-rule refusal or hashing failure (a folder at a
// file's path included); a file whose metadata cannot be read is "missing", and a pipe, socket or
// device at a file's path (or a link to one) is "changed" without a digest, never read.
Result<ModpackCheckResult> check_quenrik_manifest_files(const QuenrikManifest& manifest,
                                                        const std::filesystem::path& install_dir,
                                                        desktop::AppHandle* app);

// The install folder's lock for a check (shared) or a repair (exclusive). While another run holds
// it the pages are told, once, with a "waiting" event carrying the opening event's numbers.
Result<InstallLock> lock_install_dir(desktop::AppHandle& app, const QuenrikManifest& manifest,
                                     const std::filesystem::path& install_dir,
                                     InstallLock::Mode mode);

// The check command after the manifest is loaded: the install folder, its lock, the opening
// event, the check and the closing "ready" or "needsUpdate" event (n + 2 events in all, one more
// when it waited for the lock).
Result<ModpackCheckResult> check_quenrik_install(desktop::AppHandle& app,
                                                 const QuenrikManifest& manifest);

// The command `check_quenrik_install`: loads the manifest afresh, then as above.
Result<ModpackCheckResult> check_quenrik_install(desktop::AppHandle& app);

// The command's answer as the dispatcher hands it to the page: compact JSON.
Result<std::string> check_quenrik_install_answer(desktop::AppHandle& app);

}  // namespace pvl::modpack
