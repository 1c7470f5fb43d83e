// "plugin:app": who the application is.
#include "desktop/core_services.h"
#include "desktop/service_args.h"

namespace pvl::desktop {

namespace {

class AppService final : public Service {
  public:
    explicit AppService(CoreHost& host) : host_(host) {}
    std::string_view name() const override { return "app"; }

    bool handle(std::string_view operation, Invoke& call) override {
        const AppDescription& d = host_.shell().description();
        // The shell is part of the program, so it carries the program's version.
        if (operation == "version" || operation == "shell_version") {
            call.responder.resolve(json_string(d.package.version.to_string()));
        } else if (operation == "name") {
            call.responder.resolve(json_string(d.package.product_name));
        } else if (operation == "identifier") {
            call.responder.resolve(json_string(d.identifier));
        } else if (operation == "bundle_type") {
            // This copy is packaged and installed as a deb.
            call.responder.resolve(json_string("deb"));
        } else if (operation == "supports_multiple_windows") {
            call.responder.resolve("true");
        } else if (operation == "register_listener" || operation == "remove_listener") {
            // The application-level events these subscribe to do not occur on this desktop.
            call.responder.reject(unavailable_text("app", operation));
        } else {
            return false;
        }
        return true;
    }

  private:
    CoreHost& host_;
};

}  // namespace

std::unique_ptr<Service> make_app_service(CoreHost& host) {
    return std::make_unique<AppService>(host);
}

}  // namespace pvl::desktop
