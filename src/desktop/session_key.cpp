#include "desktop/session_key.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "support/crypto.h"

namespace pvl::desktop {

namespace {

// No bus to reach, or nobody on it who keeps secrets.
bool no_keyring(const GError* error) {
    if (error->domain == G_IO_ERROR)
        return error->code != G_IO_ERROR_TIMED_OUT && error->code != G_IO_ERROR_CANCELLED;
    if (error->domain == G_SPAWN_ERROR)
        return true;
    if (error->domain != G_DBUS_ERROR)
        return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_FAILED:
            return true;
        default:
            return false;
    }
}

KeyringReply reply_of(GError* error) {
    KeyringReply reply;
    reply.absent = no_keyring(error);
    reply.error = error->message ? error->message : "unknown error";
    g_error_free(error);
    return reply;
}

class SecretServiceKeyring final : public Keyring {
  public:
    explicit SecretServiceKeyring(std::string application)
        : application_(std::move(application)),
          schema_(secret_schema_new((application_ + ".SessionKey").c_str(), SECRET_SCHEMA_NONE,
                                    "application", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)) {}
    ~SecretServiceKeyring() override { secret_schema_unref(schema_); }

    // The plain look-up searches the collections there are; it creates none.
    void lookup(Done done) override {
        secret_password_lookup(
            schema_, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Done> done(static_cast<Done*>(data));
                GError* error = nullptr;
                gchar* found = secret_password_lookup_finish(result, &error);
                if (error) {
                    (*done)(reply_of(error));
                    return;
                }
                KeyringReply reply{.ok = true};
                if (found) {
                    reply.secret = found;
                    secret_password_free(found);
                }
                (*done)(std::move(reply));
            },
            new Done(std::move(done)), "application", application_.c_str(), nullptr);
    }

    void store(const std::string& secret, Done done) override {
        const std::string label = application_ + " remembered session key";
        secret_password_store(
            schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Done> done(static_cast<Done*>(data));
                GError* error = nullptr;
                if (secret_password_store_finish(result, &error)) {
                    (*done)(KeyringReply{.ok = true});
                } else if (error) {
                    (*done)(reply_of(error));
                } else {
                    (*done)(KeyringReply{.error = "the keyring did not store it"});
                }
            },
            new Done(std::move(done)), "application", application_.c_str(), nullptr);
    }

  private:
    std::string application_;
    SecretSchema* schema_;
};

std::string state_json(std::string_view state) {
    return "{\"state\":\"" + std::string(state) + "\"}";
}

}  // namespace

std::unique_ptr<Keyring> make_secret_service_keyring(std::string application) {
    return std::make_unique<SecretServiceKeyring>(std::move(application));
}

SessionKeeper::SessionKeeper(std::unique_ptr<Keyring> keyring) : keyring_(std::move(keyring)) {}

SessionKeeper::~SessionKeeper() {
    if (timer_)
        g_source_remove(timer_);
}

void SessionKeeper::start(std::chrono::milliseconds wait) {
    timer_ = g_timeout_add(
        static_cast<guint>(wait.count()),
        [](gpointer self) -> gboolean {
            auto* keeper = static_cast<SessionKeeper*>(self);
            keeper->timer_ = 0;
            keeper->deadline_passed();
            return G_SOURCE_REMOVE;
        },
        this);
    keyring_->lookup([this](KeyringReply reply) { looked_up(std::move(reply)); });
}

void SessionKeeper::deadline_passed() {
    if (phase_ == Phase::looking)
        unavailable("slow", "the keyring did not answer in time");
}

// The first answer counts: a look-up that comes after the deadline is dropped.
void SessionKeeper::looked_up(KeyringReply reply) {
    if (phase_ != Phase::looking)
        return;
    if (timer_) {
        g_source_remove(timer_);
        timer_ = 0;
    }
    if (!reply.ok) {
        unavailable(reply.absent ? "absent" : "failed",
                    "the keyring could not be read: " + reply.error);
        return;
    }
    // A damaged entry counts as none: what it sealed cannot be opened anyway, and a new key
    // replaces it.
    auto key = reply.secret ? crypto::base64_decode(*reply.secret) : std::nullopt;
    if (key && key->size() == kSessionKeyBytes) {
        key_ = std::move(*key);
        phase_ = Phase::found;
    } else {
        phase_ = Phase::empty;
    }
    replay();
}

void SessionKeeper::unavailable(std::string state, const std::string& why) {
    g_warning("The session cannot be remembered: %s", why.c_str());
    fault_ = std::move(state);
    phase_ = Phase::unavailable;
    replay();
}

void SessionKeeper::stored(KeyringReply reply) {
    if (reply.ok) {
        key_ = std::move(fresh_);
        phase_ = Phase::found;
        replay();
        return;
    }
    g_warning("The session cannot be remembered: the keyring refused the session key: %s",
              reply.error.c_str());
    fresh_.clear();
    // The player may say yes at the next remembered sign-in; nothing is asked again for the
    // requests made meanwhile.
    phase_ = Phase::empty;
    auto waiting = std::move(waiting_);
    for (auto& w : waiting)
        w.answer(state_json(w.make ? "refused" : "none"));
}

void SessionKeeper::replay() {
    auto waiting = std::move(waiting_);
    for (auto& w : waiting)
        answer(w.make, w.holder, w.answer);
}

void SessionKeeper::ask(std::string_view request, const std::string& holder, Answer reply) {
    answer(request == "make", holder, reply);
}

void SessionKeeper::answer(bool make, const std::string& holder, const Answer& reply) {
    switch (phase_) {
        case Phase::looking:
        case Phase::making:
            waiting_.push_back({make, holder, reply});
            return;
        case Phase::unavailable:
            reply(state_json(fault_));
            return;
        case Phase::found:
            if (!given_.insert(holder).second) {
                reply(state_json("given"));
                return;
            }
            reply("{\"state\":\"key\",\"key\":\"" + crypto::base64_encode(key_) + "\"}");
            return;
        case Phase::empty:
            break;
    }
    if (!make) {
        reply(state_json("none"));
        return;
    }
    auto fresh = crypto::random_bytes(kSessionKeyBytes);
    if (!fresh) {
        g_warning("The session cannot be remembered: no random bytes for the session key");
        reply(state_json("failed"));
        return;
    }
    fresh_ = std::move(*fresh);
    phase_ = Phase::making;
    waiting_.push_back({make, holder, reply});
    keyring_->store(crypto::base64_encode(fresh_),
                    [this](KeyringReply stored_reply) { stored(std::move(stored_reply)); });
}

}  // namespace pvl::desktop
