#include "modpack/cleanup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "modpack/files.h"
#include "modpack/install_dir.h"
#include "support/text.h"

namespace pvl::modpack {

namespace {

namespace fs = std::filesystem;

class Dir {
  public:
    explicit Dir(const fs::path& path) : dir_(::opendir(path.c_str())) {}
    ~Dir() {
        if (dir_)
            ::closedir(dir_);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

enum class Next { entry, end, failed };

// The next entry other than "." and ".."; errno holds the cause when it failed.
Next next_entry(DIR* dir, std::string& name) {
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e)
            return errno == 0 ? Next::end : Next::failed;
        const std::string_view n = e->d_name;
        if (n == "." || n == "..")
            continue;
        name = n;
        return Next::entry;
    }
}

struct Entry {
    fs::path path;
    mode_t type;
};

// The folder's entries with their own types (links not followed). The listing is read whole and
// closed before anything below it is walked, so deep trees do not hold one descriptor per level.
Result<std::vector<Entry>> list_folder(const fs::path& dir) {
    Dir listing(dir);
    if (!listing.get()) {
        return err(
            text::format("Unable to read folder {}: {}", {path_text(dir), text::os_error(errno)}));
    }
    std::vector<std::string> names;
    for (std::string name;;) {
        const Next next = next_entry(listing.get(), name);
        if (next == Next::end)
            break;
        if (next == Next::failed)
            return err("Unable to read folder entry: " + text::os_error(errno));
        names.push_back(name);
    }
    std::vector<Entry> entries;
    entries.reserve(names.size());
    for (const std::string& name : names) {
        fs::path path = dir / name;
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) {
            return err(
                text::format("Unable to inspect {}: {}", {path_text(path), text::os_error(errno)}));
        }
        entries.push_back({std::move(path), info.st_mode & S_IFMT});
    }
    return entries;
}

// The listing's first entry decides; one that cannot be read counts as something being there.
Result<bool> is_empty_folder(const fs::path& dir) {
    Dir listing(dir);
    if (!listing.get()) {
        return err(
            text::format("Unable to read folder {}: {}", {path_text(dir), text::os_error(errno)}));
    }
    std::string name;
    return next_entry(listing.get(), name) == Next::end;
}

// The installed file's key: its names below the install folder, joined by "/". Path elements are
// compared as the path iterator gives them, an empty one (after a trailing "/") skipped.
Result<std::string> installed_key(const fs::path& install_dir, const fs::path& file) {
    auto it = file.begin();
    for (const fs::path& base : install_dir) {
        if (base.empty())
            continue;
        if (it == file.end() || *it != base)
            return err("Unable to resolve installed file path: prefix not found");
        ++it;
    }
    std::string key;
    for (; it != file.end(); ++it) {
        const fs::path& part = *it;
        if (part.empty() || part == ".")
            continue;
        if (part == ".." || part.has_root_directory() || part.has_root_name())
            return err("Installed file path is not allowed: " + path_text(file));
        if (!key.empty())
            key += '/';
        key += text::utf8_lossy(part.native());
    }
    return key;
}

}  // namespace

Result<void> collect_regular_files(const fs::path& dir, std::vector<fs::path>& files) {
    if (!exists_following_links(dir))
        return {};
    auto entries = list_folder(dir);
    if (!entries)
        return entries.take_error();
    for (Entry& entry : *entries) {
        if (entry.type == S_IFDIR) {
            if (auto walked = collect_regular_files(entry.path, files); !walked)
                return walked;
        } else if (entry.type == S_IFREG) {
            files.push_back(std::move(entry.path));
        }
    }
    return {};
}

Result<void> remove_empty_child_dirs(const fs::path& dir) {
    if (!exists_following_links(dir))
        return {};
    auto entries = list_folder(dir);
    if (!entries)
        return entries.take_error();
    for (const Entry& entry : *entries) {
        if (entry.type != S_IFDIR)
            continue;
        if (auto inner = remove_empty_child_dirs(entry.path); !inner)
            return inner;
        auto empty = is_empty_folder(entry.path);
        if (!empty)
            return empty.take_error();
        if (*empty && ::rmdir(entry.path.c_str()) != 0)
            return err("Unable to remove empty folder: " + text::os_error(errno));
    }
    return {};
}

Result<std::uint64_t> cleanup_extra_manifest_files(const QuenrikManifest& manifest,
                                                   const fs::path& install_dir) {
    if (!manifest.remove_extra_files_under || manifest.remove_extra_files_under->empty())
        return std::uint64_t{0};

    std::set<std::string, std::less<>> listed;
    for (const QuenrikManifestFile& file : manifest.files)
        listed.insert(file.path);

    // Every folder is judged before anything goes. One that the path rule turns into the install
    // folder itself ("", ".", "./") would take the player's worlds and settings with it.
    std::vector<fs::path> dirs;
    for (const std::string& folder : *manifest.remove_extra_files_under) {
        auto dir = safe_join(install_dir, folder);
        if (!dir)
            return dir.take_error();
        if (*dir == install_dir) {
            return err(text::format(R"(Manifest clean-up folder is the whole install folder: "{}")",
                                    {folder}));
        }
        dirs.push_back(std::move(dir).value());
    }

    std::uint64_t removed = 0;
    for (const fs::path& dir : dirs) {
        std::vector<fs::path> files;
        if (auto collected = collect_regular_files(dir, files); !collected)
            return collected.take_error();
        for (const fs::path& file : files) {
            auto key = installed_key(install_dir, file);
            if (!key)
                return key.take_error();
            if (listed.contains(*key))
                continue;
            if (::unlink(file.c_str()) != 0) {
                return err(text::format("Unable to remove old Quenrik file {}: {}",
                                        {path_text(file), text::os_error(errno)}));
            }
            ++removed;
        }
        if (auto emptied = remove_empty_child_dirs(dir); !emptied)
            return emptied.take_error();
    }
    return removed;
}

}  // namespace pvl::modpack
