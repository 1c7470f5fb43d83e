/*
 * Handles the page's "restart" and "exit" calls through the ShellApi stored by initialize, which
 * must run before handle because the pointer starts null. Each call is resolved before the shell
 * acts. Any other operation returns false.
 */
#include "desktop/service_args.h"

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
            auto code =
                ServiceArgs(operation, call.args_json).take<std::optional<std::int32_t>>("code");
            if (!code) {
                call.responder.reject(code.error());
                return true;
            }
            call.responder.resolve("null");
            // An absent code exits with 0. A code that fails to parse is rejected above, and
            // nothing exits.
            shell_->exit(code->value_or(0));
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
