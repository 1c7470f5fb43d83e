// The official Minecraft Launcher's data folder, and the player's local account as that
// launcher's own files tell it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/json_reader.h"
#include "support/result.h"

namespace pvl::modpack {

struct LocalMinecraftProfile {
    std::string name;                 // trimmed, never empty
    std::optional<std::string> uuid;  // trimmed and not empty, else null
    std::string source = "Minecraft Launcher";
};

inline json::RecordSchema<LocalMinecraftProfile> json_record(json::Tag<LocalMinecraftProfile>) {
    using P = LocalMinecraftProfile;
    return json::record<P>("LocalMinecraftProfile", json::field("name", &P::name),
                           json::field("uuid", &P::uuid), json::field("source", &P::source));
}

// The text with Unicode white space removed at both ends.
std::string_view trim_white_space(std::string_view text);

// The most of one launcher file that is read: far above any real one, and a bound for what never
// ends (a link to a device), which would otherwise fill memory.
inline constexpr std::size_t kLauncherFileLimit = std::size_t{64} << 20;

// One of the launcher's files, whole; longer than kLauncherFileLimit fails like an unreadable
// file ("File too large"). The error is the cause alone.
Result<std::string> read_launcher_file(const std::filesystem::path& file);

// Where the launcher may keep its data, in this order: APPDATA/.minecraft,
// HOME/Library/Application Support/minecraft, HOME/.minecraft. An unset variable, or one that is
// not UTF-8, adds nothing; values are used as they are.
std::vector<std::filesystem::path> minecraft_launcher_dirs();

// The first candidate that exists (any kind of entry, links followed), else HOME/.minecraft (the
// folder the launcher on Linux makes), else the first candidate; "Unable to locate the Minecraft
// Launcher folder." when there is none.
Result<std::filesystem::path> primary_minecraft_launcher_dir();

// The name and id of one account record of "launcher_accounts.json"; nothing without a name.
std::optional<LocalMinecraftProfile> minecraft_profile_from_account(const json::Value& account);

// The first account name found through the candidate folders, each folder's accounts file before
// its profiles file. Every unreadable or odd file is passed over in silence.
std::optional<LocalMinecraftProfile> detect_local_minecraft_profile();

// The command's answer: the profile as compact JSON, or null. Never fails.
Result<std::string> detect_local_minecraft_profile_answer();

}  // namespace pvl::modpack
