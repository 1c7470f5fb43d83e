#include <nlohmann/json.hpp>

#include "desktop/services.h"

namespace pvl::desktop {

namespace {

class ProcessService final : public Service {
  public:
    std::string_view name() const override { return "process"; }
    Result<void> initialize(ShellApi& shell) override {
        shell_ = &shell;
        return {};
    }
    bool handle(std::string_view operation, Invoke& call) override {
        if (operation == "restart") {
            call.responder.resolve("null");
            shell_->restart();
            return true;
        }
        if (operation == "exit") {
            auto args = nlohmann::json::parse(call.args_json, nullptr, false);
            int code = 0;
            if (args.is_object() && args.contains("code") && args["code"].is_number_integer()) {
                code = args["code"].get<int>();
            }
            call.responder.resolve("null");
            shell_->exit(code);
            return true;
        }
        return false;
    }

  private:
    ShellApi* shell_ = nullptr;
};

// Registered in their place; their operations arrive with the services' own implementations.
class PendingService final : public Service {
  public:
    explicit PendingService(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }
    bool handle(std::string_view, Invoke&) override { return false; }

  private:
    std::string_view name_;
};

}  // namespace

std::unique_ptr<Service> make_process_service() {
    return std::make_unique<ProcessService>();
}
std::unique_ptr<Service> make_updater_service() {
    return std::make_unique<PendingService>("updater");
}
std::unique_ptr<Service> make_opener_service() {
    return std::make_unique<PendingService>("opener");
}
std::unique_ptr<Service> make_shell_open_service() {
    return std::make_unique<PendingService>("shell");
}
std::unique_ptr<Service> make_store_service() {
    return std::make_unique<PendingService>("store");
}

}  // namespace pvl::desktop
