// The self-updater's work, apart from the shell: reading its settings, checking the release
// manifest at the endpoints, downloading a package with its events and checking its minisign
// signature against the configured key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/semver.h"
#include "support/http.h"
#include "support/json.h"
#include "support/result.h"

namespace pvl::update {

inline constexpr std::string_view kNoValidRelease =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kNoUrl = "the `url` field was not set on the updater response";
inline constexpr std::string_view kNoSignature =
    "the `signature` field was not set on the updater response";
inline constexpr std::string_view kNoPlatform =
    "None of the fallback platforms `{}` were found in the response `platforms` object";
inline constexpr std::string_view kNoKey =
    "Launcher updates cannot be verified: this build has no update signing key.";

struct Settings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of the public key file's text; empty when none was configured
};

Result<Settings> read_settings(std::string_view json_text);

// The running copy, as the endpoints and the platform keys name it.
struct Target {
    semver::Version current;
    std::string os = "linux";
    std::string arch;         // the processor architecture, "x86_64" and the like
    std::string bundle_type;  // "deb", "rpm", "appimage"; empty when not known

    // This copy: packaged and installed as a deb.
    static Target running(semver::Version current);
};

// The endpoint with its placeholders (plain or percent-encoded) filled in.
std::string fill_endpoint(std::string_view endpoint, const Target& target);

// The platform keys looked for, in order.
std::vector<std::string> platform_keys(const Target& target);

struct Update {
    std::string current_version;
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    json::Value raw_json;
    std::string url;
    std::string signature;  // base64 of the signature file's text
};

// The update description the page receives, members in a fixed order.
std::string describe(const Update& update, std::uint64_t rid);

// One answer's body read as a release manifest: the newer release with its package for the
// target, nothing when the release is not newer, or the reading error.
Result<std::optional<Update>> read_manifest(const std::string& body, const Target& target);

// Nothing when no newer release exists. Without a configured key it fails at once. Endpoints
// and their redirects are fetched over https only.
Result<std::optional<Update>> check(const Settings& settings, const Target& target,
                                    const http::Client& client);

struct DownloadEvent {
    enum class Kind { started, progress, finished };
    Kind kind = Kind::started;
    std::optional<std::uint64_t> content_length;  // started
    std::uint64_t chunk_length = 0;               // progress
};

// {"event":"Started","data":{"contentLength":...}} and the like.
std::string event_json(const DownloadEvent& event);

// A downloaded and verified package in a private temporary folder, removed with it.
class Package {
  public:
    Package(std::filesystem::path folder, std::filesystem::path file)
        : folder_(std::move(folder)), file_(std::move(file)) {}
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path folder_, file_;
};

// Downloads the update's package over https into a new folder under `temp_root`, under a name
// that ends as `bundle_type`'s files do, reporting the events as the bytes arrive, and gives it
// back only when its signature verifies against `pubkey` (the configured setting); otherwise
// nothing of it is kept.
Result<std::unique_ptr<Package>> download(const Update& update, std::string_view pubkey,
                                          const http::Client& client,
                                          const std::function<void(const DownloadEvent&)>& on_event,
                                          const std::filesystem::path& temp_root,
                                          std::string_view bundle_type);

}  // namespace pvl::update
