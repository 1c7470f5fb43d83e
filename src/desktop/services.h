// The built-in services of the shell, registered by start-up in this order: process control,
// self-update, URL opener, shell open, key-value store.
#pragma once

#include <memory>

#include "desktop/shell.h"

namespace pvl::desktop {

std::unique_ptr<Service> make_process_service();
std::unique_ptr<Service> make_updater_service();
std::unique_ptr<Service> make_opener_service();
std::unique_ptr<Service> make_shell_open_service();
std::unique_ptr<Service> make_store_service();

}  // namespace pvl::desktop
