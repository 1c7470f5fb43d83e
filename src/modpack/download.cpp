#include "modpack/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/build_settings.h"
#include "modpack/body_writer.h"
#include "modpack/check.h"
#include "modpack/files.h"
#include "modpack/install_dir.h"
#include "support/crypto.h"
#include "support/text.h"

namespace pvl::modpack {

namespace {

// An announced length is trusted only this far; a lying server costs no more than this.
constexpr std::uint64_t kMaxReserve = 256ull * 1024 * 1024;
// From this length on a body in a file is written and hashed by a thread of its own; below it the
// thread would cost more than the overlap gains.
constexpr std::uint64_t kWriteBehindFrom = 2ull * 1024 * 1024;

// A verified body's temporary name: the prefix, the first digits of the SHA-256 of the target's
// file name, the suffix.
constexpr std::string_view kTempPrefix = ".pvl-";
constexpr std::size_t kTempKeyDigits = 16;
constexpr std::string_view kTempSuffix = ".download";

// A path with no name in it would make the install folder itself the target, and its temporary
// file would land beside the install folder, outside it.
bool names_a_file(std::string_view path) {
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".")
            return true;
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

// Where a body goes while it arrives. Preferably an unnamed file in the target's folder: the
// bytes reach the page cache while the network is the bottleneck, the process holds no copy, and
// the file gets a name only once the body has been verified; a failed or interrupted download
// leaves nothing behind. Where the file system has no unnamed files, the body is kept in memory
// and written in one go after verification. The kept bytes are hashed as they come: a large body
// in a file is written and hashed by a thread of its own, so that receiving overlaps both; the
// rest on the receiving thread.
class Landing {
  public:
    explicit Landing(const std::filesystem::path& folder)
        : fd_(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666)) {}
    ~Landing() {
        writer_.reset();  // before its file is closed
        if (fd_ >= 0)
            ::close(fd_);
    }
    Landing(const Landing&) = delete;
    Landing& operator=(const Landing&) = delete;

    // The length the body is expected to have, before any of it has come.
    void expect(std::uint64_t length) {
        if (fd_ < 0) {
            memory_.reserve(static_cast<std::size_t>(std::min(length, kMaxReserve)));
        } else if (length >= kWriteBehindFrom && size_ == 0 && !writer_) {
            writer_ = std::make_unique<BodyWriter>(fd_, hasher_);
            if (!writer_->running())
                writer_.reset();
        }
    }

    // A write error is kept for later: verification comes first, so the body is still counted
    // and hashed.
    void append(std::string_view piece) {
        size_ += piece.size();
        if (fd_ < 0) {
            memory_.append(piece);
            hasher_.update(piece);
            return;
        }
        if (writer_) {
            writer_->append(piece);
            return;
        }
        if (!write_error_) {
            if (const int errnum = write_all(fd_, piece); errnum != 0)
                write_error_ = errnum;
        }
        hasher_.update(piece);
    }

    // Bytes that are counted but not kept.
    void skip(std::uint64_t length) { size_ += length; }

    std::uint64_t size() const { return size_; }
    bool in_memory() const { return fd_ < 0; }

    // The SHA-256 of the kept bytes, 64 lowercase hexadecimal characters; once only, and before
    // store_as().
    std::string digest() {
        if (writer_) {
            if (const int errnum = writer_->finish(); errnum != 0)
                write_error_ = errnum;
            writer_.reset();
        }
        return hasher_.finish_hex();
    }

    // Gives the verified body the name `temp`, replacing whatever an earlier download of the
    // same file left there. The error is the cause alone.
    Result<void> store_as(const std::filesystem::path& temp) {
        ::unlink(temp.c_str());
        if (fd_ < 0)
            return write_whole_file(temp, memory_);
        if (write_error_)
            return err(text::os_error(*write_error_));
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        // A link is made only under a free name; one that another download of the same file
        // has just taken is taken back.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
                return {};
            if (errno != EEXIST)
                return copy_to(temp);
            ::unlink(temp.c_str());
        }
        return err(text::os_error(EEXIST));
    }

  private:
    // Without /proc the unnamed file cannot be linked; its bytes are copied instead (which is why
    // it is opened for reading too).
    Result<void> copy_to(const std::filesystem::path& temp) {
        const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out < 0)
            return err(text::os_error(errno));
        std::string buffer(std::size_t{1} << 16, '\0');
        int errnum = 0;
        for (off_t from = 0; errnum == 0;) {
            const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), from);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                errnum = n < 0 ? errno : 0;
                break;
            }
            if (auto written = write_all(out, std::string_view(buffer.data(), n)); written != 0)
                errnum = written;
            from += n;
        }
        if (::close(out) != 0 && errnum == 0)
            errnum = errno;
        if (errnum != 0)
            return err(text::os_error(errnum));
        return {};
    }

    int fd_;
    std::string memory_;
    std::uint64_t size_ = 0;
    std::optional<int> write_error_;
    crypto::Sha256 hasher_;
    // Declared after hasher_, which it feeds, so that it is gone first.
    std::unique_ptr<BodyWriter> writer_;
};

}  // namespace

Result<url::Url> validate_quenrik_download_url(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed)
        return err("Invalid Quenrik file URL: " + parsed.error());
    if (parsed->scheme() != "https" || !parsed->host() || *parsed->host() != build::kWebHost)
        return err("Quenrik file URL is not allowed: " + std::string(text));
    if (!parsed->path().starts_with(kQuenrikFilesPath))
        return err("Quenrik file URL is outside the pack folder: " + std::string(text));
    return parsed;
}

std::filesystem::path download_temp_path(const std::filesystem::path& target) {
    const std::string key =
        crypto::sha256_hex(target.filename().native()).substr(0, kTempKeyDigits);
    return target.parent_path() / (std::string(kTempPrefix) + key + std::string(kTempSuffix));
}

bool is_download_temp_name(std::string_view name) {
    if (name.size() != kTempPrefix.size() + kTempKeyDigits + kTempSuffix.size() ||
        !name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix))
        return false;
    return name.substr(kTempPrefix.size(), kTempKeyDigits).find_first_not_of("0123456789abcdef") ==
           std::string_view::npos;
}

namespace {

namespace fs = std::filesystem;

// One pack file on its way: the steps before its request, the handlers that receive its body,
// its verification once the request has ended, and its placing. Folders it created stay until
// it is placed or discarded.
class FileFetch {
  public:
    // The steps before the request, each with its own message.
    static Result<std::unique_ptr<FileFetch>> prepare(const fs::path& install_dir,
                                                      const QuenrikManifestFile& file,
                                                      const DownloadLimits& limits) {
        const std::string& p = file.path;
        if (!is_well_formed_sha256(file.sha256))
            return err(
                text::format("Cannot download {} because its manifest hash is invalid.", {p}));
        if (!file.url)
            return err("Manifest file is missing a download URL: " + p);
        auto url = validate_quenrik_download_url(*file.url);
        if (!url)
            return url.take_error();
        auto target = safe_join(install_dir, p);
        if (!target)
            return target.take_error();
        if (!names_a_file(p))
            return err("Manifest path has no file name: " + p);

        std::vector<fs::path> missing;  // deepest first
        std::error_code ec;
        for (fs::path dir = target->parent_path(); !dir.empty() && dir != dir.parent_path();
             dir = dir.parent_path()) {
            if (fs::exists(fs::symlink_status(dir, ec)))
                break;
            missing.push_back(dir);
        }
        fs::create_directories(target->parent_path(), ec);
        if (ec)
            return err(text::format("Unable to create folder for {}: {}", {p, ec.message()}));
        return std::unique_ptr<FileFetch>(
            new FileFetch(file, url->href(), std::move(*target), std::move(missing), limits));
    }

    FileFetch(const FileFetch&) = delete;
    FileFetch& operator=(const FileFetch&) = delete;

    const http::Request& request() const { return request_; }
    const fs::path& target() const { return target_; }
    // Folders that did not exist before this file's request.
    const std::vector<fs::path>& created() const { return created_; }
    // Without an unnamed file the whole body is held in memory until it is placed.
    bool in_memory() const { return body_.in_memory(); }

    bool on_head(const http::ResponseHead& head) {
        if (!head.success())
            return false;  // dropped unread
        const auto length = head.content_length();
        if (length && !file_.size_bytes)
            bound_ = *(announced_ = length);
        if (length && !head.header("Content-Encoding"))
            body_.expect(std::min(*length, file_.size_bytes.value_or(*length)));
        else if (file_.size_bytes)
            body_.expect(*file_.size_bytes);
        return true;
    }

    bool on_chunk(std::string_view piece) {
        if (piece.size() > bound_ - std::min(body_.size(), bound_)) {
            // Counted for the message, not kept.
            body_.skip(piece.size());
            past_bound_ = true;
            return false;
        }
        body_.append(piece);
        return true;
    }

    // The request's end, then the size and the digest of the body. The body stays unnamed.
    Result<void> verify(const http::Outcome<http::ResponseHead>& head) {
        const std::string& p = file_.path;
        if (!head && head.kind() == http::FailureKind::no_response)
            return err(text::format("Unable to download {}: {}", {p, head.error()}));
        if (head && !head->success()) {
            return err(text::format("Download failed for {} with HTTP {}",
                                    {p, http::status_text(head->status)}));
        }
        if (!head)
            return err(text::format("Unable to read download for {}: {}", {p, head.error()}));

        if (file_.size_bytes && body_.size() != *file_.size_bytes) {
            return err(text::format(
                "Downloaded size mismatch for {}. Expected {} bytes, received {} bytes.",
                {p, std::to_string(*file_.size_bytes), std::to_string(body_.size())}));
        }
        if (past_bound_) {
            const std::string cause =
                announced_ ? text::format("the body is longer than the {} bytes announced",
                                          {std::to_string(*announced_)})
                           : text::format(
                                 "the body is longer than {} bytes, the most taken for a "
                                 "file of no declared size",
                                 {std::to_string(unsized_cap_)});
            return err(text::format("Unable to read download for {}: {}", {p, cause}));
        }
        const std::string digest = body_.digest();
        if (!text::iequals_ascii(digest, file_.sha256)) {
            return err(text::format("Downloaded hash mismatch for {}. Expected {}, received {}.",
                                    {p, file_.sha256, digest}));
        }
        return {};
    }

    // The verified body under its temporary name, then renamed over the target.
    Result<std::uint64_t> place() {
        const std::string& p = file_.path;
        const fs::path name = target_.filename();
        if (name.empty() || name == "." || name == "..")
            return err("Manifest path has no file name: " + p);
        const fs::path temp = download_temp_path(target_);
        if (auto written = body_.store_as(temp); !written)
            return err(
                text::format("Unable to write download for {}: {}", {p, written.error()}));

        // rename() replaces the old file in one step, so that an interruption leaves the old or
        // the new file, never none. Only a folder cannot be replaced so: it is refused as a
        // plain file deletion refuses it, never emptied.
        struct stat existing {};
        if (::lstat(target_.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode) &&
            ::unlink(target_.c_str()) != 0) {
            return err(text::format("Unable to replace existing file {}: {}",
                                    {p, text::os_error(errno)}));
        }
        if (::rename(temp.c_str(), target_.c_str()) != 0)
            return err(text::format("Unable to finish download for {}: {}",
                                    {p, text::os_error(errno)}));
        return body_.size();
    }

    // Takes back the folders this file created that are still empty.
    void discard() {
        std::error_code ec;
        for (const fs::path& dir : created_)
            fs::remove(dir, ec);  // only an empty folder goes
    }

  private:
    FileFetch(const QuenrikManifestFile& file, std::string url, fs::path target,
              std::vector<fs::path> created, const DownloadLimits& limits)
        : file_(file),
          request_(http::Request::get(std::move(url))),
          target_(std::move(target)),
          created_(std::move(created)),
          unsized_cap_(limits.unsized_cap),
          body_(target_.parent_path()),
          bound_(file.size_bytes.value_or(limits.unsized_cap)) {}

    const QuenrikManifestFile file_;
    const http::Request request_;
    const fs::path target_;
    const std::vector<fs::path> created_;
    const std::uint64_t unsized_cap_;
    // Hashed as it arrives, so the digest is ready soon after the last byte.
    Landing body_;
    // Past this many bytes the download has failed already, so receiving stops there: the
    // declared size, else the announced length, else the cap.
    std::uint64_t bound_;
    std::optional<std::uint64_t> announced_;
    bool past_bound_ = false;
};

Result<http::Client> files_client(const http::Client& client, const DownloadLimits& limits,
                                  const std::string& path) {
    auto c = client.with_limits(http::Limits{.connect = limits.connect, .stall = limits.stall});
    if (!c)
        return err(text::format("Unable to download {}: {}", {path, c.error()}));
    return c;
}

// A folder that an earlier file still to be placed would need as its file.
bool is_pending_target(const std::vector<fs::path>& folders,
                       const std::vector<const FileFetch*>& pending) {
    for (const FileFetch* f : pending) {
        for (const fs::path& dir : folders) {
            if (f && f->target() == dir)
                return true;
        }
    }
    return false;
}

}  // namespace

Result<std::uint64_t> download_manifest_file(const http::Client& client,
                                             const std::filesystem::path& install_dir,
                                             const QuenrikManifestFile& file,
                                             const DownloadLimits& limits) {
    auto fetch = FileFetch::prepare(install_dir, file, limits);
    if (!fetch)
        return fetch.take_error();
    auto c = files_client(client, limits, file.path);
    if (!c)
        return c.take_error();
    FileFetch& f = **fetch;
    auto head = c->send(
        f.request(), [&](const http::ResponseHead& h) { return f.on_head(h); },
        [&](std::string_view piece) { return f.on_chunk(piece); });
    if (auto verified = f.verify(head); !verified)
        return verified.take_error();
    return f.place();
}

Result<void> download_manifest_files(const http::Client& client,
                                     const std::filesystem::path& install_dir,
                                     const std::vector<QuenrikManifestFile>& files,
                                     const DownloadSteps& steps, const DownloadLimits& limits) {
    if (files.empty())
        return {};
    auto c = files_client(client, limits, files.front().path);
    if (!c)
        return c.take_error();

    struct Slot {
        std::unique_ptr<FileFetch> fetch;
        std::optional<http::Transfers::Id> transfer;
        std::optional<Result<void>> ended;  // prepared and, if that went well, verified
    };
    std::vector<Slot> slots(files.size());
    std::map<http::Transfers::Id, std::size_t> by_transfer;
    // Declared after the slots, so that the transfers end before the bodies they write into.
    http::Transfers transfers(*c);
    const std::size_t in_flight = std::max<std::size_t>(limits.in_flight, 1);
    std::size_t next = 0;  // the first file not yet started

    // Starts files in manifest order while the bounds allow; `current` is the file whose turn it
    // is. A file whose folder an earlier file still to be placed names, or whose body would be
    // held in memory, waits for its turn.
    const auto start_more = [&](std::size_t current) {
        while (next < files.size() && transfers.in_flight() < in_flight &&
               next - current <= limits.fetched_ahead) {
            Slot& slot = slots[next];
            if (!slot.fetch && !slot.ended) {
                if (next != current) {
                    std::vector<const FileFetch*> pending;
                    for (std::size_t i = current; i < next; ++i)
                        pending.push_back(slots[i].fetch.get());
                    auto target = safe_join(install_dir, files[next].path);
                    std::vector<fs::path> folders;
                    if (target) {
                        for (fs::path dir = target->parent_path();
                             !dir.empty() && dir != dir.parent_path(); dir = dir.parent_path())
                            folders.push_back(dir);
                    }
                    if (is_pending_target(folders, pending))
                        return;
                }
                auto fetch = FileFetch::prepare(install_dir, files[next], limits);
                if (!fetch) {
                    slot.ended = fetch.take_error();
                    ++next;
                    continue;
                }
                slot.fetch = std::move(*fetch);
            }
            if (slot.fetch->in_memory() && next != current)
                return;
            FileFetch* f = slot.fetch.get();
            const auto id = transfers.start(
                f->request(), [f](const http::ResponseHead& h) { return f->on_head(h); },
                [f](std::string_view piece) { return f->on_chunk(piece); });
            slot.transfer = id;
            by_transfer.emplace(id, next);
            ++next;
        }
    };
    // After a failure nothing later in the manifest is put in place: what was fetched ahead
    // goes, with the folders only it needed.
    const auto discard_after = [&](std::size_t failed) {
        for (std::size_t j = slots.size(); j-- > failed + 1;) {
            Slot& slot = slots[j];
            if (slot.transfer)
                transfers.cancel(*slot.transfer);
            if (slot.fetch)
                slot.fetch->discard();
            slot.fetch.reset();
        }
    };

    for (std::size_t k = 0; k < files.size(); ++k) {
        if (steps.before)
            steps.before(k);
        Slot& current = slots[k];
        for (;;) {
            start_more(k);
            if (current.ended)
                break;
            auto ended = transfers.wait();
            if (!ended) {  // cannot happen: the current file is always started first
                current.ended = err("Unable to download " + files[k].path);
                break;
            }
            const std::size_t j = by_transfer.at(ended->id);
            by_transfer.erase(ended->id);
            slots[j].transfer.reset();
            slots[j].ended = slots[j].fetch->verify(ended->outcome);
        }
        if (!current.ended->ok()) {
            discard_after(k);
            return current.ended->take_error();
        }
        auto placed = current.fetch->place();
        current.fetch.reset();
        if (!placed) {
            discard_after(k);
            return placed.take_error();
        }
        if (steps.after)
            steps.after(k, *placed);
    }
    return {};
}

}  // namespace pvl::modpack
