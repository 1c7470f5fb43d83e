/*
 * Opens a URL with xdg-open, waiting for it to exit.
 */
#include "desktop/url_opener.h"

#include "desktop/process.h"

namespace pvl::desktop {

Result<void> open_with_default_handler(const std::string& url) {
    return run_and_wait({"xdg-open", url});
}

}  // namespace pvl::desktop
