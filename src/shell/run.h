#pragma once

namespace pvl::shell {

// Puts the application together and hands the main thread to the desktop shell. Does not
// return: the process ends inside with the status of the run.
[[noreturn]] void run();

}  // namespace pvl::shell
