#include "update/updater_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>
#include <cerrno>

#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/text.h"

extern char** environ;

namespace pvl::update {

namespace {

struct Ran {
    bool started = false;  // false: the program was not found or could not start
    int status = -1;       // the exit status; -1 when ended by a signal
    std::string out;       // standard output, when asked for
};

// Runs argv[0] from PATH with `input` on its standard input (nothing: the program's own) and,
// when asked, collects its standard output. Secrets travel only through `input`.
Ran run(const std::vector<std::string>& argv, const std::optional<std::string>& input,
        bool capture) {
    Ran ran;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((input && pipe2(in, O_CLOEXEC) != 0) || (capture && pipe2(out, O_CLOEXEC) != 0)) {
        for (int fd : {in[0], in[1]}) {
            if (fd >= 0)
                close(fd);
        }
        return ran;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (capture)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {in[0], out[1]}) {
        if (fd >= 0)
            close(fd);
    }
    if (rc == 0 && input) {
        // A program that exits without reading must not end this process with SIGPIPE: the
        // signal is held back on this thread and dropped.
        sigset_t pipe_set, old_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
        for (std::size_t done = 0; done < input->size();) {
            ssize_t n = write(in[1], input->data() + done, input->size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        timespec none{};
        while (sigtimedwait(&pipe_set, nullptr, &none) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    }
    if (in[1] >= 0)
        close(in[1]);
    if (rc == 0 && capture) {
        char buf[4096];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            ran.out.append(buf, static_cast<std::size_t>(n));
        }
    }
    if (out[0] >= 0)
        close(out[0]);
    if (rc != 0)
        return ran;
    ran.started = true;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

bool starts_with_bytes(const std::filesystem::path& file, std::string_view magic) {
    std::ifstream in(file, std::ios::binary);
    std::string head(magic.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return in.gcount() == static_cast<std::streamsize>(magic.size()) && head == magic;
}

// An ar archive whose first member is debian-binary.
bool is_deb(const std::filesystem::path& file) {
    return starts_with_bytes(file, "!<arch>\ndebian-binary");
}

bool is_rpm(const std::filesystem::path& file) {
    return starts_with_bytes(file, "\xED\xAB\xEE\xDB");
}

// The password from zenity, else kdialog; nothing when neither is there or the user cancels.
std::optional<std::string> ask_password() {
    constexpr const char* kTitle = "Authentication Required";
    constexpr const char* kText = "Enter your password to install the update:";
    Ran asked = run({"zenity", "--entry", "--hide-text", "--title", kTitle, "--text", kText},
                    std::nullopt, true);
    if (!asked.started)
        asked = run({"kdialog", "--title", kTitle, "--password", kText}, std::nullopt, true);
    if (!asked.started || asked.status != 0)
        return std::nullopt;
    std::string password = std::move(asked.out);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    return password;
}

Result<void> install_with_tool(std::vector<std::string> tool, std::string_view failed) {
    std::vector<std::string> pkexec{"pkexec"};
    pkexec.insert(pkexec.end(), tool.begin(), tool.end());
    if (Ran ran = run(pkexec, std::nullopt, false); ran.started && ran.status == 0)
        return {};
    auto password = ask_password();
    if (!password)
        return err(std::string(kAuthFailed));
    // -S reads the password from standard input; -p "" keeps sudo's prompt off the terminal.
    std::vector<std::string> sudo{"sudo", "-S", "-p", ""};
    sudo.insert(sudo.end(), tool.begin(), tool.end());
    if (Ran ran = run(sudo, *password + "\n", false); ran.started && ran.status == 0)
        return {};
    return err(std::string(failed));
}

Result<void> replace_appimage(const std::filesystem::path& package,
                              const std::filesystem::path& appimage) {
    struct stat from {
    }, to{};
    if (appimage.empty() || stat(appimage.c_str(), &to) != 0)
        return err("the running AppImage file cannot be found");
    if (stat(package.parent_path().c_str(), &from) != 0 || from.st_dev != to.st_dev)
        return err(std::string(kNotSameMount));
    if (chmod(package.c_str(), 0755) != 0 || rename(package.c_str(), appimage.c_str()) != 0)
        return err("the AppImage could not be replaced: " + text::os_error(errno));
    return {};
}

}  // namespace

Result<void> install_package(const std::filesystem::path& package, std::string_view bundle_type,
                             const std::filesystem::path& appimage) {
    if (bundle_type == "deb") {
        if (!is_deb(package))
            return err("The downloaded update is not a .deb package.");
        return install_with_tool({"dpkg", "-i", package.string()}, kDebFailed);
    }
    if (bundle_type == "rpm") {
        if (!is_rpm(package))
            return err("The downloaded update is not an .rpm package.");
        return install_with_tool({"rpm", "-U", package.string()}, kPackageFailed);
    }
    if (bundle_type == "appimage")
        return replace_appimage(package, appimage);
    return err("This copy of the launcher cannot install updates: its package kind is unknown.");
}

}  // namespace pvl::update
