/*
 * Reads the updater settings and release manifests, fills endpoint templates for the running
 * target, and downloads packages while checking their minisign signatures. check tries each
 * endpoint in turn, and read_manifest turns the first usable answer into an Update. download then
 * takes that Update's url and signature, streams the bytes into a private temporary folder, and
 * feeds every written chunk to a Verifier. A Package is returned only after the signature
 * verifies. If any step fails, the Package's destructor removes its folder.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/crypto.h"
#include "support/json_reader.h"
#include "support/minisign.h"
#include "support/text.h"
#include "update/updater_install.h"

namespace pvl::update {

namespace {

// One entry of the manifest's "platforms" map. read_manifest uses an entry only when it has both a
// url and a signature.
struct PlatformEntry {
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

inline json::RecordSchema<PlatformEntry> json_record(json::Tag<PlatformEntry>) {
    return json::record<PlatformEntry>("PlatformEntry", json::field("url", &PlatformEntry::url),
                                       json::field("signature", &PlatformEntry::signature));
}

struct ReleaseManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

inline json::RecordSchema<ReleaseManifest> json_record(json::Tag<ReleaseManifest>) {
    using M = ReleaseManifest;
    // The version may also arrive under the key "name"; either way it fills
    // ReleaseManifest::version.
    return json::record<M>("ReleaseManifest", json::field("version", &M::version).alias("name"),
                           json::field("notes", &M::notes), json::field("pub_date", &M::pub_date),
                           json::field("platforms", &M::platforms), json::field("url", &M::url),
                           json::field("signature", &M::signature));
}

// Drops every leading 'v', not just one, so "vv1.2.0" becomes "1.2.0" before semver parsing.
std::string_view strip_v(std::string_view version) {
    while (version.starts_with('v'))
        version.remove_prefix(1);
    return version;
}

// Searching resumes after the inserted text, so a value that itself contains the searched text is
// not replaced again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

std::string user_agent(const Target& target) {
    return "play-veskor-launcher-updater/" + target.current.to_string();
}

// Quotes each item for the error message, e.g. {"linux-x86_64-deb", "linux-x86_64"} becomes
// ["linux-x86_64-deb", "linux-x86_64"].
std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ", \"" : "\"") + items[i] + "\"";
    return out + "]";
}

}  // namespace

Result<std::optional<Update>> read_manifest(const std::string& body, const Target& target) {
    // The whole body is parsed once as a generic value, kept later as raw_json, and again into the
    // typed schema, so both parse errors are reported.
    auto raw = json::parse(body);
    if (!raw)
        return raw.take_error();
    auto manifest = json::parse_as<ReleaseManifest>(body);
    if (!manifest)
        return manifest.take_error();
    std::string version(strip_v(manifest->version));
    auto parsed = semver::Version::parse(version);
    if (!parsed)
        return parsed.take_error();
    // A release that is not newer gives an empty result, not an error, even if its url or
    // signature is missing.
    if (!(*parsed > target.current))
        return std::optional<Update>();

    Update update{.current_version = target.current.to_string(),
                  .version = version,
                  .date = manifest->pub_date,
                  .body = manifest->notes,
                  .raw_json = std::move(raw).value()};
    auto keys = platform_keys(target);
    // Without a "platforms" map, the top-level url and signature are both required.
    if (!manifest->platforms) {
        // One package for every platform.
        if (!manifest->url)
            return err(std::string(kNoUrl));
        if (!manifest->signature)
            return err(std::string(kNoSignature));
        update.url = *manifest->url;
        update.signature = *manifest->signature;
        return std::optional<Update>(std::move(update));
    }
    // Keys are tried in platform_keys order, most specific first. An entry lacking either its url
    // or its signature is skipped, as if absent.
    for (const auto& key : keys) {
        auto it = manifest->platforms->find(key);
        if (it != manifest->platforms->end() && it->second.url && it->second.signature) {
            update.url = *it->second.url;
            update.signature = *it->second.signature;
            return std::optional<Update>(std::move(update));
        }
    }
    return err(text::format(kNoPlatform, {list_text(keys)}));
}

Result<Settings> read_settings(std::string_view json_text) {
    auto v = json::parse(json_text);
    // A missing "endpoints" key leaves the list empty, and check then fails with kNoValidRelease.
    // A "pubkey" that is not a string is ignored, leaving the key empty.
    if (!v || !v->is_object())
        return err("the self-updater's settings are not a JSON object");
    Settings s;
    if (const json::Value* endpoints = v->find("endpoints")) {
        if (!endpoints->is_array())
            return err("the self-updater's endpoints are not a list");
        for (const auto& e : endpoints->as_array()) {
            if (!e.is_string())
                return err("a self-updater endpoint is not a string");
            s.endpoints.push_back(e.as_string());
        }
    }
    if (const json::Value* key = v->find("pubkey"); key && key->is_string())
        s.pubkey = key->as_string();
    return s;
}

// The architecture is fixed at compile time from the compiler's predefined macros, and bundle_type
// is always "deb". The os keeps its default "linux".
Target Target::running(semver::Version current) {
    Target t;
    t.current = std::move(current);
#if defined(__x86_64__)
    t.arch = "x86_64";
#elif defined(__aarch64__)
    t.arch = "aarch64";
#elif defined(__i386__)
    t.arch = "i686";
#elif defined(__arm__)
    t.arch = "armv7";
#else
    t.arch = "unknown";
#endif
    t.bundle_type = "deb";
    return t;
}

std::string fill_endpoint(std::string_view endpoint, const Target& target) {
    std::string out(endpoint);
    const std::pair<std::string_view, std::string> values[] = {
        {"current_version", target.current.to_string()},
        {"target", target.os},
        {"arch", target.arch},
        {"bundle_type", target.bundle_type},
    };
    for (const auto& [name, value] : values) {
        std::string n(name);
        replace_all(out, "{{" + n + "}}", value);
        for (std::string_view open : {"%7B%7B", "%7b%7b"}) {
            for (std::string_view close : {"%7D%7D", "%7d%7d"})
                replace_all(out, std::string(open) + n + std::string(close), value);
        }
    }
    return out;
}

// For os "linux", arch "x86_64" and bundle "deb", the result is {"linux-x86_64-deb",
// "linux-x86_64"}. An empty bundle type gives only "linux-x86_64".
std::vector<std::string> platform_keys(const Target& target) {
    std::string base = target.os + "-" + target.arch;
    if (target.bundle_type.empty())
        return {base};
    return {base + "-" + target.bundle_type, base};
}

std::string describe(const Update& update, std::uint64_t rid) {
    json::Writer w;
    // Absent date or notes become JSON null rather than being left out, so the page always sees
    // the same members.
    auto optional_string = [&](const std::optional<std::string>& s) {
        if (s)
            w.string(*s);
        else
            w.null();
    };
    w.begin_object();
    w.key("rid");
    w.number(rid);
    w.key("currentVersion");
    w.string(update.current_version);
    w.key("version");
    w.string(update.version);
    w.key("date");
    optional_string(update.date);
    w.key("body");
    optional_string(update.body);
    w.key("rawJson");
    w.value(update.raw_json);
    w.end_object();
    return w.take();
}

Result<std::optional<Update>> check(const Settings& settings, const Target& target,
                                    const http::Client& client) {
    // Nothing found could be verified, so nothing is asked for.
    if (settings.pubkey.empty())
        return err(std::string(kNoKey));
    std::optional<std::string> kept;
    // Endpoints are tried in order, and the first one that yields a readable manifest decides the
    // result.
    for (const auto& endpoint : settings.endpoints) {
        auto request = http::Request::get(fill_endpoint(endpoint, target))
                           .header("Accept", "application/json")
                           .header("User-Agent", user_agent(target))
                           .https_only();
        auto answer = client.fetch(request, http::ReadBody::if_success);
        // A transport failure is remembered and the next endpoint tried. A later failure replaces
        // it, so the last one is reported.
        if (!answer) {
            kept = answer.error();
            continue;
        }
        // 204 means "no update" and ends the search at once, without trying further endpoints.
        if (answer->status == 204)
            return std::optional<Update>();
        // A non-success status moves on without recording anything. If only such answers come
        // back, the result is the generic kNoValidRelease message.
        if (!answer->success())
            continue;
        auto update = read_manifest(answer->text(), target);
        // A manifest that cannot be read is remembered as an error, and the next endpoint is still
        // tried.
        if (!update) {
            kept = update.error();
            continue;
        }
        return update;
    }
    return err(kept ? *kept : std::string(kNoValidRelease));
}

std::string event_json(const DownloadEvent& event) {
    json::Writer w;
    w.begin_object();
    w.key("event");
    // Only Started and Progress carry a "data" object; for example, Progress gives
    // {"event":"Progress","data":{"chunkLength":4096}}. Finished has only the event name.
    switch (event.kind) {
        case DownloadEvent::Kind::started:
            w.string("Started");
            w.key("data");
            w.begin_object();
            w.key("contentLength");
            if (event.content_length)
                w.number(*event.content_length);
            else
                w.null();
            w.end_object();
            break;
        case DownloadEvent::Kind::progress:
            w.string("Progress");
            w.key("data");
            w.begin_object();
            w.key("chunkLength");
            w.number(event.chunk_length);
            w.end_object();
            break;
        case DownloadEvent::Kind::finished:
            w.string("Finished");
            break;
    }
    w.end_object();
    return w.take();
}

// The error_code overload keeps remove_all from throwing inside the destructor.
Package::~Package() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

Result<std::unique_ptr<Package>> download(const Update& update, std::string_view pubkey,
                                          const http::Client& client,
                                          const std::function<void(const DownloadEvent&)>& on_event,
                                          const std::filesystem::path& temp_root,
                                          std::string_view bundle_type) {
    // Both texts are read before any byte is fetched: without them nothing could be verified.
    if (pubkey.empty())
        return err(std::string(kNoKey));
    auto key_text = crypto::base64_decode(pubkey);
    if (!key_text)
        return err("The configured update signing key is not base64.");
    auto key = minisign::read_public_key(*key_text);
    if (!key)
        return err("The configured update signing key cannot be read: " + key.error());
    auto signature_text = crypto::base64_decode(update.signature);
    if (!signature_text)
        return err("The update's signature is not base64.");
    auto signature = minisign::read_signature(*signature_text);
    if (!signature)
        return err("The update's signature cannot be read: " + signature.error());

    // The verified package is handed to the installer by its path.
    auto root = private_temp_root(temp_root);
    if (!root)
        return root.take_error();
    // mkdtemp replaces the XXXXXX in place and creates the folder with owner-only access, so
    // pattern then holds the real path.
    std::string pattern = (*root / "pvl-update-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return err("Cannot create a folder for the update: " + text::os_error(errno));
    std::filesystem::path folder(pattern);
    // Our own name, whatever the URL ends in: apt-get takes a local file only by its suffix.
    std::string name = "update";
    // This gives "update.deb", "update.rpm" or "update.AppImage"; any other bundle type leaves the
    // bare name "update".
    if (bundle_type == "deb" || bundle_type == "rpm")
        name += "." + std::string(bundle_type);
    else if (bundle_type == "appimage")
        name += ".AppImage";
    // The Package exists before the file is opened, so every early return after this point removes
    // the folder through its destructor.
    auto package = std::make_unique<Package>(folder, folder / name);
    // O_EXCL fails rather than reuse an existing file, and 0600 keeps the download readable only
    // by this user.
    int fd = ::open(package->file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return err("Cannot create the update file: " + text::os_error(errno));

    minisign::Verifier verifier(*key, *signature);
    int status = 0;
    std::optional<std::string> write_error;
    auto outcome = client.send(
        http::Request::get(update.url).header("Accept", "application/octet-stream").https_only(),
        [&](const http::ResponseHead& head) {
            status = head.status;
            // Returning false on a non-success head stops the transfer; the status is kept for the
            // error below.
            if (!head.success())
                return false;
            on_event(
                {.kind = DownloadEvent::Kind::started, .content_length = head.content_length()});
            return true;
        },
        [&](std::string_view chunk) {
            // Short writes are completed and EINTR retried. A zero-byte write counts as a failure,
            // and returning false aborts the transfer.
            for (std::size_t done = 0; done < chunk.size();) {
                ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    write_error = text::os_error(errno);
                    return false;
                }
                done += static_cast<std::size_t>(n);
            }
            // Only bytes already written to disk are fed to the verifier, so the file and the
            // checked bytes match.
            verifier.update(chunk);
            on_event({.kind = DownloadEvent::Kind::progress, .chunk_length = chunk.size()});
            return true;
        });
    // The descriptor is closed before any result is inspected, so no error path leaks it.
    bool closed = ::close(fd) == 0;
    if (!outcome)
        return err("The update could not be downloaded: " + outcome.error());
    // status stays 0 when no head arrived, so this also catches a transfer that never got an
    // answer.
    if (status < 200 || status > 299)
        return err("The update could not be downloaded: the server answered " +
                   http::status_text(status));
    if (write_error || !closed)
        return err("The update could not be saved: " + write_error.value_or("close failed"));
    // Finished is sent before verification, so listeners see it even when the signature then fails
    // and the folder is removed.
    on_event({.kind = DownloadEvent::Kind::finished});
    if (auto verified = verifier.finish(); !verified)
        return err("The update's signature is not valid: " + verified.error());
    return package;
}

}  // namespace pvl::update
