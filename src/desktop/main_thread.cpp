#include "desktop/main_thread.h"

#include <glib.h>

namespace pvl::desktop {

void post_to_main(std::function<void()> fn) {
    // Idle sources of one priority run first-in, first-out.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace pvl::desktop
