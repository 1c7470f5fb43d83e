// Starting the program again and running helper programs.
#pragma once

#include <string>
#include <vector>

#include "support/result.h"

namespace pvl::desktop {

// Writes `message` as one line on standard error and ends the process with status 101.
[[noreturn]] void fatal_exit(const std::string& message);

// The program's own command-line arguments, without its path.
std::vector<std::string> own_arguments();

// Starts the program again with the same arguments: the AppImage file when running from one,
// the own executable otherwise. Does not wait for it.
Result<void> start_again();

// Runs `argv` (looked up on PATH) and waits for it to exit; fails unless it exits with 0.
Result<void> run_and_wait(const std::vector<std::string>& argv);

}  // namespace pvl::desktop
