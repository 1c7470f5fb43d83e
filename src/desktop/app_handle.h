// What a command may ask of the running shell: emit events to the pages and find the
// per-user data folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace pvl::desktop {

class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Delivers `payload_json` under `event` to every listening page, in emission order, from any
    // thread; fire and forget.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // XDG_DATA_HOME (else HOME/.local/share) joined with the application identifier, or the
    // reason there is none.
    virtual Result<std::filesystem::path> app_data_dir() const = 0;
};

}  // namespace pvl::desktop
