#include "desktop/session_key.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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

Result<std::optional<std::string>> lookup(const SecretSchema* s, const std::string& app) {
    GError* error = nullptr;
    gchar* found =
        secret_password_lookup_sync(s, nullptr, &error, "application", app.c_str(), nullptr);
    if (error)
        return err("the keyring could not be read: " + take_error(error));
    if (!found)
        return std::optional<std::string>{};
    std::string text = found;
    secret_password_free(found);
    return std::optional<std::string>{std::move(text)};
}

}  // namespace

Result<std::string> load_or_create_session_key(std::string_view app_identifier) {
    const std::string app(app_identifier);
    const SecretSchema* s = schema(app);
    auto found = lookup(s, app);
    if (!found)
        return err(found.error());
    if (*found) {
        auto key = crypto::base64_decode(**found);
        if (key && key->size() == kSessionKeyBytes)
            return std::move(*key);
        // A damaged entry is replaced: what it sealed cannot be opened anyway.
    }
    auto fresh = crypto::random_bytes(kSessionKeyBytes);
    if (!fresh)
        return err("no random bytes for the session key");
    std::string text = crypto::base64_encode(*fresh);
    GError* error = nullptr;
    const std::string label = app + " remembered session key";
    if (!secret_password_store_sync(s, SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                    nullptr, &error, "application", app.c_str(), nullptr)) {
        return err("the keyring refused the session key: " + take_error(error));
    }
    return std::move(*fresh);
}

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

// The keyring is asked on a thread of its own, so a slow or absent Secret Service holds up the
// window by at most the wait; a late answer is dropped.
struct KeyRequest {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::string> key;
};

class SessionKeyService final : public Service {
  public:
    explicit SessionKeyService(std::chrono::milliseconds wait) : wait_(wait) {}

    std::string_view name() const override { return "session-key"; }

    Result<void> initialize(ShellApi& shell) override {
        request_ = std::make_shared<KeyRequest>();
        std::thread([request = request_, app = shell.description().identifier] {
            auto key = load_or_create_session_key(app);
            if (!key)
                g_warning("The session cannot be remembered: %s", key.error().c_str());
            std::lock_guard lock(request->mutex);
            if (key)
                request->key = std::move(*key);
            request->done = true;
            request->done_cv.notify_all();
        }).detach();
        return {};
    }

    bool handle(std::string_view, Invoke&) override { return false; }

    std::string page_script() const override {
        if (!request_)
            return {};
        std::unique_lock lock(request_->mutex);
        if (!request_->done_cv.wait_for(lock, wait_, [&] { return request_->done; }))
            return {};
        return session_key_page_script(request_->key);
    }

  private:
    std::chrono::milliseconds wait_;
    std::shared_ptr<KeyRequest> request_;
};

}  // namespace

std::unique_ptr<Service> make_session_key_service(std::chrono::milliseconds wait) {
    return std::make_unique<SessionKeyService>(wait);
}

}  // namespace pvl::desktop
