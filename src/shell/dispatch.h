// The one entry through which the page reaches the back end's own commands.
#pragma once

#include "desktop/app_handle.h"
#include "desktop/bridge.h"

namespace pvl::shell {

// Takes a call whose name is one of the program's commands and answers it exactly once (at once
// for the synchronous commands, from a worker task for the others); returns false, without
// answering, for any other name.
bool dispatch_command(desktop::Invoke& call, desktop::AppHandle& app);

}  // namespace pvl::shell
