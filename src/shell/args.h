// Taking a command's arguments from the call's argument object.
#pragma once

#include "support/json_args.h"

namespace pvl::shell {

using Args = json::Arguments;

}  // namespace pvl::shell
