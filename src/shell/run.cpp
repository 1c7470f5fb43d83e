#include "shell/run.h"

#include <cstdlib>

namespace pvl::shell {

void run() { std::exit(0); }

}  // namespace pvl::shell
