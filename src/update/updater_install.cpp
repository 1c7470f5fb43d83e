#include "update/updater_install.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

namespace fs = std::filesystem;

// The end of a program's standard error that is kept: enough for its last lines.
constexpr std::size_t kErrorTail = 16 * 1024;

struct Ran {
    bool started = false;  // false: the program was not found or could not start
    int status = -1;       // the exit status; -1 when ended by a signal
    std::string out;       // standard output, or its end, when asked for
    std::string err;       // the end of standard error, when asked for
};

enum class Output {
    whole,     // standard output whole and the end of standard error: a query's answer
    ends,      // the ends of both: a tool whose failure is told from what it printed
    inherited  // both go where ours go
};

// The environment the programs get: a fixed PATH, and from ours only what names the user, the
// language and the desktop session (the dialogs need it). Nothing that loads code or finds
// programs comes through.
std::vector<std::string> program_environment(const std::vector<std::string>& extra) {
    static constexpr std::string_view kKept[] = {
        "HOME",    "USER",           "LOGNAME",         "LANG",           "LANGUAGE",
        "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",     "XDG_RUNTIME_DIR",
        "DBUS_SESSION_BUS_ADDRESS"};
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (name.size() == entry.size())
            continue;
        bool kept = name.starts_with("LC_");
        for (std::string_view k : kKept)
            kept = kept || name == k;
        if (kept)
            env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

void close_all(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0)
            close(fd);
    }
}

// Reads what is there now; false at the end of the stream or on an error.
bool read_some(int fd, std::string& into, std::size_t keep) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN;
        if (n == 0)
            return false;
        into.append(buf, static_cast<std::size_t>(n));
        if (into.size() > keep)
            into.erase(0, into.size() - keep);
    }
}

// Runs the program at argv[0] (an absolute path) with `input` on its standard input and `extra`
// added to its environment, keeping of its output what `output` says. Secrets travel only
// through `input`. Reading stops when the program has ended, even if something it started still
// holds its output open.
Ran run(const std::vector<std::string>& argv, const std::string& input, Output output,
        const std::vector<std::string>& extra = {}) {
    Ran ran;
    const bool capture = output != Output::inherited;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || (capture && pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) ||
        (capture && pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0)) {
        close_all({in[0], in[1], out[0], out[1], err[0], err[1]});
        return ran;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (capture) {
        // The program's ends block as usual; only ours are non-blocking.
        fcntl(out[1], F_SETFL, 0);
        fcntl(err[1], F_SETFL, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text = program_environment(extra);
    std::vector<char*> env;
    for (auto& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close_all({in[0], out[1], err[1]});
    if (rc != 0) {
        close_all({in[1], out[0], err[0]});
        return ran;
    }
    ran.started = true;
    {
        // A program that exits without reading must not end this process with SIGPIPE: the
        // signal is held back on this thread and dropped.
        sigset_t pipe_set, old_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
        for (std::size_t done = 0; done < input.size();) {
            ssize_t n = write(in[1], input.data() + done, input.size() - done);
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
    close(in[1]);

    // Without a process descriptor (an old kernel) the output is read to its end.
    int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int outputs[2] = {out[0], err[0]};
    std::string* into[2] = {&ran.out, &ran.err};
    const std::size_t keep[2] = {output == Output::whole ? std::string::npos : kErrorTail,
                                 kErrorTail};
    for (;;) {
        pollfd fds[3];
        int n = 0, which[3];
        for (int i = 0; i < 2; ++i) {
            if (outputs[i] >= 0) {
                fds[n] = {outputs[i], POLLIN, 0};
                which[n++] = i;
            }
        }
        if (n == 0)
            break;
        if (exited >= 0) {
            fds[n] = {exited, POLLIN, 0};
            which[n++] = -1;
        }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        bool ended = false;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (which[i] < 0) {
                ended = true;
                continue;
            }
            int k = which[i];
            if (!read_some(outputs[k], *into[k], keep[k])) {
                close(outputs[k]);
                outputs[k] = -1;
            }
        }
        if (ended) {
            for (int k = 0; k < 2; ++k) {
                if (outputs[k] >= 0)
                    read_some(outputs[k], *into[k], keep[k]);
            }
            break;
        }
    }
    close_all({outputs[0], outputs[1], exited});
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// The text's lines without their trailing blanks.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::string_view rest = text; !rest.empty();) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

// The line of a tool's standard error that says why it failed: apt-get's last error ("E: ..."),
// which notices may follow; else its last line.
std::string last_error_line(std::string_view err) {
    std::string_view last, last_error;
    for (std::string_view line : lines_of(err)) {
        if (line.empty())
            continue;
        last = line;
        if (line.starts_with("E: "))
            last_error = line;
    }
    return std::string(last_error.empty() ? last : last_error);
}

std::string failure(std::string_view failed, const Ran& ran) {
    std::string line = failure_cause(ran.out, ran.err);
    if (line.empty())
        return std::string(failed);
    return std::string(failed) + ": " + line;
}

bool starts_with_bytes(const fs::path& file, std::string_view magic) {
    std::ifstream in(file, std::ios::binary);
    std::string head(magic.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return in.gcount() == static_cast<std::streamsize>(magic.size()) && head == magic;
}

// An ar archive whose first member is debian-binary.
bool is_deb(const fs::path& file) {
    return starts_with_bytes(file, "!<arch>\ndebian-binary");
}

std::vector<std::string> deb_query(const Programs& programs, const std::string& file) {
    return {programs.dpkg_deb.string(), "--showformat=${Package}\\n${Version}\\n", "--show", file};
}

bool is_rpm(const fs::path& file) {
    return starts_with_bytes(file, "\xED\xAB\xEE\xDB");
}

// The package's name and version, as its own tool reads them from the file: a query that prints
// the two on a line each.
Result<PackageIdentity> read_identity(const std::vector<std::string>& query) {
    Ran ran = run(query, "", Output::whole);
    if (!ran.started)
        return err("The downloaded update cannot be read: " + query[0] + " cannot be run.");
    std::size_t first = ran.out.find('\n');
    std::size_t second = first == std::string::npos ? first : ran.out.find('\n', first + 1);
    if (ran.status != 0 || second == std::string::npos || second + 1 != ran.out.size()) {
        std::string line = last_error_line(ran.err);
        return err("The downloaded update cannot be read as a package" +
                   (line.empty() ? std::string(".") : ": " + line));
    }
    return PackageIdentity{ran.out.substr(0, first),
                           ran.out.substr(first + 1, second - first - 1)};
}

// The password from zenity, else kdialog; nothing when neither is there or the user cancels.
std::optional<std::string> ask_password(const Programs& programs) {
    constexpr const char* kTitle = "Authentication Required";
    constexpr const char* kText = "Enter your password to install the update:";
    Ran asked = run({programs.zenity.string(), "--entry", "--hide-text", "--title", kTitle,
                     "--text", kText},
                    "", Output::whole);
    if (!asked.started)
        asked = run({programs.kdialog.string(), "--title", kTitle, "--password", kText}, "",
                    Output::whole);
    if (!asked.started || asked.status != 0)
        return std::nullopt;
    std::string password = std::move(asked.out);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    return password;
}

// pkexec's own statuses: the user dismissed its prompt (126), or no authorisation could be
// obtained (127, also when polkit is not running). Any other status is the tool's.
bool not_authorised(const Ran& pkexec) {
    return !pkexec.started || pkexec.status == 126 || pkexec.status == 127;
}

Result<void> install_with_tool(const std::vector<std::string>& tool, std::string_view failed,
                               const Programs& programs) {
    std::vector<std::string> pkexec{programs.pkexec.string()};
    pkexec.insert(pkexec.end(), tool.begin(), tool.end());
    Ran ran = run(pkexec, "", Output::ends);
    if (ran.started && ran.status == 0)
        return {};
    if (!not_authorised(ran))
        return err(failure(failed, ran));

    auto password = ask_password(programs);
    if (!password)
        return err(std::string(kAuthFailed));
    // -S reads the password from standard input, -p "" keeps sudo's prompt off the terminal and
    // -k asks for it even when sudo remembers an earlier one, so that it is read on every run
    // and never left on the tool's standard input. The password is checked first (-v) so that
    // a wrong one is told apart from a failed install.
    std::string line = *password + "\n";
    std::vector<std::string> sudo{programs.sudo.string(), "-k", "-S", "-p", ""};
    std::vector<std::string> validate = sudo;
    validate.push_back("-v");
    if (Ran valid = run(validate, line, Output::ends); !valid.started || valid.status != 0)
        return err(std::string(kAuthFailed));
    sudo.push_back("--");
    sudo.insert(sudo.end(), tool.begin(), tool.end());
    ran = run(sudo, line, Output::ends);
    if (ran.started && ran.status == 0)
        return {};
    return err(failure(failed, ran));
}

Result<void> replace_appimage(const fs::path& package, const fs::path& appimage) {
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

std::string failure_cause(std::string_view out, std::string_view err) {
    // apt-get's answer to a dependency it cannot have: its notes, then the list, then an error
    // ("E: Unable to correct problems, ...") that names nothing. Of the list, the relations that
    // must hold name the cause; recommendations it leaves out are listed too, and an entry's
    // alternatives go on under it.
    //   The following packages have unmet dependencies:
    //    play-veskor-launcher : Depends: libfoo but it is not installable
    //                           Recommends: pkexec but it is not going to be installed or
    //                                       sudo
    std::string unmet;
    bool in_list = false, kept = false;
    for (std::string_view line : lines_of(out)) {
        if (line == "The following packages have unmet dependencies:") {
            in_list = true;
            continue;
        }
        if (!in_list)
            continue;
        if (!line.starts_with(' '))
            break;
        line.remove_prefix(line.find_first_not_of(' '));
        std::string_view relation = line;
        if (std::size_t package = relation.find(" : "); package != std::string_view::npos)
            relation.remove_prefix(package + 3);
        std::size_t colon = relation.find(": ");
        std::string_view field = relation.substr(0, colon);
        if (colon != std::string_view::npos && field.find(' ') == std::string_view::npos) {
            kept = field != "Recommends" && field != "Suggests";
            if (kept)
                unmet += (unmet.empty() ? "" : "; ") + std::string(line);
        } else if (kept) {
            unmet += " " + std::string(line);
        }
    }
    return unmet.empty() ? last_error_line(err) : unmet;
}

std::optional<std::string> refuse_package(const PackageIdentity& found, const Expected& expected) {
    constexpr std::string_view kNothing = " Nothing was installed.";
    if (found.name != expected.name)
        return "The downloaded update is the package \"" + found.name + "\", not \"" +
               expected.name + "\"." + std::string(kNothing);
    auto version = semver::Version::parse(found.version);
    if (!version)
        return "The downloaded update's version \"" + found.version + "\" cannot be read." +
               std::string(kNothing);
    if (!(*version > expected.running))
        return "The downloaded update is version " + found.version +
               ", which is not newer than the running version " + expected.running.to_string() +
               "." + std::string(kNothing);
    if (!(*version == expected.offered))
        return "The downloaded update is version " + found.version +
               ", not the offered version " + expected.offered.to_string() + "." +
               std::string(kNothing);
    return std::nullopt;
}

Result<void> install_package(const fs::path& package, std::string_view bundle_type,
                             const Expected& expected, const fs::path& appimage,
                             const Programs& programs) {
    if (bundle_type == "appimage")
        return replace_appimage(package, appimage);
    std::string file = fs::absolute(package).string();
    std::vector<std::string> query, tool;
    std::string_view failed;
    if (bundle_type == "deb") {
        if (!is_deb(package))
            return err("The downloaded update is not a .deb package.");
        query = deb_query(programs, file);
        // The helper is what the package's polkit action names, so that the prompt says what it
        // is for; a copy not installed from the package has none.
        if (access(programs.install_helper.c_str(), X_OK) != 0)
            return err("This copy of the launcher cannot install updates: its install helper " +
                       programs.install_helper.string() + " is missing.");
        tool = {programs.install_helper.string(), file, expected.offered.to_string()};
        failed = kDebFailed;
    } else if (bundle_type == "rpm") {
        if (!is_rpm(package))
            return err("The downloaded update is not an .rpm package.");
        query = {programs.rpm.string(), "-qp", "--queryformat", "%{NAME}\\n%{VERSION}\\n", file};
        tool = {programs.rpm.string(), "-U", file};
        failed = kPackageFailed;
    } else {
        return err(
            "This copy of the launcher cannot install updates: its package kind is unknown.");
    }
    auto identity = read_identity(query);
    if (!identity)
        return identity.take_error();
    if (auto refused = refuse_package(*identity, expected))
        return err(std::move(*refused));
    return install_with_tool(tool, failed, programs);
}

Result<fs::path> private_temp_root(const fs::path& root) {
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    if (ec)
        return err("Cannot use the temporary folder " + root.string() + ": " + ec.message());
    for (fs::path p = real;; p = p.parent_path()) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0)
            return err("Cannot use the temporary folder " + real.string() + ": " +
                       text::os_error(errno));
        bool owned = st.st_uid == geteuid() || st.st_uid == 0;
        bool others_write =
            (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != getegid());
        if (!S_ISDIR(st.st_mode) || !owned || (others_write && !(st.st_mode & S_ISVTX)))
            return err("The temporary folder " + real.string() +
                       " is open to other users, so the update is not kept there.");
        if (p == p.parent_path())
            break;
    }
    return real;
}

namespace {

// Copies the file at `from` (not a link) to a new file `to`, readable by all so that apt-get's
// own unprivileged user can read it too.
Result<void> copy_package(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return err("The update " + from.string() + " cannot be read: " + text::os_error(errno));
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return err("The update " + from.string() + " is not a file.");
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        int e = errno;
        close(in);
        return err("The update cannot be copied: " + text::os_error(e));
    }
    std::optional<std::string> failed;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = text::os_error(errno);
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                failed = text::os_error(errno);
                break;
            }
            done += w;
        }
        if (failed)
            break;
    }
    close(in);
    if (close(out) != 0 && !failed)
        failed = text::os_error(errno);
    if (failed)
        return err("The update cannot be copied: " + *failed);
    return {};
}

// The version of our package that dpkg has installed.
Result<semver::Version> installed_version(const Programs& programs) {
    auto state = read_identity({programs.dpkg_query.string(),
                                "--showformat=${db:Status-Status}\\n${Version}\\n", "--show",
                                build::kPackageName});
    if (!state || state->name != "installed")
        return err(std::string(build::kPackageName) +
                   " is not installed, so no update of it is installed.");
    auto version = semver::Version::parse(state->version);
    if (!version)
        return err("The installed version \"" + state->version + "\" cannot be read.");
    return std::move(version).value();
}

struct RemovedFolder {
    fs::path folder;
    ~RemovedFolder() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

}  // namespace

Result<int> install_as_root(const fs::path& package, std::string_view version,
                            const fs::path& temp_root, const Programs& programs) {
    auto offered = semver::Version::parse(version);
    if (!offered)
        return err("The offered version \"" + std::string(version) + "\" cannot be read.");
    auto running = installed_version(programs);
    if (!running)
        return running.take_error();
    auto root = private_temp_root(temp_root);
    if (!root)
        return root.take_error();
    // The launcher checked its download; what is installed is this copy, which nobody but root
    // can change between its check and apt-get.
    std::string pattern = (*root / "pvl-install-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return err("Cannot create a folder for the update: " + text::os_error(errno));
    RemovedFolder folder{pattern};
    if (chmod(folder.folder.c_str(), 0755) != 0)
        return err("Cannot open the update's folder to apt-get: " + text::os_error(errno));
    fs::path copy = folder.folder / "update.deb";
    if (auto copied = copy_package(package, copy); !copied)
        return copied.take_error();
    if (!is_deb(copy))
        return err("The downloaded update is not a .deb package.");
    auto identity = read_identity(deb_query(programs, copy.string()));
    if (!identity)
        return identity.take_error();
    Expected expected{build::kPackageName, std::move(offered).value(), std::move(running).value()};
    if (auto refused = refuse_package(*identity, expected))
        return err(std::move(*refused));
    // apt-get brings the dependencies, or installs nothing when it cannot; it removes nothing
    // and, as -y alone allows, refuses a downgrade. Its maintainer scripts ask no questions.
    Ran ran = run({programs.apt_get.string(), "install", "-y", "-q", "--no-remove", "-o",
                   "DPkg::Lock::Timeout=" + std::to_string(kLockWaitSeconds), copy.string()},
                  "", Output::inherited, {"DEBIAN_FRONTEND=noninteractive"});
    if (!ran.started)
        return err(programs.apt_get.string() + " cannot be run.");
    return ran.status;
}

}  // namespace pvl::update
