// The official launcher's two files, as that launcher (or anyone) left them: the local account
// read from launcher_accounts.json and launcher_profiles.json, and the pack's entry written into
// launcher_profiles.json beside Fabric's version profile. The input is the accounts file, then
// optionally a NUL byte and the profiles file (without it there is none), then optionally a NUL
// byte and the version profile's id (without it a plain one).
// Promises: a found account has a trimmed, non-empty name, a trimmed non-empty id or none, and
// the fixed source; a profiles file that cannot be read as JSON stays byte for byte, and so does
// any file when writing fails; a readable one keeps every other member and every other profile,
// gains the pack's entry as the selected profile and is written in the pretty form; nothing is
// written outside the launcher folder's "versions" but the profiles file.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "modpack/launcher_profile.h"
#include "modpack/files.h"
#include "modpack/install_dir.h"
#include "modpack/launcher_dir.h"
#include "support/json.h"
#include "support/text.h"

using namespace pvl;
namespace fs = std::filesystem;

namespace {

struct Place {
    fs::path home;
    fs::path launcher;  // HOME/.minecraft, which exists, so it is the primary folder
    ~Place() {
        std::error_code ec;
        fs::remove_all(home.parent_path(), ec);
    }
};

// A private HOME on a memory file system when there is one: the profiles file is flushed to disk
// on every write.
const Place& place() {
    static const Place p = [] {
        const fs::path shm = "/dev/shm";
        std::string root = ((fs::is_directory(shm) ? shm : fs::temp_directory_path()) /
                            "pvl-launcher-files-XXXXXX")
                               .string();
        PVL_FUZZ_CHECK(mkdtemp(root.data()) != nullptr);
        setenv("HOME", (fs::path(root) / "home").c_str(), 1);
        unsetenv("APPDATA");
        return Place{fs::path(root) / "home", fs::path(root) / "home" / ".minecraft"};
    }();
    return p;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)))
        return std::nullopt;
    auto bytes = modpack::read_whole_file(path, 1 << 20);
    PVL_FUZZ_CHECK(bytes.ok());
    return *bytes;
}

const modpack::QuenrikManifest& manifest() {
    static const modpack::QuenrikManifest m = [] {
        modpack::QuenrikManifest q;
        q.game_id = "quenrik";
        q.channel = "stable";
        q.display_name = "Quenrik of Veskor";
        q.minecraft = modpack::QuenrikManifestMinecraft{"1.21.1", "fabric", "0.16.14", 21};
        q.launch = modpack::QuenrikManifestLaunch{{{"-Xmx6G", "-Xms2G"}},
                                                  {{"--quickPlayMultiplayer", "play.example"}}};
        return q;
    }();
    return m;
}

void check_account(const std::optional<modpack::LocalMinecraftProfile>& found) {
    if (!found)
        return;
    PVL_FUZZ_CHECK(!found->name.empty() && modpack::trim_white_space(found->name) == found->name);
    if (found->uuid)
        PVL_FUZZ_CHECK(!found->uuid->empty() &&
                       modpack::trim_white_space(*found->uuid) == *found->uuid);
    PVL_FUZZ_CHECK(found->source == "Minecraft Launcher");
}

void check_merge(const json::Value& before, const json::Value& after, const std::string& id,
                 const fs::path& install_dir) {
    PVL_FUZZ_CHECK(after.is_object());
    const json::Value* selected = after.find("selectedProfile");
    PVL_FUZZ_CHECK(selected && *selected == json::Value(modpack::kLauncherProfileId));
    const json::Value* profiles = after.find("profiles");
    PVL_FUZZ_CHECK(profiles && profiles->is_object());
    const json::Value* entry = profiles->find(modpack::kLauncherProfileId);
    PVL_FUZZ_CHECK(entry && entry->is_object());
    PVL_FUZZ_CHECK(*entry->find("name") == json::Value(manifest().display_name));
    PVL_FUZZ_CHECK(*entry->find("lastVersionId") == json::Value(id));
    PVL_FUZZ_CHECK(*entry->find("gameDir") == json::Value(install_dir.string()));

    if (!before.is_object()) {
        const json::Value fresh = json::Object{{"profiles", json::Object{}},
                                               {"selectedProfile", modpack::kLauncherProfileId},
                                               {"settings", json::Object{}},
                                               {"version", 3}};
        PVL_FUZZ_CHECK(after.size() == fresh.size() && *after.find("settings") == json::Object{} &&
                       *after.find("version") == json::Value(3) && profiles->size() == 1);
        return;
    }
    // Every other member as it was, and nothing else.
    for (const auto& [key, value] : before.as_object()) {
        if (key != "profiles" && key != "selectedProfile")
            PVL_FUZZ_CHECK(after.find(key) && *after.find(key) == value);
    }
    const json::Value* old_profiles = before.find("profiles");
    const bool had_profiles = old_profiles && old_profiles->is_object();
    std::size_t kept = 0;
    if (had_profiles) {
        for (const auto& [key, value] : old_profiles->as_object()) {
            if (key != modpack::kLauncherProfileId) {
                PVL_FUZZ_CHECK(profiles->find(key) && *profiles->find(key) == value);
                ++kept;
            }
        }
    }
    PVL_FUZZ_CHECK(profiles->size() == kept + 1);
    PVL_FUZZ_CHECK(after.size() ==
                   before.size() + !before.find("profiles") + !before.find("selectedProfile"));
}

// Every file under HOME is one of the launcher's two files or lies under "versions".
void check_written_places() {
    const Place& p = place();
    for (const auto& e : fs::recursive_directory_iterator(p.home)) {
        if (e.is_directory() && !e.is_symlink())
            continue;
        const fs::path inside = e.path().lexically_relative(p.launcher);
        const std::string first = inside.begin()->string();
        PVL_FUZZ_CHECK(first == "versions" || inside == "launcher_accounts.json" ||
                       inside == "launcher_profiles.json");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Place& p = place();
    fs::remove_all(p.launcher);
    fs::create_directories(p.launcher);
    const fs::path accounts_file = p.launcher / "launcher_accounts.json";
    const fs::path profiles_file = p.launcher / "launcher_profiles.json";

    const std::string_view all = fuzz::as_text(data, size);
    const std::size_t first = all.find('\0');
    const std::size_t second = first == std::string_view::npos ? first : all.find('\0', first + 1);
    PVL_FUZZ_CHECK(modpack::write_whole_file(accounts_file, all.substr(0, first)).ok());
    if (first != std::string_view::npos) {
        const std::string_view profiles = all.substr(first + 1, second - first - 1);
        PVL_FUZZ_CHECK(modpack::write_whole_file(profiles_file, profiles).ok());
    }
    // The id comes out of Fabric's answer through the JSON reader, so it is always UTF-8.
    const std::string id = second == std::string_view::npos
                               ? "fabric-loader-0.16.14-1.21.1"
                               : text::utf8_lossy(all.substr(second + 1));

    check_account(modpack::detect_local_minecraft_profile());
    auto answer = json::parse(*modpack::detect_local_minecraft_profile_answer());
    PVL_FUZZ_CHECK(answer.ok() && (answer->is_null() || answer->is_object()));

    const std::optional<std::string> before = read_file(profiles_file);
    std::optional<json::Value> parsed_before;
    if (before && text::is_valid_utf8(*before)) {
        if (auto v = json::parse(*before))
            parsed_before = std::move(v).value();
    }
    const bool readable = !before || parsed_before;

    const fs::path install_dir = p.home / ".local/share/app/instances/quenrik/stable";
    const std::string version_profile = R"({"id":")" + id + R"(","type":"release"})";
    auto stored = modpack::store_fabric_launcher_profile(manifest(), install_dir, id,
                                                         version_profile, p.home.parent_path() / "kept");
    const std::optional<std::string> after = read_file(profiles_file);
    check_written_places();
    if (!stored) {
        PVL_FUZZ_CHECK(after == before);
        return 0;
    }
    PVL_FUZZ_CHECK(readable && after);
    PVL_FUZZ_CHECK(modpack::safe_join(p.launcher / "versions", id).ok());
    auto now = json::parse(*after);
    PVL_FUZZ_CHECK(now.ok());
    PVL_FUZZ_CHECK(*after == json::write_pretty(*now) + "\n");
    check_merge(parsed_before.value_or(json::Value()), *now, id, install_dir);
    return 0;
}
