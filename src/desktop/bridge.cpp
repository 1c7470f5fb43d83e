/*
 * Copies of a Responder share one State. The first resolve or reject reaches the sink, and
 * destroying the last copy answers with an error if nothing did.
 */
#include "desktop/bridge.h"

#include <atomic>

namespace pvl::desktop {

struct Responder::State {
    Sink sink;
    std::atomic<bool> answered{false};

    void answer(bool ok, std::string text) {
        // exchange lets exactly one answer through even when threads race. The flag is set even
        // when the sink is empty.
        if (answered.exchange(true))
            return;
        if (sink)
            sink(ok, std::move(text));
    }
    ~State() { answer(false, "The command ended without an answer."); }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
}

void Responder::resolve(std::string json) const {
    if (state_)
        state_->answer(true, std::move(json));
}

void Responder::reject(std::string message) const {
    if (state_)
        state_->answer(false, std::move(message));
}

}  // namespace pvl::desktop
