// Handing an address to the desktop's default handler.
#pragma once

#include <string>

#include "support/result.h"

namespace pvl::desktop {

// Runs the desktop's opener (xdg-open) for `url` and reports once that program has exited.
Result<void> open_with_default_handler(const std::string& url);

}  // namespace pvl::desktop
