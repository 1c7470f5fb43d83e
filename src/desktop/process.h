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

// The file the program runs from, as a path: the AppImage file when running from one, the
// executable otherwise. Taken at start-up, because a package update may later rename a new file
// over the running one (the executable's link then names the deleted old file); the path then
// names the new program.
std::string own_program_file();

// Starts `program` with the same arguments as this process. Does not wait for it; fails when
// nothing could be started.
Result<void> start_again(const std::string& program);

// Runs `argv` (looked up on PATH) and waits for it to exit; fails unless it exits with 0.
Result<void> run_and_wait(const std::vector<std::string>& argv);

}  // namespace pvl::desktop
