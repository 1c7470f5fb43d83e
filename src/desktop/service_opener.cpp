// "plugin:opener": outside addresses and folders handed to the desktop's default handler, and
// the page script that sends Ctrl-, Shift- and new-window clicks on outside links here.
#include <filesystem>

#include "desktop/access.h"
#include "desktop/service_args.h"
#include "desktop/services.h"
#include "desktop/url_opener.h"
#include "support/worker_pool.h"

namespace pvl::desktop {

namespace {

// Runs on a window listener, so it sees a click after every listener of the page's body.
constexpr char kLinkScript[] = R"JS(
(function () {
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath();
    var link = null;
    for (var i = 0; i < path.length && !link; i++) {
      if (path[i] instanceof HTMLAnchorElement) link = path[i];
    }
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    var scheme;
    try {
      scheme = new URL(link.href).protocol;
    } catch (err) {
      return;
    }
    if (schemes.indexOf(scheme) < 0) return;
    e.preventDefault();
    try {
      var bridge = window.webkit.messageHandlers.pvl;
      Promise.resolve(bridge.postMessage(JSON.stringify(
          {cmd: 'plugin:opener|open_url', args: {url: link.href}}))).catch(function () {});
    } catch (err) {}
  });
})();
)JS";

class OpenerService final : public Service {
  public:
    std::string_view name() const override { return "opener"; }
    Result<void> initialize(ShellApi& shell) override {
        shell_ = &shell;
        return {};
    }
    std::string page_script() const override { return kLinkScript; }

    bool handle(std::string_view operation, Invoke& call) override {
        ServiceArgs args(operation, call.args_json);
        if (operation == "open_url") {
            open_url(args, call.responder);
        } else if (operation == "reveal_item_in_dir") {
            reveal(args, call.responder);
        } else {
            return false;
        }
        return true;
    }

  private:
    void open_url(const ServiceArgs& args, const Responder& responder) {
        auto url = args.take<std::string>("url");
        if (!url)
            return responder.reject(url.error());
        auto with = args.take<std::optional<std::string>>("with");
        if (!with)
            return responder.reject(with.error());
        if (auto allowed = check_open_url(shell_->description().access, *url, *with); !allowed)
            return responder.reject(allowed.error());
        // The desktop's opener may take its time; the answer waits for it, the page does not.
        support::WorkerPool::shared().submit([url = *url, responder] {
            if (auto r = open_with_default_handler(url); !r)
                responder.reject("Failed to open url " + url + ": " + r.error());
            else
                responder.resolve("null");
        });
    }

    void reveal(const ServiceArgs& args, const Responder& responder) {
        auto path = args.take<std::string>("path");
        if (!path)
            return responder.reject(path.error());
        std::filesystem::path item(*path);
        if (!item.is_absolute())
            return responder.reject("The path " + *path + " is not absolute.");
        std::error_code ec;
        if (!std::filesystem::exists(item, ec))
            return responder.reject("The item " + *path + " does not exist.");
        // Opening the folder that holds the item is all a generic desktop offers.
        std::filesystem::path parent = item.lexically_normal().parent_path();
        std::string folder = parent.empty() ? std::string(1, '/') : parent.string();
        support::WorkerPool::shared().submit([folder, item = *path, responder] {
            if (auto r = open_with_default_handler(folder); !r)
                responder.reject("Failed to show " + item + " in its folder: " + r.error());
            else
                responder.resolve("null");
        });
    }

    ShellApi* shell_ = nullptr;
};

}  // namespace

std::unique_ptr<Service> make_opener_service() {
    return std::make_unique<OpenerService>();
}

}  // namespace pvl::desktop
