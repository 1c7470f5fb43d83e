// Host parsing shared by the URL parser's states; not for use outside the URL code.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"
#include "support/url.h"

namespace pvl::url::detail {

struct Host {
    HostKind kind = HostKind::none;
    std::string text;  // serialised form
};

// `opaque` for the hosts of non-special URLs, which are kept (percent-encoded) as written.
Result<Host> parse_host(std::string_view input, bool opaque);

}  // namespace pvl::url::detail
