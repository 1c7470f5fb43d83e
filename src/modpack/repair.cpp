/*
 * Repairs the pack install while holding an exclusive lock on the install folder. It checks every
 * manifest file, downloads only those found missing or changed, removes files the manifest no
 * longer lists, rewrites the launcher profile, then checks again. The second check is the answer,
 * so a repair that still leaves files wrong succeeds but reports needsUpdate. Progress events mark
 * each stage, and one HTTP client, made by the entry point or passed in by the caller, serves the
 * manifest request, the downloads and the Fabric requests.
 */
#include "modpack/repair.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include "modpack/cleanup.h"
#include "modpack/download.h"
#include "modpack/fabric_profile.h"
#include "modpack/install_dir.h"
#include "modpack/progress.h"
#include "support/http.h"

namespace pvl::modpack {

namespace {

// One client for the manifest, all downloads and the Fabric requests of a run; the time-out is per
// request (the manifest's own is shorter, the downloads are bounded by stalls instead).
constexpr std::chrono::milliseconds kRepairTimeout{300'000};

Result<http::Client> repair_client() {
    auto client = http::Client::create(kRepairTimeout);
    if (!client)
        return err("Unable to create Quenrik download client: " + client.error());
    return client;
}

// One write, so that notices of commands running at the same time do not mix.
void report_removed(std::FILE* notices, std::uint64_t removed) {
    // Nothing is printed when no file was removed.
    if (removed == 0)
        return;
    const std::string line = "Removed " + std::to_string(removed) + " old Quenrik files.\n";
    std::fwrite(line.data(), 1, line.size(), notices);
    std::fflush(notices);
}

void emit_closing(desktop::AppHandle& app, const ModpackCheckResult& final_check,
                  std::uint64_t downloaded, std::uint64_t total) {
    // The closing event follows the final check rather than the download count: ready only when
    // that check says so.
    if (final_check.ready) {
        emit_quenrik_progress(app, "ready", "Quenrik is ready", std::nullopt, final_check.ok_files,
                              final_check.total_files, downloaded, total);
    } else {
        emit_quenrik_progress(app, "needsUpdate", "Quenrik still needs files", std::nullopt,
                              final_check.ok_files, final_check.total_files, downloaded, total);
    }
}

// For each file found missing or changed, the first manifest entry of that path.
QuenrikManifest fetch_list(const QuenrikManifest& manifest, const ModpackCheckResult& check) {
    QuenrikManifest list;
    for (const ModpackFileStatus& status : check.files) {
        // Files in any other state are not fetched.
        if (status.status != FileStatus::missing && status.status != FileStatus::changed)
            continue;
        // The first manifest entry with the same path wins, so a path listed twice in the manifest
        // is fetched as its first entry.
        for (const QuenrikManifestFile& file : manifest.files) {
            if (file.path == status.path) {
                list.files.push_back(file);
                break;
            }
        }
    }
    return list;
}

}  // namespace

Result<ModpackCheckResult> repair_quenrik_install(desktop::AppHandle& app,
                                                  const QuenrikManifest& manifest,
                                                  std::FILE* notices) {
    auto client = repair_client();
    if (!client)
        return client.take_error();
    return repair_quenrik_install(app, manifest, *client, notices);
}

Result<ModpackCheckResult> repair_quenrik_install(desktop::AppHandle& app,
                                                  const QuenrikManifest& manifest,
                                                  const http::Client& client, std::FILE* notices) {
    auto install_dir = quenrik_install_dir(app, manifest);
    if (!install_dir)
        return install_dir.take_error();
    // Held to the answer: another window's check or repair of the folder waits, then finds what
    // this one left instead of removing files it has just put in place.
    const auto lock = lock_install_dir(app, manifest, *install_dir, InstallLock::Mode::exclusive);
    if (!lock)
        return lock.take_error();

    const std::uint64_t n = manifest.files.size();
    const std::uint64_t all_total = declared_total_bytes(manifest);
    emit_quenrik_progress(app, "checking", "Checking Quenrik files", std::nullopt, 0, n, 0,
                          all_total);
    // A failed check is returned as it is, before anything on disk is changed.
    auto first = check_quenrik_manifest_files(manifest, *install_dir, &app);
    if (!first)
        return first;
    // Bad hashes cannot be repaired: a failed event with zero counts, then an error, before
    // anything is downloaded or removed.
    if (first->invalid_manifest_files > 0) {
        emit_quenrik_progress(app, "failed", "Manifest has invalid hashes", std::nullopt, 0,
                              first->total_files, 0, 0);
        return err("Quenrik manifest has invalid file hashes and cannot be repaired.");
    }

    // The files to fetch go into a second manifest, so its declared total is the byte count of
    // this run's downloads only.
    const QuenrikManifest to_fetch = fetch_list(manifest, *first);
    const std::uint64_t m = to_fetch.files.size();
    const std::uint64_t fetch_total = declared_total_bytes(to_fetch);

    // Nothing to download: the bytes are reported as all_total of all_total, a full bar, and no
    // verifying event comes before the final check.
    if (m == 0) {
        const std::uint64_t ok = first->ok_files;
        const std::uint64_t files = first->total_files;
        emit_quenrik_progress(app, "setup", "Removing old Quenrik files", std::nullopt, ok, files,
                              all_total, all_total);
        auto removed = cleanup_extra_manifest_files(manifest, *install_dir, notices);
        if (!removed)
            return removed.take_error();
        report_removed(notices, *removed);
        emit_quenrik_progress(app, "setup", "Setting up Minecraft Launcher profile", std::nullopt,
                              ok, files, all_total, all_total);
        if (auto set_up = install_fabric_launcher_profile(client, manifest, *install_dir); !set_up)
            return set_up.take_error();
        auto final_check = check_quenrik_manifest_files(manifest, *install_dir, &app);
        if (!final_check)
            return final_check;
        emit_closing(app, *final_check, all_total, all_total);
        return final_check;
    }

    // Both callbacks share this through their reference captures; after() adds each file's bytes,
    // so the next file's before() reports the running total.
    std::uint64_t downloaded = 0;
    const auto& list = to_fetch.files;
    const DownloadSteps steps{
        .before =
            [&](std::size_t i) {
                const std::string& path = list[i].path;
                // The index is reported from 1: with m = 3, the first file shows as 1 of 3.
                emit_quenrik_progress(app, "installing", "Installing " + path, path, i + 1, m,
                                      downloaded, fetch_total);
            },
        .after =
            [&](std::size_t i, std::uint64_t bytes) {
                const std::string& path = list[i].path;
                downloaded += bytes;
                emit_quenrik_progress(app, "installing", "Installed " + path, path, i + 1, m,
                                      downloaded, fetch_total);
            },
    };
    if (auto fetched = download_manifest_files(client, *install_dir, list, steps); !fetched)
        return fetched.take_error();

    emit_quenrik_progress(app, "setup", "Removing old Quenrik files", std::nullopt, m, m,
                          downloaded, fetch_total);
    // Cleanup runs only once every download has succeeded; a failed download returned above with
    // nothing removed.
    auto removed = cleanup_extra_manifest_files(manifest, *install_dir, notices);
    if (!removed)
        return removed.take_error();
    report_removed(notices, *removed);
    emit_quenrik_progress(app, "setup", "Setting up Minecraft Launcher profile", std::nullopt, m, m,
                          downloaded, fetch_total);
    if (auto set_up = install_fabric_launcher_profile(client, manifest, *install_dir); !set_up)
        return set_up.take_error();
    emit_quenrik_progress(app, "verifying", "Verifying Quenrik files", std::nullopt, m, m,
                          downloaded, fetch_total);
    // Read again from disk, so the answer reflects what is actually in place after cleanup and
    // profile setup.
    auto final_check = check_quenrik_manifest_files(manifest, *install_dir, &app);
    if (!final_check)
        return final_check;
    emit_closing(app, *final_check, downloaded, fetch_total);
    return final_check;
}

Result<ModpackCheckResult> repair_quenrik_install(desktop::AppHandle& app) {
    // Built before the manifest is loaded, whose request it carries too, so that the downloads
    // go on the manifest's connection instead of setting up one of their own.
    auto client = http::Client::create(kRepairTimeout);
    // The message names the manifest client because this same client makes the manifest request
    // first.
    if (!client)
        return err("Unable to create Quenrik manifest client: " + client.error());
    // The manifest notices and, later, the removal report both go to standard error.
    auto manifest = load_quenrik_manifest(*client, stderr);
    if (!manifest)
        return manifest.take_error();
    return repair_quenrik_install(app, *manifest, *client, stderr);
}

Result<std::string> repair_quenrik_install_answer(desktop::AppHandle& app) {
    auto result = repair_quenrik_install(app);
    if (!result)
        return result.take_error();
    return json::write_compact(*result);
}

}  // namespace pvl::modpack
