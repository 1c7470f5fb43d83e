#include "modpack/progress.h"

namespace pvl::modpack {

void emit_quenrik_progress(desktop::AppHandle& app, std::string_view phase,
                           std::string_view message, std::optional<std::string_view> current_file,
                           std::uint64_t current_index, std::uint64_t total_files,
                           std::uint64_t downloaded_bytes, std::uint64_t total_bytes) noexcept {
    try {
        QuenrikRepairProgress payload{
            std::string(phase),
            std::string(message),
            current_file ? std::optional<std::string>(std::string(*current_file)) : std::nullopt,
            current_index,
            total_files,
            downloaded_bytes,
            total_bytes};
        app.emit(kQuenrikProgressEvent, json::write_compact(payload));
    } catch (...) {
        // Progress is a side channel: the command goes on as if it had been delivered.
    }
}

}  // namespace pvl::modpack
