/*
 * Finds the player's Minecraft Launcher folders from the APPDATA and HOME variables and reads a
 * profile name and optional id from the JSON files there. Detection walks the folders in list
 * order and reads the accounts file before the profiles file; the first entry that yields a name
 * wins. A launcher file is ignored when it is too large, is not UTF-8 or is not one JSON value.
 * Members are trimmed of Unicode White_Space with a UTF-8-aware trimmer, so a member that is blank
 * or only spaces counts as absent.
 */
#include "modpack/launcher_dir.h"

#include <cstdlib>

#include "modpack/files.h"
#include "support/text.h"

namespace pvl::modpack {

namespace {

namespace fs = std::filesystem;

// The White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// `n` is the length utf8_sequence_length reported, so the bytes are not checked again here; the
// lead byte's mask keeps its payload bits and each further byte adds six. For "\xC2\xA0" with n=2:
// (0x02<<6)|0x20 gives 0xA0, which is white space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (n) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        case 3:
            return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        default:
            return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                   (b(3) & 0x3Fu);
    }
}

// The member as a text: a string that is not empty once trimmed.
std::optional<std::string> text_member(const json::Value* object, std::string_view key) {
    if (!object)
        return std::nullopt;
    const json::Value* member = object->find(key);
    if (!member || !member->is_string())
        return std::nullopt;
    const std::string_view trimmed = trim_white_space(member->as_string());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<fs::path> unicode_variable(const char* name) {
    const char* value = std::getenv(name);
    // A variable that is not UTF-8 counts as unset, both for the folder list and for the first-run
    // fallback.
    if (!value || !text::is_valid_utf8(value))
        return std::nullopt;
    return fs::path(value);
}

// One launcher file as JSON, or nothing when it cannot be read, is not UTF-8 or is not exactly
// one JSON value.
std::optional<json::Value> read_launcher_json(const fs::path& file) {
    auto bytes = read_launcher_file(file);
    if (!bytes || !text::is_valid_utf8(*bytes))
        return std::nullopt;
    auto value = json::parse(*bytes);
    if (!value)
        return std::nullopt;
    return std::move(value).value();
}

std::optional<LocalMinecraftProfile> from_accounts_file(const fs::path& dir) {
    const auto root = read_launcher_json(dir / "launcher_accounts.json");
    if (!root)
        return std::nullopt;
    const json::Value* accounts = root->find("accounts");
    if (!accounts || !accounts->is_object())
        return std::nullopt;
    // The active account is tried first; when it is missing or yields no name, the first account
    // that does yield one is used, in the order that as_object gives.
    if (const auto active = text_member(&*root, "activeAccountLocalId")) {
        if (const json::Value* account = accounts->find(*active)) {
            if (auto profile = minecraft_profile_from_account(*account))
                return profile;
        }
    }
    for (const auto& [key, account] : accounts->as_object()) {
        if (auto profile = minecraft_profile_from_account(account))
            return profile;
    }
    return std::nullopt;
}

std::optional<LocalMinecraftProfile> from_profiles_file(const fs::path& dir) {
    const auto root = read_launcher_json(dir / "launcher_profiles.json");
    if (!root)
        return std::nullopt;
    const json::Value* database = root->find("authenticationDatabase");
    if (!database || !database->is_object())
        return std::nullopt;
    for (const auto& [key, entry] : database->as_object()) {
        // An entry's own displayName wins, with its uuid as the id; otherwise its profiles are
        // searched, each trying displayName before name.
        if (auto name = text_member(&entry, "displayName"))
            return LocalMinecraftProfile{std::move(*name), text_member(&entry, "uuid")};
        const json::Value* profiles = entry.find("profiles");
        if (!profiles || !profiles->is_object())
            continue;
        for (const auto& [id, record] : profiles->as_object()) {
            auto name = text_member(&record, "displayName");
            if (!name)
                name = text_member(&record, "name");
            if (name)
                return LocalMinecraftProfile{std::move(*name), text_member(&record, "id")};
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // From the front, one scalar value at a time.
    while (begin < end) {
        // A zero length stops the trim from the front, so the text from that byte on is kept as it
        // is.
        const std::size_t n = text::utf8_sequence_length(text, begin);
        if (n == 0 || !is_white_space(decode_at(text, begin, n)))
            break;
        begin += n;
    }
    // From the back: find where the last scalar value starts.
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes (10xxxxxx) to where the last sequence may start.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const std::size_t n = text::utf8_sequence_length(text, start);
        // The sequence must end exactly at `end`, so a stray continuation byte stops the trim; for
        // a text ending "\xE3\x80\x80" (U+3000), start is end-3, n is 3 and end moves back by
        // three.
        if (n != end - start || !is_white_space(decode_at(text, start, n)))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

Result<std::string> read_launcher_file(const fs::path& file) {
    // Every launcher file is capped at kLauncherFileLimit bytes; a longer one fails with "File too
    // large".
    return read_whole_file(file, kLauncherFileLimit);
}

std::vector<fs::path> minecraft_launcher_dirs() {
    std::vector<fs::path> dirs;
    // The order matters: both detection and primary_minecraft_launcher_dir take the first folder
    // that works.
    if (auto appdata = unicode_variable("APPDATA"))
        dirs.push_back(*appdata / ".minecraft");
    if (auto home = unicode_variable("HOME")) {
        dirs.push_back(*home / "Library" / "Application Support" / "minecraft");
        dirs.push_back(*home / ".minecraft");
    }
    return dirs;
}

Result<fs::path> primary_minecraft_launcher_dir() {
    const std::vector<fs::path> dirs = minecraft_launcher_dirs();
    if (dirs.empty())
        return err("Unable to locate the Minecraft Launcher folder.");
    for (const fs::path& dir : dirs) {
        if (exists_following_links(dir))
            return dir;
    }
    // A first run: the folder the launcher on Linux creates and reads, so that the profile
    // written now is the one it finds.
    if (auto home = unicode_variable("HOME"))
        return *home / ".minecraft";
    // Reached only without a usable HOME, so the list holds just the APPDATA folder.
    return dirs.front();
}

std::optional<LocalMinecraftProfile> minecraft_profile_from_account(const json::Value& account) {
    const json::Value* profile = account.find("minecraftProfile");
    // When "minecraftProfile" is absent, `profile` is null and text_member gives nothing, so the
    // account's displayName and then its username are tried.
    auto name = text_member(profile, "name");
    if (!name)
        name = text_member(&account, "displayName");
    if (!name)
        name = text_member(&account, "username");
    if (!name)
        return std::nullopt;
    auto id = text_member(profile, "id");
    if (!id)
        id = text_member(&account, "uuid");
    return LocalMinecraftProfile{std::move(*name), std::move(id)};
}

std::optional<LocalMinecraftProfile> detect_local_minecraft_profile() {
    for (const fs::path& dir : minecraft_launcher_dirs()) {
        if (auto profile = from_accounts_file(dir))
            return profile;
        if (auto profile = from_profiles_file(dir))
            return profile;
    }
    return std::nullopt;
}

Result<std::string> detect_local_minecraft_profile_answer() {
    const auto profile = detect_local_minecraft_profile();
    // Finding no profile is an answer, the JSON text null, not an error.
    if (!profile)
        return std::string("null");
    return json::write_compact(*profile);
}

}  // namespace pvl::modpack
