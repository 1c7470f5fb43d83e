/*
 * Turns relative texts taken from a manifest into paths that stay under a base folder.
 * path_rule_names splits the text on "/" and refuses an absolute text, a ".." part or a NUL byte.
 * safe_join appends the names that are left to the base. quenrik_install_dir uses safe_join twice:
 * first the game id under the data folder's "instances", then the channel under that.
 */
#include "modpack/install_dir.h"

#include <string>
#include <vector>

namespace pvl::modpack {

Result<std::vector<std::string>> path_rule_names(std::string_view relative) {
    if (!relative.empty() && relative.front() == '/')
        return err("Manifest path must be relative: " + std::string(relative));

    std::vector<std::string> names;
    std::string_view rest = relative;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        // With no slash left, the whole rest was the last part, so rest becomes empty and the loop
        // ends; "mods//a.jar" yields "mods", "" and "a.jar", and the empty part is dropped below.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        // The system would cut a name at a NUL byte, and "..\0" would then climb out.
        if (part == ".." || part.find('\0') != std::string_view::npos)
            return err("Manifest path is not allowed: " + std::string(relative));
        names.emplace_back(part);
    }
    return names;
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& base,
                                        std::string_view relative) {
    auto names = path_rule_names(relative);
    if (!names)
        return names.take_error();
    std::filesystem::path joined = base;
    for (const std::string& name : *names)
        joined /= std::filesystem::path(name);
    return joined;
}

Result<std::filesystem::path> quenrik_install_dir(const desktop::AppHandle& app,
                                                  const QuenrikManifest& manifest) {
    auto data = app.app_data_dir();
    if (!data)
        return err("Unable to locate launcher data folder: " + data.error());
    auto game = safe_join(*data / "instances", manifest.game_id);
    if (!game)
        return game;
    // The channel goes through the same rule, so a channel of ".." or "/x" is refused just as a
    // bad game id is.
    return safe_join(*game, manifest.channel);
}

}  // namespace pvl::modpack
