#include "modpack/install_lock.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "modpack/files.h"

namespace pvl::modpack {

std::filesystem::path install_lock_path(const std::filesystem::path& install_dir) {
    const std::filesystem::path name = install_dir.filename();
    return install_dir.parent_path() / ("." + name.native() + ".lock");
}

Result<InstallLock> InstallLock::take(const std::filesystem::path& install_dir, Mode mode,
                                      const std::function<void()>& waiting) {
    const std::filesystem::path path = install_lock_path(install_dir);
    if (mode == Mode::exclusive) {
        // A failure shows in the lock's own, with the folder it could not make.
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
    } else if (!exists_following_links(path.parent_path())) {
        return InstallLock(std::nullopt, true);
    }
    auto lock = FileLock::take(path, mode, waiting);
    if (lock)
        return InstallLock(std::move(lock).value(), false);
    if (mode == Mode::exclusive)
        return err("Unable to lock the Quenrik install folder: " + lock.error());
    // One write, so that notices of commands running at the same time do not mix.
    const std::string line =
        "Checking Quenrik files without the install folder's lock: " + lock.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return InstallLock(std::nullopt, false);
}

}  // namespace pvl::modpack
