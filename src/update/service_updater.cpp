// "plugin:updater": check, download, install and download_and_install, run on the worker pool.
// A check's update waits here under its rid until the page downloads it or the process ends.
#include "update/service_updater.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "desktop/service_args.h"
#include "update/updater_install.h"
#include "support/worker_pool.h"

namespace pvl::update {

namespace {

using namespace std::chrono_literals;
using desktop::Invoke;
using desktop::Responder;
using desktop::Service;
using desktop::ServiceArgs;
using desktop::ShellApi;

// Used when check gets no "timeout" argument; a given value is read as milliseconds.
constexpr auto kDefaultCheckTimeout = 30s;
// One time-out covers the whole download of a package.
constexpr auto kDownloadTimeout = 30min;
// onEvent must be this prefix followed by a non-zero decimal id; "__CHANNEL__:7" gives channel 7.
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// Messages of one page channel, numbered in order, closed by an end message. The channel belongs
// to the document of the call that handed it over: after a reload its messages reach nobody,
// not a callback of the new document that happens to have the same number.
class PageChannel {
  public:
    // Copies the webview label and the document, so messages go only to the document that made the
    // call.
    PageChannel(ShellApi& shell, const desktop::Caller& caller, std::uint64_t id)
        : shell_(shell), webview_(caller.webview_label), document_(caller.document), id_(id) {}
    // Indices rise from 0; the first send is wrapped as {"index":0,"message":...}.
    void send(const std::string& message_json) {
        shell_.call_page_callback(
            webview_, document_, id_,
            "{\"index\":" + std::to_string(next_++) + ",\"message\":" + message_json + "}");
    }
    // Repeated calls do nothing. The end message takes the next index, so after two messages it
    // carries index 2.
    void close() {
        if (closed_)
            return;
        closed_ = true;
        shell_.call_page_callback(webview_, document_, id_,
                                  "{\"index\":" + std::to_string(next_++) + ",\"end\":true}");
    }

  private:
    ShellApi& shell_;
    std::string webview_;
    std::uint64_t document_;
    std::uint64_t id_;
    std::uint64_t next_ = 0;
    bool closed_ = false;
};

// Shared by pending_ and by the tasks working on it; package is read and written under mutex_.
struct Pending {
    Update update;
    std::shared_ptr<Package> package;  // once downloaded
};

class UpdaterService final : public Service {
  public:
    explicit UpdaterService(UpdaterOptions options) : options_(std::move(options)) {}

    std::string_view name() const override { return "updater"; }

    // Settings come from the "updater" entry or "{}". Missing options are filled in: the target
    // from the running version, the installer from install_package with $APPIMAGE or "", and
    // temp_root from the system temp directory or "/tmp".
    Result<void> initialize(ShellApi& shell) override {
        shell_ = &shell;
        auto it = shell.description().service_settings.find("updater");
        auto settings = read_settings(
            it == shell.description().service_settings.end() ? "{}" : it->second);
        if (!settings)
            return settings.take_error();
        settings_ = std::move(settings).value();
        package_name_ = shell.description().package.crate_name;
        if (!options_.target)
            options_.target = Target::running(shell.description().package.version);
        if (!options_.install) {
            options_.install = [](const std::filesystem::path& package, std::string_view kind,
                                  const Expected& expected) {
                const char* appimage = std::getenv("APPIMAGE");
                return install_package(package, kind, expected, appimage ? appimage : "");
            };
        }
        if (options_.temp_root.empty()) {
            std::error_code ec;
            options_.temp_root = std::filesystem::temp_directory_path(ec);
            if (ec)
                options_.temp_root = "/tmp";
        }
        return {};
    }

    // Returns false only for an unknown operation. Every known one answers the responder, either
    // here or from a pool task.
    bool handle(std::string_view operation, Invoke& call) override {
        if (operation == "check") {
            check(call);
        } else if (operation == "download" || operation == "download_and_install") {
            download(operation, call, operation == "download_and_install");
        } else if (operation == "install") {
            install(call);
        } else {
            return false;
        }
        return true;
    }

  private:
    void check(Invoke& call) {
        ServiceArgs args("check", call.args_json);
        auto timeout = args.take<std::optional<std::uint64_t>>("timeout");
        if (!timeout) {
            call.responder.reject(timeout.error());
            return;
        }
        std::chrono::milliseconds limit = timeout->has_value()
                                              ? std::chrono::milliseconds(**timeout)
                                              : std::chrono::milliseconds(kDefaultCheckTimeout);
        support::WorkerPool::shared().submit([this, limit, responder = call.responder] {
            auto client = http::Client::create(limit);
            if (!client) {
                responder.reject(client.error());
                return;
            }
            auto update = update::check(settings_, *options_.target, *client);
            if (!update) {
                responder.reject(update.error());
                return;
            }
            // A check that finds no update resolves with JSON null and stores nothing.
            if (!update->has_value()) {
                responder.resolve("null");
                return;
            }
            std::string description;
            {
                std::lock_guard lock(mutex_);
                // Rids start at 1 and only grow, and the description is built with the rid under
                // the same lock that stores the entry.
                std::uint64_t rid = next_rid_++;
                description = describe(**update, rid);
                pending_[rid] = std::make_shared<Pending>(Pending{std::move(**update), nullptr});
            }
            // Answered outside the lock: once answered, the service may be gone (tests drop it).
            responder.resolve(std::move(description));
        });
    }

    // Reads "rid" from args. An unknown rid gives, for example, "There is no pending update 5 to
    // install."
    Result<std::shared_ptr<Pending>> find(std::string_view operation, const ServiceArgs& args) {
        auto rid = args.take<std::uint64_t>("rid");
        if (!rid)
            return rid.take_error();
        std::lock_guard lock(mutex_);
        auto it = pending_.find(*rid);
        if (it == pending_.end())
            return err("There is no pending update " + std::to_string(*rid) + " to " +
                       std::string(operation) + ".");
        return it->second;
    }

    void download(std::string_view operation, Invoke& call, bool then_install) {
        std::string op(operation);
        ServiceArgs args(op, call.args_json);
        auto channel_arg = args.take<std::string>("onEvent");
        if (!channel_arg) {
            call.responder.reject(channel_arg.error());
            return;
        }
        std::uint64_t channel_id = 0;
        std::string_view text = *channel_arg;
        // A non-numeric id makes strtoull return 0, so "__CHANNEL__:abc" is refused like
        // "__CHANNEL__:0".
        if (!text.starts_with(kChannelPrefix) ||
            !(channel_id = std::strtoull(std::string(text.substr(kChannelPrefix.size())).c_str(),
                                         nullptr, 10))) {
            call.responder.reject(args.refuse("onEvent", "expected a channel").message);
            return;
        }
        auto pending = find(op, args);
        if (!pending) {
            call.responder.reject(pending.error());
            return;
        }
        // The channel is built on the calling thread from call.caller, then shared with the task.
        support::WorkerPool::shared().submit([this, then_install,
                                              channel = std::make_shared<PageChannel>(
                                                  *shell_, call.caller, channel_id),
                                              pending = *pending, responder = call.responder] {
            auto client = http::Client::create(kDownloadTimeout);
            if (!client) {
                // The channel is closed on every path after it is created, so the page always gets
                // its end message.
                channel->close();
                responder.reject(client.error());
                return;
            }
            auto package = update::download(
                pending->update, settings_.pubkey, *client,
                [&](const DownloadEvent& e) { channel->send(event_json(e)); },
                options_.temp_root, options_.target->bundle_type);
            channel->close();
            if (!package) {
                responder.reject(package.error());
                return;
            }
            std::shared_ptr<Package> verified = std::move(package).value();
            if (!then_install) {
                {
                    std::lock_guard lock(mutex_);
                    // Stored under the lock because a later install task reads it from another
                    // thread.
                    pending->package = verified;
                }
                responder.resolve("null");
                return;
            }
            // download_and_install installs straight away without storing the package in pending.
            finish_install(pending, verified, responder);
        });
    }

    void install(Invoke& call) {
        auto pending = find("install", ServiceArgs("install", call.args_json));
        if (!pending) {
            call.responder.reject(pending.error());
            return;
        }
        support::WorkerPool::shared().submit(
            [this, pending = *pending, responder = call.responder] {
                std::shared_ptr<Package> package;
                {
                    std::lock_guard lock(mutex_);
                    package = pending->package;
                }
                // install before a finished download rejects and keeps the entry.
                if (!package) {
                    responder.reject("The update has not been downloaded yet.");
                    return;
                }
                finish_install(pending, package, responder);
            });
    }

    void finish_install(const std::shared_ptr<Pending>& pending,
                        const std::shared_ptr<Package>& package,
                        const Responder& responder) {
        // The manifest's version is not signed: the package must itself be what was offered.
        auto offered = semver::Version::parse(pending->update.version);
        if (!offered) {
            responder.reject(offered.error());
            return;
        }
        Expected expected{package_name_, std::move(offered).value(), options_.target->current};
        auto installed =
            options_.install(package->file(), options_.target->bundle_type, expected);
        if (!installed) {
            responder.reject(installed.error());
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // The entry is found by pointer, since the rid is not carried along. Once it is gone,
            // a later download or install with that rid gets the "no pending update" error.
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->second == pending) {
                    pending_.erase(it);
                    break;
                }
            }
        }
        responder.resolve("null");
    }

    UpdaterOptions options_;
    ShellApi* shell_ = nullptr;
    Settings settings_;
    std::string package_name_;
    std::mutex mutex_;
    std::uint64_t next_rid_ = 1;
    // Entries stay until an install succeeds.
    std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
};

}  // namespace

std::unique_ptr<desktop::Service> make_updater_service(UpdaterOptions options) {
    return std::make_unique<UpdaterService>(std::move(options));
}

}  // namespace pvl::update
