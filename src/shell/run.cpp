#include "shell/run.h"

#include <pthread.h>

#include <cstdio>
#include <optional>

#include "app/app_context.h"
#include "desktop/process.h"
#include "desktop/services.h"
#include "modpack/launcher_profile.h"
#include "shell/dispatch.h"
#include "support/text.h"
#include "update/service_updater.h"

namespace pvl::shell {

namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

}  // namespace

Result<void> run_on_startup_thread(std::function<void()> task) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kStartupStack);
    pthread_t thread{};
    if (rc == 0) {
        rc = pthread_create(
            &thread, &attr,
            [](void* data) -> void* {
                // Named from inside, so that the name is there before the task runs.
                if (int e = pthread_setname_np(pthread_self(), kStartupThreadName); e != 0) {
                    std::fprintf(stderr, "unable to name the start-up thread %s: %s\n",
                                 kStartupThreadName, text::os_error(e).c_str());
                }
                (*static_cast<std::function<void()>*>(data))();
                return nullptr;
            },
            &task);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return err(text::os_error(rc));
    pthread_join(thread, nullptr);
    return {};
}

namespace {

// Builds the description on a thread of its own so that the main thread's stack is not
// spent on it.
desktop::AppDescription describe_on_startup_thread(desktop::EmbeddedTable head) {
    std::optional<Result<desktop::AppDescription>> description;
    auto started = run_on_startup_thread(
        [&] { description.emplace(app::build_app_context(std::move(head))); });
    if (!started)
        desktop::fatal_exit("unable to create thread with 8MiB stack: " + started.error());
    if (!description || !description->ok()) {
        desktop::fatal_exit(
            "the generated application description failed during its creation: " +
            (description ? description->error() : std::string("no result")));
    }
    return std::move(*description).value();
}

}  // namespace

void run() {
    // A launcher file that a write in place of an earlier run left cut is whole again before
    // anything reads it (the page's account detection among them), unless another run holds the
    // launcher files: the window waits for nobody, and the file's next write restores first.
    if (auto restored =
            modpack::restore_launcher_files_unless_busy(modpack::launcher_files_keep_dir());
        !restored) {
        std::fprintf(stderr, "unable to put back a launcher file an earlier run left: %s\n",
                     restored.error().c_str());
    }
    desktop::ShellBuilder builder;
    builder.add_service(desktop::make_process_service())
        .add_service(update::make_updater_service())
        .add_service(desktop::make_opener_service())
        .add_service(desktop::make_shell_open_service())
        .add_service(desktop::make_store_service());
    builder.set_command_handler(&dispatch_command);
    builder.run(describe_on_startup_thread(desktop::EmbeddedTable::compiled_in()));
}

}  // namespace pvl::shell
