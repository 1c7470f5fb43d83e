// "plugin:updater": admitted for the page, answered with one sentence until the self-updater
// is built.
#include "desktop/service_args.h"
#include "desktop/services.h"

namespace pvl::desktop {

namespace {

class UpdaterService final : public Service {
  public:
    std::string_view name() const override { return "updater"; }
    bool handle(std::string_view operation, Invoke& call) override {
        if (operation != "check" && operation != "download" && operation != "install" &&
            operation != "download_and_install") {
            return false;
        }
        call.responder.reject("Launcher updates are not available in this build yet.");
        return true;
    }
};

}  // namespace

std::unique_ptr<Service> make_updater_service() {
    return std::make_unique<UpdaterService>();
}

}  // namespace pvl::desktop
