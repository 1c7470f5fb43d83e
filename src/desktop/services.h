// Built-in services of the shell that start-up registers: process control, URL opener, shell
// open, key-value store (the self-updater is its own module, src/update/). The shell's own core
// services are in core_services.h.
#pragma once

#include <memory>

#include "desktop/shell.h"

namespace pvl::desktop {

std::unique_ptr<Service> make_process_service();
// open_url within the opener's scope of the access rules, reveal_item_in_dir, and the page
// script for Ctrl-, Shift- and new-window clicks on outside links.
std::unique_ptr<Service> make_opener_service();
// open, and the page script for outside links with the target "_blank".
std::unique_ptr<Service> make_shell_open_service();
// Key-value stores under the application's data folder, written only on save.
std::unique_ptr<Service> make_store_service();

}  // namespace pvl::desktop
