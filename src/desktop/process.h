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

// Sets `name` to `value` for this process and the engine's processes it starts, unless the
// environment names it already; the programs this process starts (the desktop's opener, a
// restart) get the environment without it, as it was given. Before any thread but the main one
// runs: it changes the environment.
void set_for_own_processes(const char* name, const char* value);

// Starts `program` with the same arguments as this process. Does not wait for it; fails when
// nothing could be started.
Result<void> start_again(const std::string& program);

// Runs `argv` (looked up on PATH) and waits for it to exit; fails unless it exits with 0. It gets
// the environment this process was given (see set_for_own_processes).
Result<void> run_and_wait(const std::vector<std::string>& argv);

}  // namespace pvl::desktop
