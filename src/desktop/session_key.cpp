#include "desktop/session_key.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include "desktop/gobject_ptr.h"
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

// Where GIO looks for the session bus: the address in the environment, the user's bus socket, or
// else a bus that dbus-launch finds or starts for the display. Without any of them GIO still forks
// the program to run dbus-launch, on the main thread while the window is being made, only to find
// it missing.
bool session_bus_may_be_there() {
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    GCharPtr socket(g_build_filename(g_get_user_runtime_dir(), "bus", nullptr));
    struct stat st;
    if (g_stat(socket.get(), &st) == 0 && S_ISSOCK(st.st_mode))
        return true;
    return GCharPtr(g_find_program_in_path("dbus-launch")) != nullptr;
}

KeyringReply reply_of(GError* error) {
    KeyringReply reply;
    reply.absent = no_keyring(error);
    reply.error = error->message ? error->message : "unknown error";
    g_error_free(error);
    return reply;
}

// One look-up or unlock on its way through the keyring's asynchronous calls; each step hands it
// on to the next, and the last answers and deletes it.
struct Job {
    SecretSchema* schema;
    std::string application;
    Keyring::Done done;
    bool unlock;
    GObjectPtr<SecretService> service;

    ~Job() { secret_schema_unref(schema); }

    void finish(KeyringReply reply) {
        std::unique_ptr<Job> self(this);
        done(std::move(reply));
    }
    void fail(GError* error) { finish(reply_of(error)); }

    GHashTable* attributes() const {
        return secret_attributes_build(schema, "application", application.c_str(), nullptr);
    }

    void start() {
        if (!session_bus_may_be_there())
            return finish(KeyringReply{.absent = true, .error = "there is no session bus"});
        secret_service_get(
            SECRET_SERVICE_NONE, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* job = static_cast<Job*>(data);
                GError* error = nullptr;
                job->service.reset(secret_service_get_finish(result, &error));
                if (error)
                    return job->fail(error);
                job->search();
            },
            this);
    }

    // Without SECRET_SEARCH_UNLOCK nothing prompts: a locked item is found, without its secret.
    void search() {
        GHashTable* attributes = this->attributes();
        secret_service_search(
            service.get(), schema, attributes,
            SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* job = static_cast<Job*>(data);
                GError* error = nullptr;
                GList* items = secret_service_search_finish(SECRET_SERVICE(source), result, &error);
                if (error)
                    return job->fail(error);
                job->found(items);
                g_list_free_full(items, g_object_unref);
            },
            this);
        g_hash_table_unref(attributes);
    }

    void found(GList* items) {
        GList* locked = nullptr;
        for (GList* at = items; at; at = at->next) {
            auto* item = SECRET_ITEM(at->data);
            if (secret_item_get_locked(item)) {
                locked = g_list_append(locked, item);
                continue;
            }
            if (SecretValue* value = secret_item_get_secret(item)) {
                KeyringReply reply{.ok = true};
                if (const gchar* text = secret_value_get_text(value))
                    reply.secret = text;
                secret_value_unref(value);
                g_list_free(locked);
                return finish(std::move(reply));
            }
        }
        if (locked) {
            if (unlock)
                return unlock_then_search(locked);
            g_list_free(locked);
            return finish(KeyringReply{.ok = true, .locked = true});
        }
        default_collection();
    }

    // The collection a new key goes into: while it is locked, it may hold the key out of sight
    // (not every keyring lets a locked collection's items be found).
    void default_collection() {
        secret_collection_for_alias(
            service.get(), "default", SECRET_COLLECTION_NONE, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* job = static_cast<Job*>(data);
                GError* error = nullptr;
                GObjectPtr<SecretCollection> collection(
                    secret_collection_for_alias_finish(result, &error));
                if (error)
                    return job->fail(error);
                if (!collection || !secret_collection_get_locked(collection.get()))
                    return job->finish(KeyringReply{.ok = true});
                if (!job->unlock)
                    return job->finish(KeyringReply{.ok = true, .locked = true});
                job->unlock_then_search(g_list_append(nullptr, collection.get()));
            },
            this);
    }

    // Takes `objects` (not their references). A dismissed prompt unlocks nothing and says no
    // error; a failed one is said and counts the same: the look-up after it finds them locked.
    void unlock_then_search(GList* objects) {
        unlock = false;
        secret_service_unlock(
            service.get(), objects, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* job = static_cast<Job*>(data);
                GError* error = nullptr;
                secret_service_unlock_finish(SECRET_SERVICE(source), result, nullptr, &error);
                if (error) {
                    g_warning("The keyring could not be unlocked: %s", error->message);
                    g_error_free(error);
                }
                job->search();
            },
            this);
        g_list_free(objects);
    }
};

class SecretServiceKeyring final : public Keyring {
  public:
    explicit SecretServiceKeyring(std::string application)
        : application_(std::move(application)),
          schema_(secret_schema_new((application_ + ".SessionKey").c_str(), SECRET_SCHEMA_NONE,
                                    "application", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)) {}
    ~SecretServiceKeyring() override { secret_schema_unref(schema_); }

    void lookup(Done done) override { begin(std::move(done), false); }
    void unlock(Done done) override { begin(std::move(done), true); }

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
    void begin(Done done, bool unlock) {
        // The job holds the schema for as long as it runs; the keyring may go first.
        (new Job{secret_schema_ref(schema_), application_, std::move(done), unlock})->start();
    }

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
    take(reply);
    replay();
}

// The unlock waits on the player, so it has no deadline. Whatever stops it, the keyring stays as
// it was and the next request may ask again.
void SessionKeeper::unlocked(KeyringReply reply) {
    if (reply.ok)
        take(reply);
    else
        g_warning("The keyring could not be unlocked: %s", reply.error.c_str());
    if (!reply.ok || phase_ == Phase::locked) {
        phase_ = Phase::locked;
        auto waiting = std::move(waiting_);
        for (auto& w : waiting)
            w.answer(state_json("locked"));
        return;
    }
    replay();
}

void SessionKeeper::take(const KeyringReply& reply) {
    if (reply.locked) {
        phase_ = Phase::locked;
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
        w.answer(state_json(w.want == Want::make ? "refused" : "none"));
}

void SessionKeeper::replay() {
    auto waiting = std::move(waiting_);
    for (auto& w : waiting)
        answer(w.want, w.holder, w.answer);
}

void SessionKeeper::ask(std::string_view request, const std::string& holder, Answer reply) {
    const Want want = request == "make" ? Want::make : request == "open" ? Want::open : Want::look;
    answer(want, holder, reply);
}

void SessionKeeper::answer(Want want, const std::string& holder, const Answer& reply) {
    switch (phase_) {
        case Phase::looking:
        case Phase::unlocking:
        case Phase::making:
            waiting_.push_back({want, holder, reply});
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
        case Phase::locked:
            if (want == Want::look) {
                reply(state_json("locked"));
                return;
            }
            phase_ = Phase::unlocking;
            waiting_.push_back({want, holder, reply});
            keyring_->unlock(
                [this](KeyringReply unlock_reply) { unlocked(std::move(unlock_reply)); });
            return;
        case Phase::empty:
            break;
    }
    if (want != Want::make) {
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
    waiting_.push_back({want, holder, reply});
    keyring_->store(crypto::base64_encode(fresh_),
                    [this](KeyringReply stored_reply) { stored(std::move(stored_reply)); });
}

}  // namespace pvl::desktop
