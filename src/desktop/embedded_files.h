// The page's files as compiled into the executable: brotli streams keyed by path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pvl::desktop {

struct EmbeddedFile {
    std::string_view key;  // "/index.html", "/assets/index-XXXX.js", ...
    const unsigned char* data;
    std::size_t size;
};

// Generated at build time, sorted by key in byte order.
std::span<const EmbeddedFile> embedded_files();
// Content-security hash sources of the build ('sha256-...'), applied to every HTML page.
std::span<const std::string_view> embedded_global_script_hashes();

// The table as the shell uses it; lookups decompress on every call, nothing is cached.
class EmbeddedTable {
  public:
    explicit EmbeddedTable(std::span<const EmbeddedFile> files,
                           std::vector<std::string> global_script_hashes = {});

    bool contains(std::string_view key) const;
    // The decompressed bytes, or nothing when the key is not in the table (or the stored
    // stream is damaged, which a build cannot produce).
    std::optional<std::string> get(std::string_view key) const;
    // Global hashes, then the page's own ones (there are none).
    std::vector<std::string> hashes_for(std::string_view key) const;
    std::span<const EmbeddedFile> files() const { return files_; }

    // The table of this build.
    static EmbeddedTable compiled_in();

  private:
    const EmbeddedFile* find(std::string_view key) const;

    std::span<const EmbeddedFile> files_;
    std::vector<std::string> global_script_hashes_;
};

}  // namespace pvl::desktop
