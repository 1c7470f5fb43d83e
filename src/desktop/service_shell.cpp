// "plugin:shell": opens outside addresses that the page's own links point at with the
// desktop's default handler, through the page script below.
#include "desktop/service_args.h"
#include "desktop/services.h"
#include "desktop/url_opener.h"
#include "support/worker_pool.h"

namespace pvl::desktop {

namespace {

constexpr std::string_view kOpenable[] = {"http://", "https://", "mailto:", "tel:"};

// On the body, so it sees a click before the URL opener's window listener does.
constexpr char kLinkScript[] = R"JS(
(function () {
  var prefixes = ['http://', 'https://', 'mailto:', 'tel:'];
  function install() {
    if (!document.body) return;
    document.body.addEventListener('click', function (e) {
      var link = e.target;
      while (link && !(link instanceof HTMLAnchorElement)) link = link.parentElement;
      if (!link) return;
      var href = link.href;
      var openable = prefixes.some(function (p) { return href.indexOf(p) === 0; });
      if (!href || !openable || link.target !== '_blank') return;
      try {
        var bridge = window.webkit.messageHandlers.pvl;
        Promise.resolve(bridge.postMessage(JSON.stringify(
            {cmd: 'plugin:shell|open', args: {path: href}}))).catch(function () {});
      } catch (err) {}
      e.preventDefault();
    });
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', install);
  } else {
    install();
  }
})();
)JS";

class ShellOpenService final : public Service {
  public:
    std::string_view name() const override { return "shell"; }
    std::string page_script() const override { return kLinkScript; }

    bool handle(std::string_view operation, Invoke& call) override {
        if (operation != "open")
            return false;
        ServiceArgs args(operation, call.args_json);
        auto path = args.take<std::string>("path");
        if (!path) {
            call.responder.reject(path.error());
            return true;
        }
        auto with = args.take<std::optional<std::string>>("with");
        if (!with) {
            call.responder.reject(with.error());
            return true;
        }
        // What the link script sends, and no named program: nothing else is the page's to open.
        bool openable = false;
        for (std::string_view prefix : kOpenable)
            openable = openable || path->starts_with(prefix);
        if (!openable || *with) {
            call.responder.reject("Not allowed to open path " + *path +
                                  (*with ? " with " + **with : ""));
            return true;
        }
        support::WorkerPool::shared().submit([path = *path, responder = call.responder] {
            if (auto r = open_with_default_handler(path); !r)
                responder.reject("Failed to open " + path + ": " + r.error());
            else
                responder.resolve("null");
        });
        return true;
    }
};

}  // namespace

std::unique_ptr<Service> make_shell_open_service() {
    return std::make_unique<ShellOpenService>();
}

}  // namespace pvl::desktop
