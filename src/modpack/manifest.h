// The pack manifest: what the Quenrik pack is and which files it holds. Loaded afresh by every
// pack command, from the maker's web host when it answers, else from the compiled-in copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_reader.h"
#include "support/http.h"
#include "support/result.h"

namespace pvl::modpack {

struct QuenrikManifestMinecraft {
    std::string version;
    std::string loader;
    std::optional<std::string> loader_version;
    std::optional<std::uint64_t> java_major;
};

struct QuenrikManifestLaunch {
    std::optional<std::vector<std::string>> jvm_args;
    std::optional<std::vector<std::string>> game_args;
};

// Nothing is checked while reading: the users of each member judge it.
struct QuenrikManifestFile {
    std::string path;  // "/"-separated, meant relative to the install folder
    std::optional<std::string> url;
    std::string sha256;  // meant as 64 hexadecimal characters
    std::optional<std::uint64_t> size_bytes;
};

struct QuenrikManifest {
    std::string game_id;
    std::string channel;
    std::string display_name;
    std::optional<QuenrikManifestMinecraft> minecraft;
    std::optional<QuenrikManifestLaunch> launch;
    std::optional<std::vector<std::string>> remove_extra_files_under;
    std::vector<QuenrikManifestFile> files;
};

inline json::RecordSchema<QuenrikManifestMinecraft> json_record(
    json::Tag<QuenrikManifestMinecraft>) {
    using M = QuenrikManifestMinecraft;
    return json::record<M>("QuenrikManifestMinecraft", json::field("version", &M::version),
                           json::field("loader", &M::loader),
                           json::field("loaderVersion", &M::loader_version),
                           json::field("javaMajor", &M::java_major));
}

inline json::RecordSchema<QuenrikManifestLaunch> json_record(json::Tag<QuenrikManifestLaunch>) {
    using L = QuenrikManifestLaunch;
    return json::record<L>("QuenrikManifestLaunch", json::field("jvmArgs", &L::jvm_args),
                           json::field("gameArgs", &L::game_args));
}

inline json::RecordSchema<QuenrikManifestFile> json_record(json::Tag<QuenrikManifestFile>) {
    using F = QuenrikManifestFile;
    return json::record<F>("QuenrikManifestFile", json::field("path", &F::path),
                           json::field("url", &F::url), json::field("sha256", &F::sha256),
                           json::field("sizeBytes", &F::size_bytes));
}

inline json::RecordSchema<QuenrikManifest> json_record(json::Tag<QuenrikManifest>) {
    using Q = QuenrikManifest;
    return json::record<Q>(
        "QuenrikManifest", json::field("gameId", &Q::game_id), json::field("channel", &Q::channel),
        json::field("displayName", &Q::display_name), json::field("minecraft", &Q::minecraft),
        json::field("launch", &Q::launch),
        json::field("removeExtraFilesUnder", &Q::remove_extra_files_under),
        json::field("files", &Q::files));
}

// Reads a manifest text: members in text order, a known member twice refused, records also as
// arrays of their members; every message ends " at line L column C".
Result<QuenrikManifest> parse_quenrik_manifest(std::string_view text);

// From the maker's web host (12-second client); when the host gives no answer or a status outside
// 2xx, a notice on standard error and the compiled-in manifest. A 2xx body that cannot be read or
// parsed is an error: there is no fallback after the host has answered.
Result<QuenrikManifest> load_quenrik_manifest();

// The same with another time-out and another place for the notices (tests).
Result<QuenrikManifest> load_quenrik_manifest(std::chrono::milliseconds timeout,
                                              std::FILE* notices);

// The same on the connections of a client that the command goes on using (the 12-second bound
// still holds for the manifest's request).
Result<QuenrikManifest> load_quenrik_manifest(const http::Client& client, std::FILE* notices);

// The manifest compiled into the program, read anew on every call.
Result<QuenrikManifest> load_bundled_quenrik_manifest();

// The compiled-in manifest text itself.
std::string_view bundled_quenrik_manifest_text();

// "https://{web host}/launcher/quenrik/stable/manifest.json", without the query.
std::string remote_quenrik_manifest_url();

}  // namespace pvl::modpack
