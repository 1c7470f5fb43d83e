/*
 * Checks SessionKeeper, which answers "look", "make" and "open" requests per holder with a JSON
 * state and sometimes a base64 key, backed by a Keyring. FakeKeyring keeps each callback instead
 * of answering, so a test chooses when and how the keyring replies. That lets it check what
 * happens to requests that arrive while a lookup, unlock or store is still pending. The fixture
 * gives each request its own answer list and reduces that list to one state with state().
 */
#include "desktop/session_key.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/crypto.h"
#include "support/json.h"

namespace pvl::desktop {
namespace {

// A keyring whose answers the test gives when it likes, as a slow or prompting one would.
struct FakeKeyring final : Keyring {
    // Pending callbacks are kept in call order, and a test answers one by calling it by index.
    std::vector<Done> lookups;
    std::vector<Done> unlocks;
    std::vector<std::pair<std::string, Done>> stores;
    void lookup(Done done) override { lookups.push_back(std::move(done)); }
    void unlock(Done done) override { unlocks.push_back(std::move(done)); }
    void store(const std::string& secret, Done done) override {
        stores.emplace_back(secret, std::move(done));
    }
};

// Exactly kSessionKeyBytes long; the wrong-length case below shows any other length is treated as
// no key.
const std::string kKey(kSessionKeyBytes, 'k');

// An ok reply, with a secret or with none (nothing stored).
KeyringReply found(std::optional<std::string> secret) {
    return {.ok = true, .secret = std::move(secret)};
}
// The keyring answered but is locked.
const KeyringReply kLocked{.ok = true, .locked = true};
// A reply that is not ok; absent tells "no keyring at all" apart from a keyring that failed.
KeyringReply failure(bool absent) {
    return {.absent = absent, .error = "no"};
}

class Keeper : public ::testing::Test {
  protected:
    // Because start_again calls start(), every test begins with exactly one lookup already
    // pending.
    Keeper() { start_again(); }

    // A new start: a keeper of its own on a keyring of its own, for each case of a table.
    void start_again() {
        // The raw pointer is taken before ownership moves into the keeper, so the test can still
        // reach the fake.
        auto keyring = std::make_unique<FakeKeyring>();
        keyring_ = keyring.get();
        keeper_ = std::make_unique<SessionKeeper>(std::move(keyring));
        keeper_->start();
    }

    // The answers to one request, in order (none while it waits).
    std::vector<std::string>& ask(const std::string& request,
                                  const std::string& holder = "main#1") {
        // A deque keeps earlier elements in place when it grows, so references returned by earlier
        // asks and the pointer captured here stay valid.
        answers_.emplace_back();
        auto* into = &answers_.back();
        // The callback may run inside ask, or later when a pending keyring callback is invoked.
        keeper_->ask(request, holder, [into](std::string json) { into->push_back(json); });
        return *into;
    }

    // Exactly one answer is expected per request; none means it is still waiting.
    static std::string state(const std::vector<std::string>& answers) {
        if (answers.size() != 1)
            return answers.empty() ? "(waiting)" : "(answered twice)";
        auto v = json::parse(answers[0]);
        return v && v->find("state") ? v->find("state")->as_string() : "(unreadable)";
    }
    static std::string key_of(const std::vector<std::string>& answers) {
        // Expects a first answer with a "key" member; a key that does not decode yields an empty
        // string.
        auto v = json::parse(answers.at(0));
        auto key = crypto::base64_decode(v->find("key")->as_string());
        return key ? *key : std::string();
    }

    FakeKeyring* keyring_;
    std::unique_ptr<SessionKeeper> keeper_;
    std::deque<std::vector<std::string>> answers_;
};

// A request made before the lookup answers waits, and is answered once the lookup callback runs.
TEST_F(Keeper, LooksUpAtStartAndAnswersWhatWaitedOnceTheKeyringAnswers) {
    ASSERT_EQ(keyring_->lookups.size(), 1u);
    auto& early = ask("look");
    EXPECT_EQ(state(early), "(waiting)");
    keyring_->lookups[0](found(crypto::base64_encode(kKey)));
    EXPECT_EQ(state(early), "key");
    EXPECT_EQ(key_of(early), kKey);
    EXPECT_TRUE(keyring_->stores.empty());
}

// Holders name documents, such as "main#1". A holder that was already given the key gets "given"
// instead, even when it asks to make one.
TEST_F(Keeper, GivesTheKeyToEachDocumentOnce) {
    keyring_->lookups[0](found(crypto::base64_encode(kKey)));
    EXPECT_EQ(state(ask("look", "main#1")), "key");
    EXPECT_EQ(state(ask("look", "main#1")), "given");
    EXPECT_EQ(state(ask("make", "main#1")), "given");
    // A reload is a new document.
    EXPECT_EQ(state(ask("look", "main#2")), "key");
}

// Whatever the look-up brings, it never makes or stores a key itself.
TEST_F(Keeper, LookUpOutcomes) {
    struct Case {
        const char* what;
        KeyringReply reply;
        const char* look;
    };
    // Each row maps one lookup reply to the state a "look" should get; damaged or wrong-length
    // entries count as "none".
    const std::vector<Case> cases = {
        {"nothing stored", found(std::nullopt), "none"},
        {"a damaged entry", found(std::string("not base64!")), "none"},
        {"a key of the wrong length", found(crypto::base64_encode("short")), "none"},
        {"a locked keyring", kLocked, "locked"},
        {"no keyring at all", failure(true), "absent"},
        {"a keyring that fails", failure(false), "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_again();
        auto& got = ask("look");
        keyring_->lookups.at(0)(c.reply);
        EXPECT_EQ(state(got), c.look);
        EXPECT_TRUE(keyring_->stores.empty());
        EXPECT_TRUE(keyring_->unlocks.empty());
    }
}

// Two makes during one pending store share that store. The stored secret must be the base64 of the
// key both receive.
TEST_F(Keeper, MakesAndStoresTheKeyOnlyWhenAsked) {
    keyring_->lookups[0](found(std::nullopt));
    EXPECT_EQ(state(ask("look")), "none");
    EXPECT_TRUE(keyring_->stores.empty());
    auto& made = ask("make");
    ASSERT_EQ(keyring_->stores.size(), 1u);
    // Asked again while the keyring's prompt is up: one store, both answered by it.
    auto& again = ask("make", "main#2");
    EXPECT_EQ(keyring_->stores.size(), 1u);
    EXPECT_EQ(state(made), "(waiting)");
    keyring_->stores[0].second(KeyringReply{.ok = true});
    EXPECT_EQ(state(made), "key");
    EXPECT_EQ(state(again), "key");
    EXPECT_EQ(crypto::base64_encode(key_of(made)), keyring_->stores[0].first);
    EXPECT_EQ(key_of(made).size(), kSessionKeyBytes);
}

// A failed store answers the make with "refused" and a concurrent look with "none". A later make
// issues a second store.
TEST_F(Keeper, ARefusedStoreRemembersNothingAndMayBeAskedAgain) {
    keyring_->lookups[0](found(std::nullopt));
    auto& made = ask("make");
    auto& looked = ask("look", "main#2");
    keyring_->stores.at(0).second(failure(false));
    EXPECT_EQ(state(made), "refused");
    EXPECT_EQ(state(looked), "none");
    auto& second = ask("make");
    ASSERT_EQ(keyring_->stores.size(), 2u);
    keyring_->stores[1].second(KeyringReply{.ok = true});
    EXPECT_EQ(state(second), "key");
}

// Only a remembered sign-in to open or to keep asks a locked keyring to unlock; a dismissed or
// failed unlock leaves it locked, asked again at the next such request.
TEST_F(Keeper, ALockedKeyringIsUnlockedOnlyToOpenOrKeepASession) {
    // A plain look leaves the locked keyring alone; only open and make ask it to unlock.
    keyring_->lookups[0](kLocked);
    EXPECT_EQ(state(ask("look")), "locked");
    EXPECT_TRUE(keyring_->unlocks.empty());

    auto& opened = ask("open");
    auto& meanwhile = ask("look", "main#2");
    ASSERT_EQ(keyring_->unlocks.size(), 1u);
    // A kLocked reply to an unlock stands for a dismissed prompt.
    keyring_->unlocks[0](kLocked);  // the prompt dismissed
    EXPECT_EQ(state(opened), "locked");
    EXPECT_EQ(state(meanwhile), "locked");

    auto& made = ask("make");
    ASSERT_EQ(keyring_->unlocks.size(), 2u);
    keyring_->unlocks[1](failure(false));
    EXPECT_EQ(state(made), "locked");
    EXPECT_TRUE(keyring_->stores.empty());

    auto& reopened = ask("open", "main#3");
    ASSERT_EQ(keyring_->unlocks.size(), 3u);
    keyring_->unlocks[2](found(crypto::base64_encode(kKey)));
    EXPECT_EQ(state(reopened), "key");
    EXPECT_EQ(key_of(reopened), kKey);
    EXPECT_TRUE(keyring_->stores.empty());
}

// A key found once the keyring is unlocked is the one to seal with; a new one is made only when
// the unlocked keyring holds none.
TEST_F(Keeper, AKeyToBeKeptInALockedKeyringUnlocksItFirst) {
    // The rows differ only in what the unlocked keyring holds and in how many stores must follow.
    struct Case {
        const char* what;
        KeyringReply unlocked;
        std::size_t stores;
    };
    const std::vector<Case> cases = {
        {"it holds the key", found(crypto::base64_encode(kKey)), 0},
        {"it holds none", found(std::nullopt), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_again();
        keyring_->lookups.at(0)(kLocked);
        auto& got = ask("make");
        ASSERT_EQ(keyring_->unlocks.size(), 1u);
        EXPECT_TRUE(keyring_->stores.empty());
        keyring_->unlocks[0](c.unlocked);
        ASSERT_EQ(keyring_->stores.size(), c.stores);
        if (c.stores)
            keyring_->stores[0].second(KeyringReply{.ok = true});
        EXPECT_EQ(state(got), "key");
        // The key returned equals kKey exactly when no store was needed.
        EXPECT_EQ(key_of(got) == kKey, c.stores == 0);
    }
}

TEST_F(Keeper, AKeyringThatDoesNotAnswerInTimeCountsAsSlowAndItsLateAnswerIsDropped) {
    auto& waiting = ask("look");
    // Calling deadline_passed directly stands in for the timeout firing. Waiting requests get
    // "slow", the late lookup reply is ignored, and later requests stay "slow" without storing.
    keeper_->deadline_passed();
    EXPECT_EQ(state(waiting), "slow");
    keyring_->lookups[0](found(crypto::base64_encode(kKey)));
    EXPECT_EQ(state(ask("look")), "slow");
    EXPECT_EQ(state(ask("make")), "slow");
    EXPECT_TRUE(keyring_->stores.empty());
}

// Once the keyring is known to be absent, a later deadline does not turn the state into "slow".
TEST_F(Keeper, WithoutAKeyringNothingIsMade) {
    keyring_->lookups[0](failure(true));
    EXPECT_EQ(state(ask("make")), "absent");
    keeper_->deadline_passed();
    EXPECT_EQ(state(ask("look")), "absent");
    EXPECT_TRUE(keyring_->stores.empty());
}

}  // namespace
}  // namespace pvl::desktop
