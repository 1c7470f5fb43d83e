// "plugin:path": path arithmetic on this system's paths ("/"-separated, absolute from "/") and
// the desktop's folders. Nothing here touches the disk.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "desktop/core_services.h"
#include "desktop/service_args.h"

namespace pvl::desktop {

namespace {

// Splits on '/' and drops empty pieces, so "/a//b/" gives ["a", "b"]; the views point into `path`,
// which must outlive them.
std::vector<std::string_view> parts_of(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The <= lets the loop run once after the last slash, which picks up a final part that has no
    // slash after it.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// "." parts and repeated or trailing slashes go, ".." takes back the part before it (at the
// root it stays at the root); an empty result is ".".
std::string normalize(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> kept;
    for (std::string_view part : parts_of(path)) {
        if (part == ".")
            continue;
        if (part == "..") {
            // Leading ".." parts of a relative path are kept, since nothing before them can cancel
            // them: "../a/../.." becomes "../..".
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!absolute)
                kept.push_back(part);
            continue;
        }
        kept.push_back(part);
    }
    // An absolute path with nothing kept becomes "/", a relative one becomes ".".
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            out += '/';
        out += kept[i];
    }
    return out.empty() ? "." : out;
}

std::string join(const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& p : paths) {
        // Empty parts are skipped, and an absolute later part is appended rather than starting
        // afresh: ["a", "/b"] gives "a//b", which normalizes to "a/b".
        if (p.empty())
            continue;
        if (!joined.empty())
            joined += '/';
        joined += p;
    }
    return normalize(joined);
}

std::string current_dir() {
    std::vector<char> buf(4096);
    // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles until the path
    // fits; any other failure falls back to "/".
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE)
            return "/";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// Later absolute paths start afresh; a relative result is taken from the working folder.
std::string resolve(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) {
        if (p.empty())
            continue;
        // For example, ["a", "/b", "c"] gives "/b/c". A relative result such as "x" is placed
        // under the working folder, and an all-empty list gives the working folder itself.
        out = p.starts_with('/') || out.empty() ? p : out + "/" + p;
    }
    if (!out.starts_with('/'))
        out = current_dir() + "/" + out;
    return normalize(out);
}

std::string_view trim_trailing_slashes(std::string_view path) {
    // Stops at a lone "/", so the root survives.
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    return path;
}

std::string basename(std::string_view path, const std::optional<std::string>& ext) {
    path = trim_trailing_slashes(path);
    if (path == "/")
        return "";
    // When there is no slash, rfind returns npos, and npos plus one wraps to zero, so the whole
    // path is the name.
    std::string_view name = path.substr(path.rfind('/') + 1);
    // The extension comes off only if something remains: with ext ".txt", "b.txt" gives "b", but
    // ".txt" stays whole.
    if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
        name.remove_suffix(ext->size());
    return std::string(name);
}

std::string dirname(std::string_view path) {
    path = trim_trailing_slashes(path);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    // A slash at index 0 keeps "/" as the parent, so "/a" gives "/", while "a/b//c" gives "a/b"
    // after the second trim.
    path = trim_trailing_slashes(path.substr(0, slash == 0 ? 1 : slash));
    return std::string(path);
}

// Without the dot; a name starting with its only dot (".profile") has none.
std::string extname(std::string_view path) {
    std::string name = basename(path, std::nullopt);
    auto dot = name.rfind('.');
    // For example, "a/archive.tar.gz" gives "gz", and "a." gives "".
    return dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
}

// --- the desktop's folders

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// An XDG variable holding an absolute path, else the home folder joined with `fallback`.
Result<std::string> xdg(const char* variable, std::string_view fallback) {
    std::string v = env(variable);
    if (v.starts_with('/'))
        return v;
    std::string home = env("HOME");
    if (home.empty())
        return err(std::string("There is no home folder: neither ") + variable +
                   " nor HOME is set.");
    return home + "/" + std::string(fallback);
}

// The user folders of user-dirs.dirs (XDG_DOWNLOAD_DIR="$HOME/Downloads" and the like).
std::optional<std::string> user_dir(const char* key) {
    auto config = xdg("XDG_CONFIG_HOME", ".config");
    if (!config)
        return std::nullopt;
    // A missing or unreadable file yields no lines, so the result is nullopt.
    std::ifstream in(*config + "/user-dirs.dirs");
    std::string line;
    const std::string prefix = std::string(key) + "=\"";
    std::optional<std::string> found;
    // Every line is read, so if the key appears more than once, the last absolute value wins.
    while (std::getline(in, line)) {
        if (!line.starts_with(prefix) || !line.ends_with('"'))
            continue;
        // Strips the prefix and the closing quote: XDG_DOWNLOAD_DIR="$HOME/Downloads" leaves
        // $HOME/Downloads.
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (value.starts_with("$HOME")) {
            std::string home = env("HOME");
            if (home.empty())
                continue;
            // Only a leading $HOME is expanded, by replacing its five characters; any other value
            // that does not start with '/' is dropped by the check below.
            value = home + value.substr(5);
        }
        if (value.starts_with('/'))
            found = normalize(value);
    }
    return found;
}

struct Folder {
    std::string_view name;
    // find receives the app description so that the app* entries can append its identifier; the
    // other entries ignore it.
    Result<std::string> (*find)(const AppDescription&);
};

Result<std::string> from_user_dirs(const char* key, std::string_view name) {
    if (auto dir = user_dir(key))
        return *dir;
    return err("The " + std::string(name) + " folder is not set up on this desktop.");
}

Result<std::string> app_folder(const char* variable, std::string_view fallback,
                               const AppDescription& d, std::string_view below = {}) {
    auto base = xdg(variable, fallback);
    if (!base)
        return base;
    // For example, identifier "my.app" with XDG_CONFIG_HOME unset and HOME=/home/u gives
    // "/home/u/.config/my.app" for appConfig, with "/logs" added for appLog under the data folder.
    std::string out = *base + "/" + d.identifier;
    if (!below.empty()) {
        out += '/';
        out += below;
    }
    return out;
}

// resolve_directory scans this table in order and uses the entry whose name matches; folder_names
// lists the names in the same order for its error text.
const Folder kFolders[] = {
    {"home",
     [](const AppDescription&) -> Result<std::string> {
         std::string home = env("HOME");
         if (home.empty())
             return err("There is no home folder: HOME is not set.");
         return home;
     }},
    {"data", [](const AppDescription&) { return xdg("XDG_DATA_HOME", ".local/share"); }},
    {"localData", [](const AppDescription&) { return xdg("XDG_DATA_HOME", ".local/share"); }},
    {"config", [](const AppDescription&) { return xdg("XDG_CONFIG_HOME", ".config"); }},
    {"cache", [](const AppDescription&) { return xdg("XDG_CACHE_HOME", ".cache"); }},
    {"executable", [](const AppDescription&) { return xdg("XDG_BIN_HOME", ".local/bin"); }},
    {"font",
     [](const AppDescription&) -> Result<std::string> {
         auto data = xdg("XDG_DATA_HOME", ".local/share");
         if (!data)
             return data;
         return *data + "/fonts";
     }},
    {"runtime",
     [](const AppDescription&) -> Result<std::string> {
         std::string v = env("XDG_RUNTIME_DIR");
         if (!v.starts_with('/'))
             return err("The runtime folder is not set up on this desktop.");
         return v;
     }},
    {"temp",
     [](const AppDescription&) -> Result<std::string> {
         std::string v = env("TMPDIR");
         // An unset or relative TMPDIR falls back to /tmp; unlike the XDG folders, an absolute
         // value is normalized here.
         return v.starts_with('/') ? normalize(v) : std::string("/tmp");
     }},
    {"desktop",
     [](const AppDescription&) -> Result<std::string> {
         // Unlike the other user folders, the desktop folder falls back to HOME/Desktop when
         // user-dirs.dirs has no usable entry.
         if (auto dir = user_dir("XDG_DESKTOP_DIR"))
             return *dir;
         std::string home = env("HOME");
         if (home.empty())
             return err("There is no home folder: HOME is not set.");
         return home + "/Desktop";
     }},
    {"document",
     [](const AppDescription&) { return from_user_dirs("XDG_DOCUMENTS_DIR", "document"); }},
    {"download",
     [](const AppDescription&) { return from_user_dirs("XDG_DOWNLOAD_DIR", "download"); }},
    {"audio", [](const AppDescription&) { return from_user_dirs("XDG_MUSIC_DIR", "audio"); }},
    {"picture",
     [](const AppDescription&) { return from_user_dirs("XDG_PICTURES_DIR", "picture"); }},
    {"public",
     [](const AppDescription&) { return from_user_dirs("XDG_PUBLICSHARE_DIR", "public"); }},
    {"template",
     [](const AppDescription&) { return from_user_dirs("XDG_TEMPLATES_DIR", "template"); }},
    {"video", [](const AppDescription&) { return from_user_dirs("XDG_VIDEOS_DIR", "video"); }},
    {"resource",
     [](const AppDescription&) -> Result<std::string> {
         // Everything the program uses is compiled into it.
         return err("The resource folder is not available on this desktop.");
     }},
    {"appData",
     [](const AppDescription& d) { return app_folder("XDG_DATA_HOME", ".local/share", d); }},
    {"appLocalData",
     [](const AppDescription& d) { return app_folder("XDG_DATA_HOME", ".local/share", d); }},
    {"appConfig",
     [](const AppDescription& d) { return app_folder("XDG_CONFIG_HOME", ".config", d); }},
    {"appCache", [](const AppDescription& d) { return app_folder("XDG_CACHE_HOME", ".cache", d); }},
    {"appLog",
     [](const AppDescription& d) {
         return app_folder("XDG_DATA_HOME", ".local/share", d, "logs");
     }},
};

std::string folder_names() {
    std::string out;
    for (const auto& f : kFolders) {
        if (!out.empty())
            out += ", ";
        out += '`';
        out += f.name;
        out += '`';
    }
    return out;
}

class PathService final : public Service {
  public:
    explicit PathService(CoreHost& host) : host_(host) {}
    std::string_view name() const override { return "path"; }

    bool handle(std::string_view operation, Invoke& call) override {
        ServiceArgs args(operation, call.args_json);
        // Placeholder error; each handled branch replaces it before it is sent, and unknown
        // operations return false first.
        Result<std::string> answer = err("");
        if (operation == "normalize" || operation == "dirname" || operation == "extname" ||
            operation == "is_absolute") {
            auto path = args.take<std::string>("path");
            if (!path) {
                answer = path.take_error();
            } else if (operation == "normalize") {
                answer = json_string(normalize(*path));
            } else if (operation == "dirname") {
                answer = json_string(dirname(*path));
            } else if (operation == "extname") {
                answer = json_string(extname(*path));
            } else {
                // is_absolute only checks for a leading slash; the answer is a JSON boolean, not a
                // string.
                answer = std::string(path->starts_with('/') ? "true" : "false");
            }
        } else if (operation == "basename") {
            auto path = args.take<std::string>("path");
            // Both arguments are read before either is checked, so a bad path is reported ahead of
            // a bad ext.
            auto ext = args.take<std::optional<std::string>>("ext");
            if (!path)
                answer = path.take_error();
            else if (!ext)
                answer = ext.take_error();
            else
                answer = json_string(basename(*path, *ext));
        } else if (operation == "join" || operation == "resolve") {
            auto paths = args.take<std::vector<std::string>>("paths");
            if (!paths)
                answer = paths.take_error();
            else
                answer = json_string(operation == "join" ? join(*paths) : resolve(*paths));
        } else if (operation == "resolve_directory") {
            answer = resolve_directory(args);
        } else {
            return false;
        }
        if (answer)
            call.responder.resolve(std::move(answer.value()));
        else
            call.responder.reject(answer.error());
        return true;
    }

  private:
    Result<std::string> resolve_directory(const ServiceArgs& args) {
        auto directory = args.take<std::string>("directory");
        if (!directory)
            return directory.take_error();
        auto path = args.take<std::optional<std::string>>("path");
        if (!path)
            return path.take_error();
        for (const auto& f : kFolders) {
            if (f.name != *directory)
                continue;
            auto found = f.find(host_.shell().description());
            // A folder that cannot be found is rejected with its own message, not the
            // unknown-folder one.
            if (!found)
                return found;
            // With no path or an empty one, the folder is returned as found; otherwise join
            // normalizes the two. For example, "download" with path "../x" and a download folder
            // of /home/u/Downloads gives "/home/u/x".
            const std::string& below = path->value_or("");
            return json_string(below.empty() ? *found : join({*found, below}));
        }
        // Reached only when no table entry has the requested name; the error lists every accepted
        // name.
        return args.refuse(
            "directory", "unknown folder `" + *directory + "`, expected one of " + folder_names());
    }

    CoreHost& host_;
};

}  // namespace

std::unique_ptr<Service> make_path_service(CoreHost& host) {
    return std::make_unique<PathService>(host);
}

}  // namespace pvl::desktop
