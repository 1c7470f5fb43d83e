#pragma once

#include <functional>

#include "support/result.h"

namespace pvl::shell {

// Puts the application together and hands the main thread to the desktop shell. Does not
// return: the process ends inside with the status of the run.
[[noreturn]] void run();

// The start-up thread's name, after its task; Linux takes at most 15 characters.
inline constexpr char kStartupThreadName[] = "build_app_ctx";
static_assert(sizeof(kStartupThreadName) - 1 <= 15);

// Runs `task` on the start-up thread (8 MiB of stack, named kStartupThreadName) and waits for
// it to end; fails with the system's error when the thread cannot be created.
Result<void> run_on_startup_thread(std::function<void()> task);

}  // namespace pvl::shell
