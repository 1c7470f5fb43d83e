// The account commands as the dispatcher runs them: arguments taken from the call, the answer
// written as JSON text.
#pragma once

#include <string>

#include "desktop/app_handle.h"
#include "shell/args.h"
#include "support/result.h"

namespace pvl::account {

Result<std::string> run_oauth_login(shell::Args& args, desktop::AppHandle& app);
Result<std::string> run_fetch_text(shell::Args& args, desktop::AppHandle& app);
Result<std::string> run_api_request_json(shell::Args& args, desktop::AppHandle& app);

}  // namespace pvl::account
