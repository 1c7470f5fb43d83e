#include "modpack/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modpack/download.h"
#include "modpack/files.h"
#include "modpack/install_dir.h"
#include "support/text.h"

namespace pvl::modpack {

namespace {

namespace fs = std::filesystem;

using Names = std::vector<std::string>;

std::string joined(const Names& names) {
    std::string key;
    for (const std::string& name : names) {
        if (!key.empty())
            key += '/';
        key += name;
    }
    return key;
}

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

// A listing of the folder open at `fd` from its first entry, on a descriptor of its own, so that
// the folder stays open after it. A folder that another program removed meanwhile lists nothing
// (the system says ENOENT, which is taken as the end).
class Listing {
  public:
    explicit Listing(int fd) {
        const int own = ::dup(fd);
        if (own < 0)
            return;
        if (::lseek(own, 0, SEEK_SET) != 0 || !(dir_ = ::fdopendir(own))) {
            const int errnum = errno;
            ::close(own);
            errno = errnum;
        }
    }
    ~Listing() {
        if (dir_)
            ::closedir(dir_);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    bool opened() const { return dir_ != nullptr; }

    Next next(std::string& name) {
        const Next n = next_entry(dir_, name);
        return n == Next::failed && errno == ENOENT ? Next::end : n;
    }

  private:
    DIR* dir_ = nullptr;
};

// The folder's names, read whole before anything in it is changed.
Result<Names> list_names(int fd, const fs::path& shown) {
    Listing listing(fd);
    if (!listing.opened()) {
        return err(text::format("Unable to read folder {}: {}",
                                {path_text(shown), text::os_error(errno)}));
    }
    Names names;
    for (std::string name;;) {
        const Next next = listing.next(name);
        if (next == Next::end)
            return names;
        if (next == Next::failed)
            return err("Unable to read folder entry: " + text::os_error(errno));
        names.push_back(name);
    }
}

// The listing's first entry decides; one that cannot be read counts as something being there.
Result<bool> is_empty_folder(int fd, const fs::path& shown) {
    Listing listing(fd);
    if (!listing.opened()) {
        return err(text::format("Unable to read folder {}: {}",
                                {path_text(shown), text::os_error(errno)}));
    }
    std::string name;
    return listing.next(name) == Next::end;
}

// A folder is opened for listing only where it is one: a link at the name fails, never followed.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// What another program's work in the folder can make of a folder about to be removed: gone, no
// folder any more, or no longer empty.
bool gone_or_refilled(int errnum) {
    return errnum == ENOENT || errnum == ENOTDIR || errnum == ENOTEMPTY || errnum == EEXIST;
}

struct Sweep {
    const std::set<std::string, std::less<>>& listed;
    std::uint64_t removed = 0;
};

// Deletes the unlisted regular files below the folder open at `fd` (named `key` below the install
// folder, `shown` in messages), each folder's own listing first and its sub-folders depth first,
// and removes each sub-folder that this leaves empty. Everything is reached through the open
// folders, by name, so a link put in place of a folder meanwhile is never followed; one
// descriptor is held per level of depth.
Result<void> clean_folder(int fd, const std::string& key, const fs::path& shown, Sweep& sweep) {
    auto names = list_names(fd, shown);
    if (!names)
        return names.take_error();
    for (const std::string& name : *names) {
        const fs::path path = shown / name;
        const std::string entry_key = key + '/' + name;
        struct stat info;
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return err(
                text::format("Unable to inspect {}: {}", {path_text(path), text::os_error(errno)}));
        }
        if (S_ISREG(info.st_mode)) {
            if (sweep.listed.contains(entry_key))
                continue;
            if (::unlinkat(fd, name.c_str(), 0) == 0) {
                ++sweep.removed;
            } else if (errno != ENOENT) {
                return err(text::format("Unable to remove old Quenrik file {}: {}",
                                        {path_text(path), text::os_error(errno)}));
            }
            continue;
        }
        if (!S_ISDIR(info.st_mode))
            continue;
        Fd sub(::openat(fd, name.c_str(), kOpenFolder));
        if (sub.get() < 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                continue;
            return err(text::format("Unable to read folder {}: {}",
                                    {path_text(path), text::os_error(errno)}));
        }
        if (auto inner = clean_folder(sub.get(), entry_key, path, sweep); !inner)
            return inner;
        auto empty = is_empty_folder(sub.get(), path);
        if (!empty)
            return empty.take_error();
        if (*empty && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && !gone_or_refilled(errno))
            return err("Unable to remove empty folder: " + text::os_error(errno));
    }
    return {};
}

enum class Reached { folder, absent, link, failed };

// Opens the folder `names` below the install folder for listing into `folder`, one name at a
// time, never through a symbolic link below the install folder (the install folder itself is
// wherever the data folder puts it). `at` is the path where it ended: the folder, the link, or
// the name that failed with `errnum`. Nothing at a name, or something other than a folder on the
// way, is absent, as a status query would find it; a name that is there but cannot be listed as
// a folder at the end has failed.
Reached open_below(const fs::path& install_dir, const Names& names, std::optional<Fd>& folder,
                   fs::path& at, int& errnum) {
    at = install_dir;
    auto ended = [&](Reached reached) {
        folder.reset();
        return reached;
    };
    folder.emplace(::open(install_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder->get() < 0)
        return ended(Reached::absent);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        at /= names[i];
        const int next =
            ::openat(folder->get(), names[i].c_str(),
                     last ? kOpenFolder : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            errnum = errno;
            struct stat info;
            if (::fstatat(folder->get(), names[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                errnum == ENOENT)
                return ended(Reached::absent);
            if (S_ISLNK(info.st_mode))
                return ended(Reached::link);
            return ended(last ? Reached::failed : Reached::absent);
        }
        folder.emplace(next);
    }
    if (names.empty()) {
        // The install folder itself, for listing.
        const int listable = ::openat(folder->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listable < 0) {
            errnum = errno;
            return ended(Reached::failed);
        }
        folder.emplace(listable);
    }
    return Reached::folder;
}

// One write, so that notices of commands running at the same time do not mix.
void notice(std::FILE* notices, const std::string& line) {
    const std::string text = line + '\n';
    std::fwrite(text.data(), 1, text.size(), notices);
    std::fflush(notices);
}

// The temporary files that interrupted downloads left in the folders of the pack's files: only
// regular files of exactly our own naming, and nothing through a link. Best effort: what cannot
// be listed or removed stays for the next run.
void remove_download_leftovers(const QuenrikManifest& manifest, const fs::path& install_dir) {
    std::set<Names> folders;
    for (const QuenrikManifestFile& file : manifest.files) {
        auto names = path_rule_names(file.path);
        if (!names || names->empty())
            continue;
        names->pop_back();
        folders.insert(std::move(names).value());
    }
    for (const Names& names : folders) {
        std::optional<Fd> folder;
        fs::path at;
        int errnum = 0;
        if (open_below(install_dir, names, folder, at, errnum) != Reached::folder)
            continue;
        auto entries = list_names(folder->get(), at);
        if (!entries)
            continue;
        for (const std::string& name : *entries) {
            struct stat info;
            if (is_download_temp_name(name) &&
                ::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(info.st_mode))
                ::unlinkat(folder->get(), name.c_str(), 0);
        }
    }
}

}  // namespace

Result<std::uint64_t> cleanup_extra_manifest_files(const QuenrikManifest& manifest,
                                                   const fs::path& install_dir,
                                                   std::FILE* notices) {
    std::uint64_t removed = 0;
    if (manifest.remove_extra_files_under && !manifest.remove_extra_files_under->empty()) {
        // What the check and the download take a path for, not how the manifest spells it.
        std::set<std::string, std::less<>> listed;
        for (const QuenrikManifestFile& file : manifest.files) {
            if (auto names = path_rule_names(file.path))
                listed.insert(joined(*names));
        }

        // Every folder is judged before anything goes. One that the path rule turns into the
        // install folder itself ("", ".", "./") would take the player's worlds and settings with
        // it.
        std::vector<std::pair<std::string, Names>> folders;
        for (const std::string& folder : *manifest.remove_extra_files_under) {
            auto names = path_rule_names(folder);
            if (!names)
                return names.take_error();
            if (names->empty()) {
                return err(text::format(
                    R"(Manifest clean-up folder is the whole install folder: "{}")", {folder}));
            }
            folders.emplace_back(folder, std::move(names).value());
        }

        Sweep sweep{listed};
        for (const auto& [spelled, names] : folders) {
            std::optional<Fd> folder;
            fs::path at;
            int errnum = 0;
            switch (open_below(install_dir, names, folder, at, errnum)) {
                case Reached::absent:
                    continue;
                case Reached::link:
                    // A shared mods folder, another instance's: what lies there is not the pack's.
                    notice(notices,
                           text::format("Left Quenrik clean-up folder {} untouched: {} is a "
                                        "symbolic link.",
                                        {spelled, path_text(at)}));
                    continue;
                case Reached::failed:
                    return err(text::format("Unable to read folder {}: {}",
                                            {path_text(at), text::os_error(errnum)}));
                case Reached::folder:
                    break;
            }
            if (auto cleaned = clean_folder(folder->get(), joined(names), at, sweep); !cleaned)
                return cleaned.take_error();
        }
        removed = sweep.removed;
    }
    remove_download_leftovers(manifest, install_dir);
    return removed;
}

}  // namespace pvl::modpack
