// The key that seals the page's remembered session. It lives in the user's keyring (the
// desktop's Secret Service) and reaches only pages of the application's own origin, through a
// message handler of the shell's own beside the page bridge; each document gets it once.
//
// At start the keyring is only asked whether it holds the key: nothing is created or unlocked,
// so nothing prompts. A locked keyring (an auto-login desktop) is unlocked, with its prompt, only
// when the page has a remembered sign-in to open or one to remember. The key is made, and stored
// (which may prompt, for instance for a first keyring's password), only when the page asks for it
// to remember a sign-in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pvl::desktop {

inline constexpr std::size_t kSessionKeyBytes = 32;
// window.webkit.messageHandlers.<this>.postMessage("look" | "open" | "make") answers JSON text.
inline constexpr char kSessionKeyHandler[] = "pvlSessionKey";

// What the keyring said. A look-up that finds nothing is ok without a secret; one that finds the
// entry, or the collection that would hold it, locked is ok and locked.
struct KeyringReply {
    bool ok = false;
    std::optional<std::string> secret;
    bool locked = false;
    bool absent = false;  // there is no keyring to ask (no bus, no Secret Service)
    std::string error;
};

// The keyring as the keeper uses it; each call answers once, on the main thread.
class Keyring {
  public:
    using Done = std::function<void(KeyringReply)>;
    virtual ~Keyring() = default;
    // Never prompts.
    virtual void lookup(Done done) = 0;
    // Unlocks what holds the entry (the keyring prompts), then looks up again: a dismissed or
    // failed unlock answers the look-up's locked.
    virtual void unlock(Done done) = 0;
    // Stores `secret` under the application's entry, replacing an older one.
    virtual void store(const std::string& secret, Done done) = 0;
};

// The desktop's Secret Service, through libsecret, for the entry of `application`.
std::unique_ptr<Keyring> make_secret_service_keyring(std::string application);

// Answers the page's requests for the key on the main thread:
//   "look": {"state":"key","key":<base64>} when the keyring holds one, {"state":"none"} when it
//           holds none (one can be made), {"state":"locked"} when it is locked, else
//           {"state":"absent"|"failed"|"slow"};
//   "open": as "look", but a locked keyring is asked to unlock first; {"state":"locked"} when it
//           stayed locked (a dismissed prompt);
//   "make": the key, made and stored first when there is none, after an unlock as "open" does;
//           {"state":"refused"} when the keyring did not take it (a dismissed prompt),
//           {"state":"locked"} when it stayed locked, or the look-up's failure.
// A holder (one document) that has had the key is answered {"state":"given"} afterwards.
class SessionKeeper {
  public:
    using Answer = std::function<void(std::string json)>;

    explicit SessionKeeper(std::unique_ptr<Keyring> keyring);
    ~SessionKeeper();
    SessionKeeper(const SessionKeeper&) = delete;
    SessionKeeper& operator=(const SessionKeeper&) = delete;

    // Starts the look-up; without an answer within `wait` the keyring counts as too slow.
    void start(std::chrono::milliseconds wait = std::chrono::seconds(25));
    void deadline_passed();
    void ask(std::string_view request, const std::string& holder, Answer answer);

  private:
    enum class Phase { looking, found, empty, locked, unlocking, making, unavailable };
    enum class Want { look, open, make };
    struct Waiting {
        Want want;
        std::string holder;
        Answer answer;
    };

    void looked_up(KeyringReply reply);
    void unlocked(KeyringReply reply);
    void take(const KeyringReply& reply);
    void stored(KeyringReply reply);
    void unavailable(std::string state, const std::string& why);
    void answer(Want want, const std::string& holder, const Answer& answer);
    void replay();

    std::unique_ptr<Keyring> keyring_;
    Phase phase_ = Phase::looking;
    std::string key_;    // raw bytes, once found or made
    std::string fresh_;  // the key being stored
    std::string fault_;  // "absent", "failed" or "slow"
    std::set<std::string> given_;
    std::vector<Waiting> waiting_;
    unsigned timer_ = 0;
};

}  // namespace pvl::desktop
