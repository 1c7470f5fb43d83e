#include "modpack/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <thread>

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

// Threads examining files at once, the calling one included: beyond a few, the disk and the
// kernel's own locks gain nothing from more.
constexpr std::size_t kMostCheckThreads = 4;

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

namespace {

// One file's verdict, or the error that ends the check there.
struct Verdict {
    FileStatus status = FileStatus::missing;
    std::optional<std::string> actual_sha256;
    std::optional<std::string> error;
    std::exception_ptr thrown;
};

// Files are looked up under the install folder's descriptor, which spares every lookup the walk
// down to the folder. A folder that cannot be opened so is looked at by full paths, as before.
// One already known to be missing is not looked at at all: every file in it is missing.
class InstallFolder {
  public:
    InstallFolder(const std::filesystem::path& dir, bool missing)
        : dir_(dir),
          missing_(missing),
          fd_(missing ? -1 : ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~InstallFolder() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    InstallFolder(const InstallFolder&) = delete;
    InstallFolder& operator=(const InstallFolder&) = delete;

    // The file's verdict; `buffer` is the reading thread's own.
    Verdict examine(const QuenrikManifestFile& file, std::span<unsigned char> buffer) const {
        Verdict v;
        if (!is_well_formed_sha256(file.sha256)) {
            // The disk is not looked at, so a path the rule would refuse does not end the check.
            v.status = FileStatus::invalid_manifest;
            return v;
        }
        // Joined to nothing, the rule's answer is the path below the folder; empty is the folder.
        auto target = safe_join(fd_ >= 0 ? std::filesystem::path() : dir_, file.path);
        if (!target) {
            v.error = target.error();
            return v;
        }
        if (missing_)
            return v;
        const char* path = target->empty() ? "." : target->c_str();
        const int at = fd_ >= 0 ? fd_ : AT_FDCWD;
        struct stat info;
        if (::fstatat(at, path, &info, 0) != 0)
            return v;
        auto digest = shell::sha256_unless_special_at(at, path, info, buffer);
        if (!digest) {
            v.error = digest.error();
        } else if (!*digest) {
            // A pipe, socket or device (or a link to one) is no pack file: changed, left unread,
            // so that the repair puts the file in its place.
            v.status = FileStatus::changed;
        } else {
            v.status = text::iequals_ascii(**digest, file.sha256) ? FileStatus::ok
                                                                  : FileStatus::changed;
            v.actual_sha256 = std::move(**digest);
        }
        return v;
    }

  private:
    std::filesystem::path dir_;
    bool missing_;
    int fd_;
};

// Reads of this size: few calls per large file, and small enough to stay in the cache.
constexpr std::size_t kReadBytes = 128 * 1024;

// The files are examined by several threads at once, each taking the next file not yet taken,
// while the calling thread reports the verdicts in manifest order as they come (taking files
// itself while the next verdict is not there yet). The first error ends the taking there, so
// every file before it has its verdict and its event, as in a check of one file after the other.
class Examination {
  public:
    Examination(const QuenrikManifest& manifest, const InstallFolder& folder)
        : files_(manifest.files),
          folder_(folder),
          verdicts_(files_.size()),
          done_(new std::atomic<bool>[files_.size()]),
          end_(files_.size()) {
        for (std::size_t i = 0; i < files_.size(); ++i)
            done_[i].store(false, std::memory_order_relaxed);
    }
    Examination(const Examination&) = delete;
    Examination& operator=(const Examination&) = delete;
    ~Examination() { finish(); }

    // Up to `count` threads beside the calling one; fewer when the system has no more to give.
    void start_helpers(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            try {
                helpers_.emplace_back([this] {
                    std::vector<unsigned char> buffer(kReadBytes);
                    while (take_one(buffer)) {
                    }
                });
            } catch (...) {
                break;
            }
        }
    }

    // The verdict of file `i`, once there. Asked in order, and never past an error.
    Verdict& verdict(std::size_t i) {
        if (own_buffer_.empty())
            own_buffer_.resize(kReadBytes);
        while (!done_[i].load(std::memory_order_acquire)) {
            if (take_one(own_buffer_))
                continue;
            // Every file is taken and this one is still being read.
            std::unique_lock lock(mutex_);
            waiting_.store(true);
            while (!done_[i].load())
                wake_.wait(lock);
            waiting_.store(false);
        }
        if (verdicts_[i].thrown)
            std::rethrow_exception(verdicts_[i].thrown);
        return verdicts_[i];
    }

    // No file is taken any more, and the helpers are gone once this answers.
    void finish() {
        end_.store(0);
        for (std::thread& helper : helpers_)
            helper.join();
        helpers_.clear();
    }

  private:
    // Examines the next file not yet taken; false when none is left to take.
    bool take_one(std::span<unsigned char> buffer) {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= end_.load())
            return false;
        Verdict& v = verdicts_[i];
        try {
            v = folder_.examine(files_[i], buffer);
        } catch (...) {
            v.thrown = std::current_exception();
        }
        if (v.error || v.thrown) {
            // Nothing after the first error is wanted.
            std::size_t end = end_.load();
            while (i + 1 < end && !end_.compare_exchange_weak(end, i + 1)) {
            }
        }
        done_[i].store(true);
        if (waiting_.load()) {
            // Taken and let go, so that the reporting thread is either before its look at the
            // verdict or already waiting.
            { std::lock_guard lock(mutex_); }
            wake_.notify_one();
        }
        return true;
    }

    const std::vector<QuenrikManifestFile>& files_;
    const InstallFolder& folder_;
    std::vector<Verdict> verdicts_;
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> end_;  // files from here on are not taken
    std::vector<unsigned char> own_buffer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> waiting_{false};
    std::vector<std::thread> helpers_;
};

// Threads beside the calling one: one per core up to a few, and none for a file or two.
std::size_t helper_count(std::size_t files) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min({cores, kMostCheckThreads, files}) - std::min<std::size_t>(1, files);
}

// As check_quenrik_manifest_files, for a folder `missing` or not.
Result<ModpackCheckResult> check_files(const QuenrikManifest& manifest,
                                       const std::filesystem::path& install_dir,
                                       desktop::AppHandle* app, bool missing) {
    const std::uint64_t n = manifest.files.size();
    const std::uint64_t total = declared_total_bytes(manifest);
    std::uint64_t running = 0;

    const InstallFolder folder(install_dir, missing);
    Examination examination(manifest, folder);
    examination.start_helpers(helper_count(manifest.files.size()));

    ModpackCheckResult result;
    result.files.reserve(manifest.files.size());
    std::optional<std::string> failure;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const QuenrikManifestFile& file = manifest.files[i];
        Verdict& verdict = examination.verdict(i);
        if (verdict.error) {
            failure = std::move(verdict.error);
            break;
        }
        result.files.push_back({file.path, verdict.status, file.sha256,
                                 std::move(verdict.actual_sha256), file.size_bytes});
        running = add_size(running, file.size_bytes);
        if (app)
            emit_quenrik_progress(*app, "checking", "Checking " + file.path, file.path, i + 1, n,
                                  running, total);
    }
    examination.finish();
    if (failure)
        return err(std::move(*failure));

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

}  // namespace

Result<ModpackCheckResult> check_quenrik_manifest_files(const QuenrikManifest& manifest,
                                                        const std::filesystem::path& install_dir,
                                                        desktop::AppHandle* app) {
    return check_files(manifest, install_dir, app, false);
}

Result<InstallLock> lock_install_dir(desktop::AppHandle& app, const QuenrikManifest& manifest,
                                     const std::filesystem::path& install_dir,
                                     InstallLock::Mode mode) {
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
    // answer is what it left rather than a moment of its work. Where there was no folder for the
    // lock, there was none for the files either: the answer is that moment's, as a repair that
    // begins meanwhile would otherwise show in it.
    const auto lock = lock_install_dir(app, manifest, *install_dir, InstallLock::Mode::shared);
    if (!lock)
        return lock.take_error();

    const std::uint64_t n = manifest.files.size();
    const std::uint64_t total = declared_total_bytes(manifest);
    emit_quenrik_progress(app, "checking", "Checking Quenrik files", std::nullopt, 0, n, 0, total);

    auto result = check_files(manifest, *install_dir, &app, lock->folder_was_missing());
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
