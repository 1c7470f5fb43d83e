#include "modpack/check.h"

#include <sys/stat.h>

#include <cstdint>

#include "modpack/install_dir.h"
#include "modpack/progress.h"
#include "shell/sha256_file.h"
#include "support/text.h"

namespace pvl::modpack {

namespace {

// Declared sizes come from outside: a sum that would wrap stays at the largest value instead.
std::uint64_t add_size(std::uint64_t sum, std::optional<std::uint64_t> size) {
    const std::uint64_t n = size.value_or(0);
    return sum > UINT64_MAX - n ? UINT64_MAX : sum + n;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_well_formed_sha256(std::string_view digest) {
    if (digest.size() != 64)
        return false;
    for (char c : digest)
        if (!is_hex_digit(c))
            return false;
    return true;
}

std::uint64_t declared_total_bytes(const QuenrikManifest& manifest) {
    std::uint64_t total = 0;
    for (const QuenrikManifestFile& file : manifest.files)
        total = add_size(total, file.size_bytes);
    return total;
}

Result<ModpackCheckResult> check_quenrik_manifest_files(const QuenrikManifest& manifest,
                                                        const std::filesystem::path& install_dir,
                                                        desktop::AppHandle* app) {
    const std::uint64_t n = manifest.files.size();
    const std::uint64_t total = declared_total_bytes(manifest);
    std::uint64_t running = 0;

    ModpackCheckResult result;
    result.files.reserve(manifest.files.size());
    std::uint64_t index = 0;
    for (const QuenrikManifestFile& file : manifest.files) {
        ++index;
        ModpackFileStatus status{file.path, FileStatus::missing, file.sha256, std::nullopt,
                                 file.size_bytes};
        if (!is_well_formed_sha256(file.sha256)) {
            // The disk is not looked at, so a path the rule would refuse does not end the check.
            status.status = FileStatus::invalid_manifest;
        } else {
            auto target = safe_join(install_dir, file.path);
            if (!target)
                return target.take_error();
            struct stat info;
            if (::stat(target->c_str(), &info) == 0) {
                auto digest = shell::sha256_unless_special(*target);
                if (!digest)
                    return digest.take_error();
                // A pipe, socket or device (or a link to one) is no pack file: changed, left
                // unread, so that the repair puts the file in its place.
                if (!*digest) {
                    status.status = FileStatus::changed;
                } else {
                    status.status = text::iequals_ascii(**digest, file.sha256)
                                        ? FileStatus::ok
                                        : FileStatus::changed;
                    status.actual_sha256 = std::move(**digest);
                }
            }
        }
        result.files.push_back(std::move(status));
        running = add_size(running, file.size_bytes);
        if (app)
            emit_quenrik_progress(*app, "checking", "Checking " + file.path, file.path, index, n,
                                  running, total);
    }

    for (const ModpackFileStatus& status : result.files) {
        switch (status.status) {
            case FileStatus::ok:
                ++result.ok_files;
                break;
            case FileStatus::missing:
                ++result.missing_files;
                break;
            case FileStatus::changed:
                ++result.changed_files;
                break;
            case FileStatus::invalid_manifest:
                ++result.invalid_manifest_files;
                break;
        }
    }
    result.total_files = result.files.size();
    result.ready = result.missing_files == 0 && result.changed_files == 0 &&
                   result.invalid_manifest_files == 0;
    result.game_id = manifest.game_id;
    result.display_name = manifest.display_name;
    result.channel = manifest.channel;
    result.install_dir = text::utf8_lossy(install_dir.native());
    return result;
}

InstallLock lock_install_dir(desktop::AppHandle& app, const QuenrikManifest& manifest,
                             const std::filesystem::path& install_dir, InstallLock::Mode mode) {
    return InstallLock::take(install_dir, mode, [&] {
        emit_quenrik_progress(app, "waiting",
                              "Waiting for another Quenrik check or repair to finish", std::nullopt,
                              0, manifest.files.size(), 0, declared_total_bytes(manifest));
    });
}

Result<ModpackCheckResult> check_quenrik_install(desktop::AppHandle& app,
                                                 const QuenrikManifest& manifest) {
    auto install_dir = quenrik_install_dir(app, manifest);
    if (!install_dir)
        return install_dir.take_error();
    // Checks share the folder with each other; a repair under way is waited for, so that the
    // answer is what it left rather than a moment of its work.
    const InstallLock lock =
        lock_install_dir(app, manifest, *install_dir, InstallLock::Mode::shared);

    const std::uint64_t n = manifest.files.size();
    const std::uint64_t total = declared_total_bytes(manifest);
    emit_quenrik_progress(app, "checking", "Checking Quenrik files", std::nullopt, 0, n, 0, total);

    auto result = check_quenrik_manifest_files(manifest, *install_dir, &app);
    if (!result)
        return result;

    if (result->ready) {
        emit_quenrik_progress(app, "ready", "Quenrik is ready", std::nullopt, result->ok_files,
                              result->total_files, total, total);
    } else {
        emit_quenrik_progress(app, "needsUpdate", "Quenrik needs files", std::nullopt,
                              result->ok_files, result->total_files, total, total);
    }
    return result;
}

Result<ModpackCheckResult> check_quenrik_install(desktop::AppHandle& app) {
    auto manifest = load_quenrik_manifest();
    if (!manifest)
        return manifest.take_error();
    return check_quenrik_install(app, *manifest);
}

Result<std::string> check_quenrik_install_answer(desktop::AppHandle& app) {
    auto result = check_quenrik_install(app);
    if (!result)
        return result.take_error();
    return json::write_compact(*result);
}

}  // namespace pvl::modpack
