#include "desktop/session_key.h"

#include <libsecret/secret.h>

#include <functional>
#include <vector>

#include "support/crypto.h"

namespace pvl::desktop {

namespace {

const SecretSchema* schema(const std::string& name) {
    // libsecret keeps the pointer: the schema lives for the rest of the process.
    static const SecretSchema* s = [&] {
        auto* made = new SecretSchema{};
        made->name = (new std::string(name + ".SessionKey"))->c_str();
        made->flags = SECRET_SCHEMA_NONE;
        made->attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return s;
}

std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

}  // namespace

std::string session_key_page_script(const std::optional<std::string>& key) {
    if (!key)
        return {};
    // Given once: whatever runs after the page's own session module finds nothing.
    return R"JS(
(function () {
  if (location.protocol !== 'pvl:' || location.host !== 'localhost') return;
  var key = ')JS" +
           crypto::base64_encode(*key) +
           R"JS(';
  Object.defineProperty(window, '__PVL_SESSION_KEY__', {
    value: Object.freeze(function () { var k = key; key = null; return k; }),
    enumerable: false, configurable: false, writable: false
  });
})();
)JS";
}

namespace {

class SessionKeyService final : public Service {
  public:
    explicit SessionKeyService(std::chrono::milliseconds wait) : wait_(wait) {}

    std::string_view name() const override { return "session-key"; }

    // Lives as long as the shell, so the callbacks may hold on to it.
    Result<void> initialize(ShellApi& shell) override {
        app_ = shell.description().identifier;
        schema_ = schema(app_);
        timeout_ =
            g_timeout_add(static_cast<guint>(wait_.count()), &SessionKeyService::on_timeout, this);
        secret_password_lookup(schema_, nullptr, &SessionKeyService::on_lookup, this, "application",
                               app_.c_str(), nullptr);
        return {};
    }

    bool handle(std::string_view, Invoke&) override { return false; }

    std::string page_script() const override {
        return done_ ? session_key_page_script(key_) : std::string();
    }

    void when_ready(std::function<void()> then) override {
        if (done_) {
            then();
        } else {
            waiting_.push_back(std::move(then));
        }
    }

  private:
    static void on_lookup(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<SessionKeyService*>(data);
        GError* error = nullptr;
        gchar* found = secret_password_lookup_finish(result, &error);
        if (error) {
            self->finish(std::nullopt, "the keyring could not be read: " + take_error(error));
            return;
        }
        if (found) {
            auto key = crypto::base64_decode(found);
            secret_password_free(found);
            if (key && key->size() == kSessionKeyBytes) {
                self->finish(std::move(*key), {});
                return;
            }
            // A damaged entry is replaced: what it sealed cannot be opened anyway.
        }
        auto fresh = crypto::random_bytes(kSessionKeyBytes);
        if (!fresh) {
            self->finish(std::nullopt, "no random bytes for the session key");
            return;
        }
        self->fresh_ = std::move(*fresh);
        const std::string label = self->app_ + " remembered session key";
        const std::string text = crypto::base64_encode(self->fresh_);
        secret_password_store(self->schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                              nullptr, &SessionKeyService::on_store, self, "application",
                              self->app_.c_str(), nullptr);
    }

    static void on_store(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<SessionKeyService*>(data);
        GError* error = nullptr;
        if (!secret_password_store_finish(result, &error)) {
            self->finish(std::nullopt, "the keyring refused the session key: " + take_error(error));
            return;
        }
        self->finish(std::move(self->fresh_), {});
    }

    static gboolean on_timeout(gpointer data) {
        auto* self = static_cast<SessionKeyService*>(data);
        self->timeout_ = 0;
        self->finish(std::nullopt, "the keyring did not answer in time");
        return G_SOURCE_REMOVE;
    }

    // The first answer counts; a late one is dropped.
    void finish(std::optional<std::string> key, const std::string& why) {
        if (done_)
            return;
        done_ = true;
        key_ = std::move(key);
        if (!key_)
            g_warning("The session cannot be remembered: %s", why.c_str());
        if (timeout_) {
            g_source_remove(timeout_);
            timeout_ = 0;
        }
        auto waiting = std::move(waiting_);
        for (auto& then : waiting)
            then();
    }

    std::chrono::milliseconds wait_;
    std::string app_;
    const SecretSchema* schema_ = nullptr;
    guint timeout_ = 0;
    bool done_ = false;
    std::optional<std::string> key_;
    std::string fresh_;
    std::vector<std::function<void()>> waiting_;
};

}  // namespace

std::unique_ptr<Service> make_session_key_service(std::chrono::milliseconds wait) {
    return std::make_unique<SessionKeyService>(wait);
}

}  // namespace pvl::desktop
