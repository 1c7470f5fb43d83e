// The desktop shell: one GTK window per configured window, each filled by a web view that
// shows the embedded page, the page bridge, events, and the built-in services.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_description.h"
#include "desktop/app_handle.h"
#include "desktop/bridge.h"
#include "support/result.h"

namespace pvl::desktop {

class ShellApi;

// A built-in service, addressed by the page as "plugin:<name>|<operation>".
class Service {
  public:
    virtual ~Service() = default;
    virtual std::string_view name() const = 0;
    // Called in registration order when the shell is built; the first failure ends start-up.
    virtual Result<void> initialize(ShellApi&) { return {}; }
    // Handles one operation; false when the service has no such operation.
    virtual bool handle(std::string_view operation, Invoke& call) = 0;
    // A script added to every page, run at document start.
    virtual std::string page_script() const { return {}; }
};

// What services may ask of the shell. Everything here runs on the main thread unless noted.
class ShellApi {
  public:
    virtual ~ShellApi() = default;
    virtual const AppDescription& description() const = 0;
    virtual AppHandle& app() = 0;
    // Ends the main loop with `status`; the process then exits with it.
    virtual void exit(int status) = 0;
    // Ends the main loop and starts the program again with the same arguments.
    virtual void restart() = 0;
    // Calls the page's callback `callback_id` of the web view labelled `webview_label` with
    // `payload_json` (any thread). The callback belongs to the document `document` (the
    // Caller's, of the call that handed it over): once the web view shows another document, it
    // is not called.
    virtual void call_page_callback(const std::string& webview_label, std::uint64_t document,
                                    std::uint64_t callback_id, std::string payload_json) = 0;
    // The labels of the open windows and web views.
    virtual std::vector<std::string> window_labels() const = 0;
};

// The application's origin, under which the embedded page is served.
inline constexpr std::string_view kAppScheme = "pvl";
inline constexpr std::string_view kAppOrigin = "pvl://localhost";
// The ground of the embedded page (its body in index.html and in the stylesheet): the window
// and the web view show it until the page has painted, so that start-up does not flash.
inline constexpr char kPageGround[] = "#071014";

class ShellBuilder {
  public:
    ShellBuilder();
    ~ShellBuilder();
    ShellBuilder& add_service(std::unique_ptr<Service> service);
    ShellBuilder& set_command_handler(CommandHandler handler);

    // Builds the shell from the description and runs its main loop on this thread until the
    // last window closes or a service ends it; then the process exits (after starting the
    // program again when a restart was asked for: the file it was started from, which an
    // update may have replaced). Fatal stops, a restart that starts nothing among them, exit
    // with status 101.
    [[noreturn]] void run(AppDescription description);

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace pvl::desktop
