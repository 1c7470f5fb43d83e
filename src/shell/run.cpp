#include "shell/run.h"

#include <pthread.h>

#include <optional>

#include "app/app_context.h"
#include "desktop/process.h"
#include "desktop/services.h"
#include "shell/dispatch.h"
#include "support/text.h"
#include "update/service_updater.h"

namespace pvl::shell {

namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

struct StartupJob {
    desktop::EmbeddedTable head;
    std::optional<Result<desktop::AppDescription>> description;
};

// Builds the description on a thread of its own so that the main thread's stack is not
// spent on it.
desktop::AppDescription describe_on_startup_thread(desktop::EmbeddedTable head) {
    StartupJob job{std::move(head), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kStartupStack);
    pthread_t thread{};
    if (rc == 0) {
        rc = pthread_create(
            &thread, &attr,
            [](void* data) -> void* {
                auto* job = static_cast<StartupJob*>(data);
                job->description.emplace(app::build_app_context(std::move(job->head)));
                return nullptr;
            },
            &job);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        desktop::fatal_exit("unable to create thread with 8MiB stack: " + text::os_error(rc));
    }
    pthread_setname_np(thread, "build_app_context");
    pthread_join(thread, nullptr);
    if (!job.description || !job.description->ok()) {
        desktop::fatal_exit(
            "the generated application description failed during its creation: " +
            (job.description ? job.description->error() : std::string("no result")));
    }
    return std::move(*job.description).value();
}

}  // namespace

void run() {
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
