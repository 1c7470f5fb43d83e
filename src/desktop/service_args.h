// Reading a built-in operation's arguments and writing its answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/json_args.h"
#include "support/json_reader.h"
#include "support/result.h"

namespace pvl::desktop {

using ServiceArgs = json::Arguments;

// The JSON text of one string.
inline std::string json_string(std::string_view s) {
    json::Writer w;
    w.string(s);
    return w.take();
}

// The answer of an operation this desktop cannot carry out.
inline std::string unavailable_text(std::string_view service, std::string_view operation) {
    return "The operation plugin:" + std::string(service) + "|" + std::string(operation) +
           " is not available on this desktop.";
}

}  // namespace pvl::desktop
