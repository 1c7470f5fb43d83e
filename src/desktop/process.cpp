/*
 * Starts child processes with posix_spawn and can start the running program again. Variables added
 * through set_for_own_processes are recorded in a process-wide list. When given_environment builds
 * each child's environment from environ, it filters those names out, so helpers and restarts see
 * the environment as it was given. start_again reads the current arguments from /proc/self/cmdline
 * and spawns the given file without waiting for it. run_and_wait searches PATH, blocks until the
 * child ends and turns its exit into a Result.
 */
#include "desktop/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "support/text.h"

extern char** environ;

namespace pvl::desktop {

namespace {

// What set_for_own_processes added. Written only before other threads start.
std::vector<std::string>& own_variables() {
    static std::vector<std::string> names;
    return names;
}

// This process's environment without what it added for itself: what it was given, and what
// GTK has taken out since (a start-up notification's id is the launcher's own).
std::vector<char*> given_environment() {
    std::vector<char*> env;
    // environ may be null for an empty environment, hence the check before walking it.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // An entry without '=' makes find return npos, so substr takes the whole entry as its
        // name.
        std::string_view name = entry.substr(0, entry.find('='));
        bool own = false;
        for (const auto& n : own_variables())
            own = own || name == n;
        if (!own)
            env.push_back(*e);
    }
    // posix_spawn needs a null-terminated array; the pointers borrow environ's strings, so this
    // vector is only usable until the environment changes.
    env.push_back(nullptr);
    return env;
}

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& argv,
                    bool search_path) {
    std::vector<char*> args;
    // The posix_spawn signature takes non-const pointers; argv outlives the spawn call, so the
    // pointers stay valid for it.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env = given_environment();
    pid_t pid = 0;
    int rc = search_path
                 ? posix_spawnp(&pid, program.c_str(), nullptr, nullptr, args.data(), env.data())
                 : posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), env.data());
    if (rc != 0)
        return err("failed to start " + program + ": " + text::os_error(rc));
    return pid;
}

}  // namespace

void fatal_exit(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit skips atexit handlers and static destructors, which is why both streams are flushed by
    // hand first.
    std::_Exit(101);
}

void set_for_own_processes(const char* name, const char* value) {
    // A variable already set, even to an empty string, is left alone and not recorded, so children
    // still inherit it.
    if (std::getenv(name))
        return;
    setenv(name, value, 0);
    own_variables().emplace_back(name);
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        // /proc/self/cmdline separates arguments with NUL bytes; a last argument without a
        // trailing NUL still counts.
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    // The first entry is the program's path; start_again puts the program file in its place.
    if (!args.empty())
        args.erase(args.begin());
    return args;
}

std::string own_program_file() {
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage)
        return appimage;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // A failed read gives an empty path, which start_again later rejects.
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<std::size_t>(n));
    // Replaced before we got here: the path is where the new file is.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted))
        path.erase(path.size() - kDeleted.size());
    return path;
}

Result<void> start_again(const std::string& program) {
    if (program.empty())
        return err("the program's own file could not be found at start-up");
    std::vector<std::string> argv{program};
    for (auto& a : own_arguments())
        argv.push_back(std::move(a));
    auto pid = spawn(program, argv, false);
    if (!pid)
        return pid.take_error();
    return {};
}

Result<void> run_and_wait(const std::vector<std::string>& argv) {
    if (argv.empty())
        return err("no program given");
    auto pid = spawn(argv[0], argv, true);
    if (!pid)
        return pid.take_error();
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other failure is reported without the
    // child's status.
    while (waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR)
            return err(argv[0] + " could not be awaited: " + text::os_error(errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (WIFEXITED(status)) {
        return err(argv[0] + " exited with status " + std::to_string(WEXITSTATUS(status)));
    }
    return err(argv[0] + " was ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace pvl::desktop
