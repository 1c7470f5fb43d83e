/*
 * Writes the pack into the official launcher's files: a Fabric version profile under
 * versions/<id>, and an entry in launcher_profiles.json that pack_entry builds from the manifest.
 * Each write holds the exclusive lock file in the keep folder. Under that lock,
 * restore_interrupted_writes runs before anything is read, so a file half-written by an earlier
 * run is put back first. The same lock lets restore_launcher_files_unless_busy skip its start-up
 * restore while another run is writing.
 */
#include "modpack/launcher_profile.h"

#include <system_error>

#include "config/build_settings.h"
#include "desktop/paths.h"
#include "modpack/file_lock.h"
#include "modpack/files.h"
#include "modpack/install_dir.h"
#include "modpack/kept_write.h"
#include "modpack/launcher_dir.h"
#include "support/json.h"
#include "support/text.h"

namespace pvl::modpack {

namespace {

namespace fs = std::filesystem;

// JVM options used only when the manifest gives no jvmArgs list; any list, even an empty one,
// replaces them.
constexpr char kDefaultJavaArgs[] = "-Xmx6G -Xms2G";

json::Value pack_entry(const QuenrikManifest& manifest, const std::string& version_id,
                       const fs::path& install_dir) {
    std::string java_args = kDefaultJavaArgs;
    json::Array game_args;
    if (manifest.launch) {
        if (const auto& jvm = manifest.launch->jvm_args) {
            java_args.clear();
            // Joined with single spaces, so ["-Xmx4G", "-Dx=1"] becomes "-Xmx4G -Dx=1"; an
            // argument that itself holds a space is not quoted.
            for (std::size_t i = 0; i < jvm->size(); ++i) {
                if (i > 0)
                    java_args += ' ';
                java_args += (*jvm)[i];
            }
        }
        if (const auto& game = manifest.launch->game_args) {
            for (const std::string& arg : *game)
                game_args.emplace_back(arg);
        }
    }
    // JSON null when the manifest names no Java major version, so the key is written either way.
    json::Value java_major = nullptr;
    if (manifest.minecraft && manifest.minecraft->java_major)
        java_major = *manifest.minecraft->java_major;
    // lastVersionId names the version profile that store_fabric_launcher_profile writes under
    // versions/<id>, tying the entry to it.
    return json::Object{
        {"name", manifest.display_name},
        {"type", "custom"},
        {"lastVersionId", version_id},
        {"gameDir", path_text(install_dir)},
        {"javaArgs", java_args},
        {"playVeskorJavaMajor", std::move(java_major)},
        {"playVeskorGameArgs", std::move(game_args)},
    };
}

}  // namespace

fs::path launcher_files_keep_dir() {
    auto data = desktop::app_data_dir(build::kAppIdentifier);
    // Empty path when the per-user data folder cannot be found; the callers take empty to mean
    // there is no keep folder.
    return data ? *data / "unfinished-writes" : fs::path();
}

fs::path launcher_files_lock_path(const fs::path& keep_dir) {
    return keep_dir / "launcher-files.lock";
}

Result<bool> restore_launcher_files_unless_busy(const fs::path& keep_dir) {
    // When the folder is absent nothing was ever kept, so there is nothing to restore; true is
    // returned without creating anything.
    if (keep_dir.empty() || !exists_following_links(keep_dir))
        return true;
    auto lock = FileLock::try_take(launcher_files_lock_path(keep_dir), FileLock::Mode::exclusive);
    if (!lock)
        return lock.take_error();
    // The lock is held by another run: false at once, without waiting, since that run restores
    // before its own write.
    if (!*lock)
        return false;
    if (auto restored = restore_interrupted_writes(keep_dir); !restored)
        return restored.take_error();
    return true;
}

Result<void> store_fabric_launcher_profile(const QuenrikManifest& manifest,
                                           const fs::path& install_dir, const std::string& id,
                                           std::string_view version_profile,
                                           const fs::path& keep_dir) {
    auto launcher_dir = primary_minecraft_launcher_dir();
    if (!launcher_dir)
        return launcher_dir.take_error();
    // safe_join refuses an id that would reach outside versions/, before any folder is created.
    auto version_dir = safe_join(*launcher_dir / "versions", id);
    if (!version_dir)
        return version_dir.take_error();
    // Without a folder of its own for the lock, the program could not tell another run's write
    // from its own.
    constexpr char kUnlocked[] = "Unable to lock the Minecraft Launcher files: ";
    if (keep_dir.empty())
        return err(std::string(kUnlocked) + "no data folder");
    std::error_code ec;
    fs::create_directories(keep_dir, ec);
    if (ec)
        return err(kUnlocked + path_text(keep_dir) + ": " + ec.message());
    // Waits for the lock, which stays held until the function returns and so covers both file
    // writes.
    auto lock = FileLock::take(launcher_files_lock_path(keep_dir), FileLock::Mode::exclusive);
    if (!lock)
        return err(kUnlocked + lock.error());
    fs::create_directories(*version_dir, ec);
    if (ec)
        return err("Unable to create Fabric version folder: " + ec.message());
    // Stored as the service sent it, byte for byte; replaced whole, as the launcher cannot start
    // the pack from a file cut short.
    // A file that an interrupted write in place left cut is whole again before it is read; one
    // that cannot be put back yet stays as it is, and is refused below as any unreadable file.
    (void)restore_interrupted_writes(keep_dir);
    if (auto stored =
            replace_file_atomically(*version_dir / (id + ".json"), version_profile, keep_dir);
        !stored)
        return err("Unable to write Fabric version profile: " + stored.error());

    const fs::path profiles_file = *launcher_dir / "launcher_profiles.json";
    json::Value root;
    // A missing profiles file starts from an empty root. An existing one that is unreadable, not
    // UTF-8 or not JSON stops the call here, after the version profile is already written, and
    // leaves the profiles file untouched.
    if (exists_following_links(profiles_file)) {
        auto bytes = read_launcher_file(profiles_file);
        if (!bytes)
            return err("Unable to read Minecraft launcher profiles: " + bytes.error());
        if (!text::is_valid_utf8(*bytes)) {
            return err(
                "Unable to read Minecraft launcher profiles: stream did not contain valid UTF-8");
        }
        auto parsed = json::parse(*bytes);
        if (!parsed)
            return err("Unable to parse Minecraft launcher profiles: " + parsed.error());
        root = std::move(parsed).value();
    }
    // A parsed root that is not an object, such as an array, is replaced by a fresh skeleton.
    // Likewise a profiles member that is not an object is replaced, dropping whatever it held.
    if (!root.is_object())
        root = json::Object{
            {"profiles", json::Object{}}, {"settings", json::Object{}}, {"version", 3}};
    if (const json::Value* profiles = root.find("profiles"); !profiles || !profiles->is_object())
        root["profiles"] = json::Object{};
    // Only this pack's entry, under its fixed id, is overwritten and then selected; every other
    // profile and member stays as read.
    root["profiles"][kLauncherProfileId] = pack_entry(manifest, id, install_dir);
    root["selectedProfile"] = kLauncherProfileId;

    const std::string text = json::write_pretty(root) + "\n";
    if (auto written = replace_file_atomically(profiles_file, text, keep_dir); !written)
        return err("Unable to write Minecraft launcher profile: " + written.error());
    return {};
}

}  // namespace pvl::modpack
