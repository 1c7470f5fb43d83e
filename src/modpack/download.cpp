#include "modpack/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "config/build_settings.h"
#include "modpack/check.h"
#include "modpack/files.h"
#include "modpack/install_dir.h"
#include "support/crypto.h"
#include "support/text.h"

namespace pvl::modpack {

namespace {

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

Result<std::uint64_t> download_manifest_file(const http::Client& client,
                                             const std::filesystem::path& install_dir,
                                             const QuenrikManifestFile& file) {
    const std::string& p = file.path;
    if (!is_well_formed_sha256(file.sha256))
        return err(text::format("Cannot download {} because its manifest hash is invalid.", {p}));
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

    std::error_code ec;
    std::filesystem::create_directories(target->parent_path(), ec);
    if (ec)
        return err(text::format("Unable to create folder for {}: {}", {p, ec.message()}));

    auto response = client.fetch(http::Request::get(url->href()), http::ReadBody::if_success);
    if (!response && response.kind() == http::FailureKind::no_response)
        return err(text::format("Unable to download {}: {}", {p, response.error()}));
    if (response && !response->success()) {
        return err(text::format("Download failed for {} with HTTP {}",
                                {p, http::status_text(response->status)}));
    }
    if (!response)
        return err(text::format("Unable to read download for {}: {}", {p, response.error()}));
    const std::string& body = response->body;

    if (file.size_bytes && body.size() != *file.size_bytes) {
        return err(
            text::format("Downloaded size mismatch for {}. Expected {} bytes, received {} "
                         "bytes.",
                         {p, std::to_string(*file.size_bytes), std::to_string(body.size())}));
    }
    const std::string digest = crypto::sha256_hex(body);
    if (!text::iequals_ascii(digest, file.sha256)) {
        return err(text::format("Downloaded hash mismatch for {}. Expected {}, received {}.",
                                {p, file.sha256, digest}));
    }

    const std::filesystem::path name = target->filename();
    if (name.empty() || name == "." || name == "..")
        return err("Manifest path has no file name: " + p);
    const std::filesystem::path temp =
        target->parent_path() / (text::utf8_lossy(name.native()) + ".download");
    if (auto written = write_whole_file(temp, body); !written)
        return err(text::format("Unable to write download for {}: {}", {p, written.error()}));

    // A plain file deletion: a folder at the target is refused, never emptied.
    if (exists_following_links(*target) && ::unlink(target->c_str()) != 0) {
        return err(
            text::format("Unable to replace existing file {}: {}", {p, text::os_error(errno)}));
    }
    if (::rename(temp.c_str(), target->c_str()) != 0)
        return err(
            text::format("Unable to finish download for {}: {}", {p, text::os_error(errno)}));
    return static_cast<std::uint64_t>(body.size());
}

}  // namespace pvl::modpack
