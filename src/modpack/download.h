// Fetching one pack file: only from the pack's files path on the maker's host, verified by size
// and SHA-256 before it takes the place of the file on disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "modpack/manifest.h"
#include "support/http.h"
#include "support/result.h"
#include "support/url.h"

namespace pvl::modpack {

// Where every pack file URL's path must begin.
inline constexpr std::string_view kQuenrikFilesPath = "/launcher/quenrik/stable/files/";

// The parsed URL when it is https on the maker's web host under the pack's files path (checked
// after the parser has lowered the host and resolved dot segments); port, user information,
// query and fragment are not looked at.
Result<url::Url> validate_quenrik_download_url(std::string_view text);

// What bounds one pack file's download. Only connecting and a transfer that receives nothing
// are timed, so that a slow line that keeps moving installs even the largest file.
struct DownloadLimits {
    std::chrono::milliseconds connect{300'000};
    std::chrono::seconds stall{300};
    // A body with neither a declared size nor an announced length ends here: far above the
    // pack's largest file (about 136 MB), and still a bound on what a server that never stops
    // can put on the disk.
    std::uint64_t unsized_cap = std::uint64_t{1} << 30;
    // download_manifest_files(): at most this many requests in flight at once (on a line with a
    // long round trip each file costs one round trip before its first byte; eight in flight
    // hide it for the pack's common files of a few hundred kB), and at most this many files
    // received ahead of the one whose turn it is, each in an unnamed file on disk, not in memory.
    std::size_t in_flight = 8;
    std::size_t fetched_ahead = 64;
};

// Where the verified body of `target` waits for its rename: a short hidden name of this
// program's own in the target's folder, one per file name, so that a name up to the system's
// limit still has a temporary name and the next download of the file replaces whatever an
// interrupted one left.
std::filesystem::path download_temp_path(const std::filesystem::path& target);

// Whether `name` has exactly the form of download_temp_path()'s names, ".pvl-" followed by 16
// lowercase hexadecimal digits and ".download": the only names that a repair removes as its own
// leftovers outside the clean-up folders.
bool is_download_temp_name(std::string_view name);

// Downloads one manifest file into the install folder and answers the bytes received. The body
// is checked against the declared size and the SHA-256 as it arrives, and receiving stops once
// it is longer than the declared size (or the announced length, or the cap). Only once it has
// passed is it named by download_temp_path() and renamed over the target, so a failed
// verification leaves no file and an interrupted replace leaves the old or the new file. The
// client's connections are used under `limits`. Nothing is retried or undone.
Result<std::uint64_t> download_manifest_file(const http::Client& client,
                                             const std::filesystem::path& install_dir,
                                             const QuenrikManifestFile& file,
                                             const DownloadLimits& limits = {});

// What download_manifest_files() tells, in manifest order: a file's turn has come, and it is in
// place with that many bytes.
struct DownloadSteps {
    std::function<void(std::size_t index)> before;
    std::function<void(std::size_t index, std::uint64_t bytes)> after;
};

// Downloads `files` as download_manifest_file() would, one after another in their order, but with
// several requests in flight on the client's connections: the files after the current one are
// received and verified ahead, yet put in place only in their turn. The first failure in that
// order is the answer: the files before it are in place, and nothing after it is (what came
// ahead is dropped, with the folders only it needed).
Result<void> download_manifest_files(const http::Client& client,
                                     const std::filesystem::path& install_dir,
                                     const std::vector<QuenrikManifestFile>& files,
                                     const DownloadSteps& steps,
                                     const DownloadLimits& limits = {});

}  // namespace pvl::modpack
