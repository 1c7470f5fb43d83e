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

}  // namespace

std::unique_ptr<Service> make_process_service() {
    return std::make_unique<ProcessService>();
}

}  // namespace pvl::desktop
