// Scratch folders and files for the repair-chain tests, the sample pack's manifest, and a private
// home for the Minecraft Launcher's folder.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "modpack/manifest.h"
#include "modpack/pack_standin.h"
#include "support/http_standin.h"

namespace pvl::modpack::testing {

namespace fs = std::filesystem;

// A fresh folder under /tmp (or the folder given), removed with everything in it afterwards.
class ScratchDir {
  public:
    explicit ScratchDir(const fs::path& parent = "/tmp") {
        std::string name = (parent / "pvl-repair-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = name;
        ::chmod(name.c_str(), 0755);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& rel) const { return path_ / rel; }

  private:
    fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file's bytes; nothing when it cannot be opened.
inline std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The player's game folder of the fixture (a world, options, a screenshot, mods), without its
// notes, as the folder `to`.
inline void copy_game_folder(const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy(fs::path(PVL_FIXTURES_DIR) / "game-folder", to, fs::copy_options::recursive);
    fs::remove(to / "SOURCES.md");
}

// Every entry below `root` as a sorted list of relative paths; folders end in "/" and symbolic
// links in " -> " and their target.
inline std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(fs::symlink_status(root)))
        return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        if (it->is_symlink())
            rel += " -> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            rel += "/";
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What a command writes on standard error, kept in a file of its own.
class Notices {
  public:
    Notices() : file_(std::tmpfile()) {}
    ~Notices() { std::fclose(file_); }
    Notices(const Notices&) = delete;
    Notices& operator=(const Notices&) = delete;
    std::FILE* file() { return file_; }
    std::string text() {
        std::rewind(file_);
        std::string out;
        for (int c; (c = std::fgetc(file_)) != EOF;)
            out += static_cast<char>(c);
        return out;
    }

  private:
    std::FILE* file_;
};

// A test driver of the build folder with its arguments and nothing but `env` for its
// environment, ready to start.
class DriverCommand {
  public:
    DriverCommand(const std::string& name, std::vector<std::string> args,
                  std::vector<std::string> env = {})
        : path_(PVL_BINARY_DIR "/" + name), args_(std::move(args)), env_(std::move(env)) {
        argv_.push_back(path_.data());
        for (std::string& a : args_)
            argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (std::string& e : env_)
            envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }
    DriverCommand(const DriverCommand&) = delete;
    DriverCommand& operator=(const DriverCommand&) = delete;

    const char* path() const { return path_.c_str(); }
    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

    // -1 when it cannot be started.
    pid_t spawn() const {
        pid_t pid = -1;
        if (::posix_spawn(&pid, path(), nullptr, nullptr, argv(), envp()) != 0)
            return -1;
        return pid;
    }

  private:
    std::string path_;
    std::vector<std::string> args_, env_;
    std::vector<char*> argv_, envp_;
};

// The exit status of a child, once it has ended.
inline int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// What came of a traced run (kill_at_call).
enum class Traced { killed, ended, untraceable };

// Runs a program traced and kills it as its main thread enters the `k`-th system call for which
// `counts` holds (given the call's number). `exec` runs in the child once the trace is asked for
// and must replace it with the program (execve); the child's status is stored in `status` when it
// ends by itself before that call.
inline Traced kill_at_call(const std::function<void()>& exec, const std::function<bool(long)>& counts,
                           int k, int& status) {
    constexpr int kUntraceable = 126;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(kUntraceable);
        exec();
        ::_exit(127);
    }
    status = wait_status(pid);  // stopped at its start
    if (WIFEXITED(status) && WEXITSTATUS(status) == kUntraceable)
        return Traced::untraceable;
    if (!WIFSTOPPED(status) ||
        ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        ::kill(pid, SIGKILL);
        wait_status(pid);
        ADD_FAILURE() << "cannot trace the child";
        return Traced::untraceable;
    }
    int seen = 0, pass_on = 0;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, pid, nullptr, pass_on);
        pass_on = 0;
        status = wait_status(pid);
        if (WIFEXITED(status) || WIFSIGNALED(status))
            return Traced::ended;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass_on = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
            info.op == PTRACE_SYSCALL_INFO_ENTRY && counts(static_cast<long>(info.entry.nr)) &&
            ++seen == k) {
            ::kill(pid, SIGKILL);
            while (!WIFSIGNALED(status) && !WIFEXITED(status))
                status = wait_status(pid);
            return Traced::killed;
        }
    }
}

// Whether a thread of this process sleeps where the kernel names one of `places` (its wchan).
inline bool a_thread_sleeps_in(std::initializer_list<std::string_view> places) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream in(it->path() / "wchan");
        std::string where;
        std::getline(in, where);
        if (std::find(places.begin(), places.end(), where) != places.end())
            return true;
    }
    return false;
}

// Whether a thread of this process sleeps in a pipe's open, waiting for the other end: the
// kernel's name for where it sleeps says so (the wait itself, or the open it is part of).
inline bool a_thread_waits_in_a_pipe_open() {
    return a_thread_sleeps_in({"wait_for_partner", "fifo_open"});
}

// Whether a thread of this process waits for an flock.
inline bool a_thread_waits_for_a_lock() {
    return a_thread_sleeps_in({"locks_lock_inode_wait"});
}

// Runs `f` on another thread; its answer, or nothing when it waited on the pipe at `fifo` (the
// only pipe it meets). A call that opens the pipe so that it waits for a writer is let go by
// opening the pipe once, so that a failing test ends instead of hanging. The pipe is touched only
// then: a reader that opened it without waiting would read no end of file while a writer had it
// open.
template <class F>
auto answered_without_waiting(F f, const fs::path& fifo) -> std::optional<decltype(f())> {
    auto run = std::async(std::launch::async, std::move(f));
    bool let_go = false;
    while (run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (!a_thread_waits_in_a_pipe_open())
            continue;
        // Read and write: lets go of a reader or a writer, and never waits itself.
        if (const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); fd >= 0)
            ::close(fd);
        let_go = true;
    }
    auto answer = run.get();
    if (let_go)
        return std::nullopt;
    return answer;
}

// Binds a socket at `path` (closed again: the name stays) and answers whether it could.
inline bool make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    const bool bound = text.size() < sizeof address.sun_path &&
                       (text.copy(address.sun_path, text.size()),
                        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    ::close(fd);
    return bound;
}

// Runs `body` as an unprivileged user when the tests run as root (permission bits do not stop
// root) and answers what it printed.
inline std::string without_privileges(const std::function<std::string()>& body) {
    if (::geteuid() != 0)
        return body();
    int out[2];
    if (::pipe(out) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // An exception must not leave the child to run the rest of the tests as that user.
        std::string text;
        try {
            text = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? body() : "setuid failed";
        } catch (const std::exception& e) {
            text = std::string("exception: ") + e.what();
        } catch (...) {
            text = "exception";
        }
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

// The sample pack's manifest, whose files the stand-in serves.
inline QuenrikManifest sample_manifest() {
    auto text = read_file(PVL_SOURCE_DIR "/config/quenrik-manifest.json");
    if (!text)
        throw std::runtime_error("no sample manifest");
    auto m = parse_quenrik_manifest(*text);
    if (!m)
        throw std::runtime_error(m.error());
    return std::move(m).value();
}

// The sample's entry of that path.
inline QuenrikManifestFile sample_file(const QuenrikManifest& sample, std::string_view path) {
    for (const QuenrikManifestFile& f : sample.files) {
        if (f.path == path)
            return f;
    }
    throw std::runtime_error("no sample file " + std::string(path));
}

// The sample's `count` smallest mods, in manifest order.
inline std::vector<QuenrikManifestFile> smallest_mods(const QuenrikManifest& sample,
                                                      std::size_t count) {
    std::vector<QuenrikManifestFile> mods;
    for (const QuenrikManifestFile& f : sample.files) {
        if (f.path.starts_with("mods/"))
            mods.push_back(f);
    }
    std::stable_sort(mods.begin(), mods.end(), [](const auto& a, const auto& b) {
        return a.size_bytes.value_or(0) < b.size_bytes.value_or(0);
    });
    mods.resize(count);
    std::vector<QuenrikManifestFile> in_order;
    for (const QuenrikManifestFile& f : sample.files) {
        for (const QuenrikManifestFile& m : mods) {
            if (m.path == f.path)
                in_order.push_back(f);
        }
    }
    return in_order;
}

// Requests the stand-in saw whose path begins with `prefix` (pack files by default).
inline std::size_t standin_requests(std::string_view prefix = "/launcher/quenrik/stable/files/") {
    std::size_t n = 0;
    const json::Value log = pack_standin().log();
    for (const json::Value& r : log.as_array()) {
        const json::Value* target = r.find("target");
        if (target && target->is_string() && target->as_string().starts_with(prefix))
            ++n;
    }
    return n;
}

// HOME in a scratch folder and APPDATA unset, so that the launcher folder is HOME/.minecraft
// unless a test creates HOME/Library/Application Support/minecraft; XDG_DATA_HOME unset, so that
// the program's own data folder is in HOME too.
class LauncherHome {
  public:
    LauncherHome() {
        env_.set("HOME", home_.path().string());
        env_.unset("APPDATA");
        env_.unset("XDG_DATA_HOME");
    }
    const fs::path& home() const { return home_.path(); }
    fs::path library_dir() const {
        return home_.path() / "Library" / "Application Support" / "minecraft";
    }
    fs::path dot_minecraft() const { return home_.path() / ".minecraft"; }
    pvl::testing::ScopedEnv& env() { return env_; }

  private:
    ScratchDir home_;
    pvl::testing::ScopedEnv env_;
};

inline std::string progress(const std::string& phase, const std::string& message,
                            const std::optional<std::string>& current_file, std::uint64_t index,
                            std::uint64_t files, std::uint64_t done, std::uint64_t total) {
    return R"({"phase":")" + phase + R"(","message":")" + message + R"(","currentFile":)" +
           (current_file ? "\"" + *current_file + "\"" : std::string("null")) +
           R"(,"currentIndex":)" + std::to_string(index) + R"(,"totalFiles":)" +
           std::to_string(files) + R"(,"downloadedBytes":)" + std::to_string(done) +
           R"(,"totalBytes":)" + std::to_string(total) + "}";
}

}  // namespace pvl::modpack::testing
