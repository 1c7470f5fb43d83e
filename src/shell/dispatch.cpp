/*
 * Routes a page call by name through a fixed command table. Each row either runs on the calling
 * thread or is handed to the shared worker pool. In both cases run parses the arguments, calls the
 * body, and turns its result or any exception into one resolve or reject on the call's responder.
 * A name that is not in the table is left unanswered and reported with false, so that the caller
 * can pass it on.
 */
#include "shell/dispatch.h"

#include <exception>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "account/commands.h"
#include "modpack/check.h"
#include "modpack/launcher_dir.h"
#include "modpack/open_launcher.h"
#include "modpack/repair.h"
#include "shell/args.h"
#include "shell/commands.h"
#include "support/json.h"
#include "support/worker_pool.h"

namespace pvl::shell {

namespace {

using Body = std::function<Result<std::string>(Args&, desktop::AppHandle&)>;

// One table row: the name matched against the call's name, whether the body runs on a worker, and
// the body that returns the JSON answer text or an error.
struct Command {
    std::string_view name;
    bool asynchronous;
    Body body;
};

// Takes the required "path" argument, hashes the file and answers {"path":…,"sha256":…}. A missing
// argument or a hashing failure becomes the command's error.
Result<std::string> run_hash_file(Args& args, desktop::AppHandle&) {
    auto path = args.take<std::string>("path");
    if (!path)
        return path.take_error();
    auto hashed = hash_file(*path);
    if (!hashed)
        return hashed.take_error();
    json::Writer w;
    w.begin_object();
    w.key("path");
    w.string(hashed->path);
    w.key("sha256");
    w.string(hashed->sha256);
    w.end_object();
    return w.take();
}

// Answers the placeholder text as a bare JSON string, not an object.
Result<std::string> run_launch_placeholder(Args& args, desktop::AppHandle&) {
    auto game_id = args.take<std::string>("gameId");
    if (!game_id)
        return game_id.take_error();
    json::Writer w;
    w.string(launch_placeholder(*game_id));
    return w.take();
}

// Searched front to back by name, so with a duplicate name only the first row would ever run. The
// array has static storage, so the reference to its row that a worker task holds stays valid.
const Command kCommands[] = {
    {"hash_file", false, run_hash_file},
    {"launch_placeholder", false, run_launch_placeholder},
    {"oauth_login", true, account::run_oauth_login},
    {"fetch_text", true, account::run_fetch_text},
    {"api_request_json", true, account::run_api_request_json},
    {"check_quenrik_install", true,
     [](Args&, desktop::AppHandle& app) { return modpack::check_quenrik_install_answer(app); }},
    {"repair_quenrik_install", true,
     [](Args&, desktop::AppHandle& app) { return modpack::repair_quenrik_install_answer(app); }},
    {"open_minecraft_launcher", true,
     [](Args&, desktop::AppHandle& app) { return modpack::open_minecraft_launcher_answer(app); }},
    {"detect_local_minecraft_profile", false,
     [](Args&, desktop::AppHandle&) { return modpack::detect_local_minecraft_profile_answer(); }},
};

void run(const Command& command, const std::string& args_json, desktop::AppHandle& app,
         const desktop::Responder& responder) {
    // Starts as an error so that the variable has a value; each path below, the body or any of the
    // three handlers, overwrites it before it is read.
    Result<std::string> answer = err("");
    // Errors are values here; an exception can still come from the platform (memory, most
    // likely), and it must end the command, not the program.
    try {
        // The argument object is built inside the try, so anything its construction throws also
        // ends as the command's error.
        Args args(command.name, args_json);
        answer = command.body(args, app);
    } catch (const std::bad_alloc&) {
        answer = err("Command " + std::string(command.name) + " ran out of memory.");
    } catch (const std::exception& e) {
        answer = err("Command " + std::string(command.name) + " failed: " + e.what());
    } catch (...) {
        answer = err("Command " + std::string(command.name) + " failed.");
    }
    if (answer) {
        responder.resolve(std::move(answer.value()));
    } else {
        responder.reject(answer.error());
    }
}

}  // namespace

bool dispatch_command(desktop::Invoke& call, desktop::AppHandle& app) {
    for (const Command& command : kCommands) {
        if (command.name != call.name)
            continue;
        if (!command.asynchronous) {
            run(command, call.args_json, app, call.responder);
        } else {
            // Nothing waits for the task or cancels it; it answers when it ends.
            support::WorkerPool::shared().submit(
                [&command, args = std::move(call.args_json), &app, responder = call.responder] {
                    run(command, args, app, responder);
                });
        }
        return true;
    }
    return false;
}

}  // namespace pvl::shell
