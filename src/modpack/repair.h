// The repair command: check, download what is missing or changed, clean up, set up the launcher
// profile, check again. A first install is the same run on an empty folder.
#pragma once

#include <cstdio>
#include <string>

#include "desktop/app_handle.h"
#include "modpack/check.h"
#include "modpack/manifest.h"
#include "support/http.h"
#include "support/result.h"

namespace pvl::modpack {

// After the manifest is loaded: every step in order with its progress events; the first failure
// is the answer and nothing done before it is undone. The install folder is locked for the whole
// run; a run that has to wait for it says so first with a "waiting" event. The clean-up's report
// line goes to `notices`.
Result<ModpackCheckResult> repair_quenrik_install(desktop::AppHandle& app,
                                                  const QuenrikManifest& manifest,
                                                  std::FILE* notices = stderr);

// The same on a client of the caller's, whose connections it uses for all its requests.
Result<ModpackCheckResult> repair_quenrik_install(desktop::AppHandle& app,
                                                  const QuenrikManifest& manifest,
                                                  const http::Client& client,
                                                  std::FILE* notices = stderr);

// The command `repair_quenrik_install`: loads the manifest afresh, then as above.
Result<ModpackCheckResult> repair_quenrik_install(desktop::AppHandle& app);

// The command's answer as the dispatcher hands it to the page: compact JSON.
Result<std::string> repair_quenrik_install_answer(desktop::AppHandle& app);

}  // namespace pvl::modpack
