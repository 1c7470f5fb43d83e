// Services with nothing behind them on this desktop (images, menus, tray icons and the
// resources they would hand out): every operation answers that it is not available.
#include "desktop/core_services.h"
#include "desktop/service_args.h"

namespace pvl::desktop {

namespace {

class UnavailableService final : public Service {
  public:
    explicit UnavailableService(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }
    bool handle(std::string_view operation, Invoke& call) override {
        call.responder.reject(unavailable_text(name_, operation));
        return true;
    }

  private:
    std::string name_;
};

}  // namespace

std::unique_ptr<Service> make_unavailable_service(std::string_view name) {
    return std::make_unique<UnavailableService>(name);
}

}  // namespace pvl::desktop
