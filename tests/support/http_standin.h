// Starts the local stand-in services (tools/standin/standin.py) for a test and talks to its
// control endpoint over a plain socket, so that neither the client under test nor the proxy
// variables a test sets can get in the way. Needs pvl_json.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/json.h"

// The process environment, handed to posix_spawnp so the child starts with the variables as they
// are at that moment.
extern char** environ;

namespace pvl::testing {

// Runs one standin.py child process for the object's lifetime. The child's stdin and stdout are
// pipes; its first stdout line is a JSON object with ports, the CA file and host names, and
// control calls go to its HTTP port. Copying is deleted because the object owns the process and
// both pipe ends.
class Standin {
  public:
    // Starts the stand-in and waits for its start-up line; throws when it does not come up.
    explicit Standin(std::vector<std::string> extra_args = {}) {
        // posix_spawnp looks python3 up on PATH, and the script gets the fixtures folder;
        // extra_args are appended after the fixed arguments.
        std::vector<std::string> args = {"python3", PVL_SOURCE_DIR "/tools/standin/standin.py",
                                         "--exit-on-stdin-eof", "--fixtures", PVL_FIXTURES_DIR};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int in[2], out[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions give the child
        // its own ends as descriptors 0 and 1, which dup2 leaves open across exec.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("stand-in: pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends at once, so reading stdout sees end of file when the
        // child exits and the child sees end of input when stdin_ is closed.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("stand-in: cannot start python3");
        }
        // Waits up to 30 seconds for the first line; a timeout or an early exit throws from
        // read_line.
        auto info = json::parse(read_line(std::chrono::seconds(30)));
        if (!info || !info->is_object())
            throw std::runtime_error("stand-in: bad start-up line");
        info_ = std::move(info).value();
        auto port = [&](std::string_view key) {
            const json::Value* v = info_.find(key);
            // A port that is missing, not an unsigned number, or zero comes out as 0, which the
            // check below rejects.
            return v && v->get_u64() ? static_cast<int>(*v->get_u64()) : 0;
        };
        auto text = [](const json::Value* v) {
            return v && v->is_string() ? v->as_string() : std::string();
        };
        http_ = port("http");
        https_ = port("https");
        proxy_ = port("proxy");
        ca_ = text(info_.find("ca"));
        // hosts is optional: without it the four host names stay empty and no error is raised.
        if (const json::Value* hosts = info_.find("hosts")) {
            web_host_ = text(hosts->find("web"));
            api_host_ = text(hosts->find("api"));
            release_host_ = text(hosts->find("release"));
            fabric_host_ = text(hosts->find("fabric"));
        }
        if (http_ <= 0 || https_ <= 0 || proxy_ <= 0 || ca_.empty()) {
            throw std::runtime_error("stand-in: unexpected start-up line");
        }
    }

    ~Standin() { stop(); }
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    // Closing its standard input ends the stand-in; a signal makes sure.
    void stop() {
        if (stdin_ >= 0)
            close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100; ++i) {
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
            }
        }
        if (stdout_ >= 0)
            close(stdout_);
        stdout_ = -1;
    }

    int http_port() const { return http_; }
    int https_port() const { return https_; }
    int proxy_port() const { return proxy_; }
    const std::string& ca_file() const { return ca_; }
    const std::string& web_host() const { return web_host_; }
    const std::string& api_host() const { return api_host_; }
    const std::string& release_host() const { return release_host_; }
    const std::string& fabric_host() const { return fabric_host_; }
    // The whole start-up line: ports, "ca", "cert_dir", "hosts", "feeds", "pid".
    const json::Value& info() const { return info_; }

    std::string http_url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(http_) + std::string(path);
    }
    std::string https_url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(https_) + std::string(path);
    }
    std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy_); }

    // POST /__control with one JSON object or an array of them, e.g.
    // {"route":"manifest","status":404} or {"route":"echo","stall_before_head":3}.
    void control(std::string_view json_text) {
        expect_ok(request("POST", "/__control", json_text));
    }
    // Clears every fault and the request log.
    void reset() { expect_ok(request("POST", "/__reset", "")); }
    // The requests seen so far, oldest first: objects with "listener" ("http", "https" or
    // "proxy"), "host", "method", "target", "headers" (name/value pairs) and "body"; a request the
    // proxy refused is {"listener": "proxy", "refused": "host:port"}.
    json::Value log() {
        auto v = json::parse(body_of(request("GET", "/__log", "")));
        if (!v)
            throw std::runtime_error("stand-in log: " + v.error());
        return std::move(v).value();
    }

  private:
    // Reads stdout until a newline arrives or the limit passes, and returns the text before the
    // first newline; anything read after it is dropped. A poll timeout just loops back to the
    // deadline check, and a read of 0 or an error means the child is gone.
    std::string read_line(std::chrono::milliseconds limit) {
        std::string line;
        auto until = std::chrono::steady_clock::now() + limit;
        while (line.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw std::runtime_error("stand-in: no start-up line in time");
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(stdout_, buf, sizeof buf);
            if (n <= 0)
                throw std::runtime_error("stand-in: exited before it listened");
            line.append(buf, static_cast<std::size_t>(n));
        }
        return line.substr(0, line.find('\n'));
    }

    // Sends one HTTP/1.1 request on a fresh loopback connection to the HTTP port, apart from any
    // client or proxy settings. Connection: close lets the whole answer, including the status line
    // and headers, be read until the server closes. A failed write stops sending, but the answer
    // is still read.
    std::string request(std::string_view method, std::string_view path, std::string_view body) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error("stand-in control: socket failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(http_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            throw std::runtime_error("stand-in control: connect failed");
        }
        std::string msg = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
        for (std::size_t sent = 0; sent < msg.size();) {
            ssize_t n = write(fd, msg.data() + sent, msg.size() - sent);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        std::string answer;
        char buf[8192];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            answer.append(buf, static_cast<std::size_t>(n));
        }
        close(fd);
        return answer;
    }

    // Returns the part after the first blank line, or an empty string when the headers never end.
    static std::string body_of(const std::string& answer) {
        auto pos = answer.find("\r\n\r\n");
        return pos == std::string::npos ? std::string() : answer.substr(pos + 4);
    }

    // Only a status line starting with HTTP/1.1 200 passes; anything else, including an empty
    // answer, throws with the raw answer.
    static void expect_ok(const std::string& answer) {
        if (answer.rfind("HTTP/1.1 200", 0) != 0) {
            throw std::runtime_error("stand-in control refused: " + answer);
        }
    }

    // -1 marks no child and a closed descriptor; stop() relies on this.
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    json::Value info_;
    std::string ca_, web_host_, api_host_, release_host_, fabric_host_;
    int http_ = 0, https_ = 0, proxy_ = 0;
};

// Sets and clears environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    // Restores in reverse order so the oldest saved value wins. For an unset A, set("A","1") and
    // then set("A","2") save unset and then "1"; undoing "1" first and unset last leaves A unset.
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }

    void set(const std::string& name, const std::string& value) {
        save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        unsetenv(name.c_str());
    }
    // The proxy and certificate variables that libcurl or OpenSSL would pick up.
    void clear_network() {
        for (const char* n :
             {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
              "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) {
            unset(n);
        }
    }

  private:
    // Records the value before every change, even for a name already saved, so the reverse restore
    // undoes each step.
    void save(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace pvl::testing
