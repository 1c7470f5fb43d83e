// The one way from any thread to the main loop.
#pragma once

#include <functional>

namespace pvl::desktop {

// Runs `fn` on the main loop's thread, after every function posted before it (from any
// thread): posted work keeps its order.
void post_to_main(std::function<void()> fn);

}  // namespace pvl::desktop
