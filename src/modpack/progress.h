// The back end's one event: how far a check or repair of the pack has come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app_handle.h"
#include "support/json_reader.h"

namespace pvl::modpack {

inline constexpr char kQuenrikProgressEvent[] = "quenrik-repair-progress";

// Written with the members in this order, every one always present.
struct QuenrikRepairProgress {
    std::string phase;  // "waiting", "checking", "installing", "setup", "verifying", "ready", ...
    std::string message;
    std::optional<std::string> current_file;  // the manifest path as written, or null
    std::uint64_t current_index = 0;
    std::uint64_t total_files = 0;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
};

inline json::RecordSchema<QuenrikRepairProgress> json_record(json::Tag<QuenrikRepairProgress>) {
    using P = QuenrikRepairProgress;
    return json::record<P>(
        "QuenrikRepairProgress", json::field("phase", &P::phase),
        json::field("message", &P::message), json::field("currentFile", &P::current_file),
        json::field("currentIndex", &P::current_index), json::field("totalFiles", &P::total_files),
        json::field("downloadedBytes", &P::downloaded_bytes),
        json::field("totalBytes", &P::total_bytes));
}

// Sends the event to every page; fire and forget: a failure to send is dropped unseen.
void emit_quenrik_progress(desktop::AppHandle& app, std::string_view phase,
                           std::string_view message, std::optional<std::string_view> current_file,
                           std::uint64_t current_index, std::uint64_t total_files,
                           std::uint64_t downloaded_bytes, std::uint64_t total_bytes) noexcept;

}  // namespace pvl::modpack
