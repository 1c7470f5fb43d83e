/*
 * Loads the pack manifest by fetching it afresh from the web host. It falls back to the copy
 * linked into the binary only when the host gives no response or a status outside 2xx. Every path
 * ends in parse_quenrik_manifest. The three public load_quenrik_manifest overloads differ only in
 * how the HTTP client is made and bounded before load_manifest_with sends the request.
 */
#include "modpack/manifest.h"

#include <chrono>
#include <cstddef>
#include <string>

#include "config/build_settings.h"
#include "support/http.h"

// The file named by the build setting PVL_BUNDLED_MANIFEST, linked in by the assembler.
extern "C" const char pvl_quenrik_manifest[];
// Marks the end of the linked data; its address minus the start's address is the text's length.
extern "C" const char pvl_quenrik_manifest_end[];

namespace pvl::modpack {

namespace {

constexpr std::chrono::milliseconds kManifestTimeout{12'000};

// One write per line, so that notices of commands running at the same time do not mix.
void notice(std::FILE* out, std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

std::string unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Clamped at 0 when the clock reads before the epoch, so the query never carries a minus sign.
    return std::to_string(seconds < 0 ? 0 : seconds);
}

// The remote load on `client`, whose limits are the manifest's.
Result<QuenrikManifest> load_manifest_with(const http::Client& client, std::FILE* notices) {
    // The query changes with every second, so requests in different seconds do not ask for the
    // same URL.
    const auto request =
        http::Request::get(remote_quenrik_manifest_url() + "?t=" + unix_seconds_now());
    auto response = client.fetch(request, http::ReadBody::if_success);
    if (!response) {
        // Only a failure with no response at all falls back; any other kind of failed fetch is
        // returned as an error.
        if (response.kind() == http::FailureKind::no_response) {
            notice(notices, "Remote Quenrik manifest unavailable: " + response.error() +
                                "; using bundled fallback.");
            return load_bundled_quenrik_manifest();
        }
        return err("Unable to read remote Quenrik manifest: " + response.error());
    }
    // A request that completed with a status outside 2xx also falls back, with the status named in
    // the notice.
    if (!response->success()) {
        notice(notices, "Remote Quenrik manifest returned HTTP " +
                            http::status_text(response->status) + "; using bundled fallback.");
        return load_bundled_quenrik_manifest();
    }

    auto manifest = parse_quenrik_manifest(response->text());
    if (!manifest)
        return err("Unable to parse remote Quenrik manifest: " + manifest.error());
    return manifest;
}

}  // namespace

Result<QuenrikManifest> parse_quenrik_manifest(std::string_view text) {
    return json::parse_as<QuenrikManifest>(text);
}

std::string_view bundled_quenrik_manifest_text() {
    return std::string_view(
        pvl_quenrik_manifest,
        static_cast<std::size_t>(pvl_quenrik_manifest_end - pvl_quenrik_manifest));
}

Result<QuenrikManifest> load_bundled_quenrik_manifest() {
    auto manifest = parse_quenrik_manifest(bundled_quenrik_manifest_text());
    if (!manifest)
        return err("Unable to parse bundled Quenrik manifest: " + manifest.error());
    return manifest;
}

std::string remote_quenrik_manifest_url() {
    return std::string("https://") + build::kWebHost + "/launcher/quenrik/stable/manifest.json";
}

Result<QuenrikManifest> load_quenrik_manifest() {
    return load_quenrik_manifest(kManifestTimeout, stderr);
}

Result<QuenrikManifest> load_quenrik_manifest(std::chrono::milliseconds timeout,
                                              std::FILE* notices) {
    auto client = http::Client::create(timeout);
    if (!client)
        return err("Unable to create Quenrik manifest client: " + client.error());
    return load_manifest_with(*client, notices);
}

Result<QuenrikManifest> load_quenrik_manifest(const http::Client& client, std::FILE* notices) {
    // The shared client keeps its own, longer time-out; this bounded copy limits the manifest's
    // request alone to 12 seconds.
    auto bounded = client.with_limits(http::Limits{.total = kManifestTimeout});
    if (!bounded)
        return err("Unable to create Quenrik manifest client: " + bounded.error());
    return load_manifest_with(*bounded, notices);
}

}  // namespace pvl::modpack
