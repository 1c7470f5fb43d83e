/*
 * Tests the event service. EventTarget::reaches decides which listener hears an emission. The
 * listen, emit, emit_to and unlisten operations are driven through FakeShell's call helper, and
 * each delivery lands in shell.callbacks as a page callback. Setting shell.event_service makes
 * queued events reach the service at once.
 */
#include <gtest/gtest.h>

#include "desktop/fake_shell.h"
#include "support/json.h"

namespace pvl::desktop {
namespace {

using testing::call;
using testing::error;
using testing::FakeShell;
using testing::ok;

// Any on either side reaches every target. A Window and a Webview with the same label miss each
// other, while AnyLabel matches either kind with that label. App reaches only App.
TEST(EventTarget, WhoHearsWhat) {
    using K = EventTarget::Kind;
    const EventTarget any{K::Any, ""}, app{K::App, ""}, main{K::Window, "main"},
        other{K::Window, "other"}, view_main{K::Webview, "main"}, any_main{K::AnyLabel, "main"};
    struct Case {
        EventTarget sent, listener;
        bool heard;
    } cases[] = {
        {any, main, true},           {main, any, true},        {main, main, true},
        {main, other, false},        {main, view_main, false}, {any_main, view_main, true},
        {view_main, any_main, true}, {any_main, app, false},   {app, app, true},
        {app, main, false},          {other, any_main, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EventTarget::reaches(c.sent, c.listener), c.heard)
            << int(c.sent.kind) << c.sent.label << " -> " << int(c.listener.kind)
            << c.listener.label;
    }
}

// listen answers ids 0, 1, 2 in order. That id is what unlisten takes as eventId and what appears
// as "id" in each delivery. A plain emit reaches both listeners of the event, each called in web
// view "main" with its handler number as callback id. The delivery is compared after parsing, so
// member order is not checked here.
TEST(EventService, ListenEmitUnlistenAsThePageDoes) {
    FakeShell shell;
    auto events = make_event_service(shell);
    shell.event_service = events.get();

    EXPECT_EQ(call(*events, "listen",
                   R"({"event":"quenrik-repair-progress","target":{"kind":"Any"},"handler":7})"),
              ok("0"));
    EXPECT_EQ(
        call(
            *events, "listen",
            R"({"event":"quenrik-repair-progress","target":{"kind":"Window","label":"main"},"handler":8})"),
        ok("1"));
    EXPECT_EQ(call(*events, "listen", R"({"event":"other","handler":9})"), ok("2"));

    // The payload is passed on as it came, member order and all.
    EXPECT_EQ(call(*events, "emit",
                   R"({"event":"quenrik-repair-progress","payload":{"b":1,"a":[true]}})"),
              ok("null"));
    // Handler 9 listens to another event, so only 7 and 8 are called.
    ASSERT_EQ(shell.callbacks.size(), 2u);
    EXPECT_EQ(shell.callbacks[0].id, 7u);
    EXPECT_EQ(shell.callbacks[0].webview, "main");
    auto delivered = json::parse(shell.callbacks[0].payload);
    ASSERT_TRUE(delivered) << shell.callbacks[0].payload;
    EXPECT_EQ(*delivered, json::parse(R"({"event":"quenrik-repair-progress","id":0,
                                        "payload":{"a":[true],"b":1}})")
                              .value());
    EXPECT_EQ(shell.callbacks[1].id, 8u);

    // Sent to another window: only the listener for any target hears it.
    shell.callbacks.clear();
    EXPECT_EQ(
        call(*events, "emit_to",
             R"({"target":{"kind":"Window","label":"other"},"event":"quenrik-repair-progress"})"),
        ok("null"));
    ASSERT_EQ(shell.callbacks.size(), 1u);
    EXPECT_EQ(shell.callbacks[0].id, 7u);
    // No payload was given, so the delivery carries null.
    EXPECT_EQ(json::parse(shell.callbacks[0].payload)->find("payload")->is_null(), true);

    shell.callbacks.clear();
    // Removing listener 0 leaves only handler 8 for this event.
    EXPECT_EQ(call(*events, "unlisten", R"({"event":"quenrik-repair-progress","eventId":0})"),
              ok("null"));
    EXPECT_EQ(call(*events, "emit", R"({"event":"quenrik-repair-progress","payload":1})"),
              ok("null"));
    ASSERT_EQ(shell.callbacks.size(), 1u);
    EXPECT_EQ(shell.callbacks[0].id, 8u);

    // A new document in the web view starts with no listeners.
    shell.callbacks.clear();
    // drop_webview clears every listener registered from "main", including handler 9 for "other".
    events->drop_webview("main");
    EXPECT_EQ(call(*events, "emit", R"({"event":"other"})"), ok("null"));
    EXPECT_TRUE(shell.callbacks.empty());
}

// Errors name the argument and the command. The event name is checked before the handler: the
// empty name with no handler still gets the name error. A Window target without a label and an
// unknown kind are refused under `target`.
TEST(EventService, RefusesBadArguments) {
    FakeShell shell;
    auto events = make_event_service(shell);
    struct Case {
        std::string_view op, args, error;
    } cases[] = {
        {"listen", R"({"handler":1})",
         "invalid args `event` for command `listen`: command listen missing required key event"},
        {"listen", R"({"event":"a b","handler":1})",
         "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
        {"listen", R"({"event":""})",
         "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
        {"listen", R"({"event":"x"})",
         "invalid args `handler` for command `listen`: command listen missing required key "
         "handler"},
        {"listen", R"({"event":"x","target":{"kind":"Everyone"},"handler":1})",
         "invalid args `target` for command `listen`: unknown variant `Everyone`, expected one of "
         "`Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`"},
        {"listen", R"({"event":"x","target":{"kind":"Window"},"handler":1})",
         "invalid args `target` for command `listen`: a target of kind Window needs a label"},
        {"unlisten", R"({"event":"x"})",
         "invalid args `eventId` for command `unlisten`: command unlisten missing required key "
         "eventId"},
        {"emit_to", R"({"event":"x"})",
         "invalid args `target` for command `emit_to`: command emit_to missing required key "
         "target"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(*events, c.op, std::string(c.args)), error(std::string(c.error))) << c.args;
    }
}

}  // namespace
}  // namespace pvl::desktop
