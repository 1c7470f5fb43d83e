/*
 * Checks reading and verifying of minisign public keys and signatures, both against fixture files
 * and against signatures made on the spot by MinisignSigner. The helpers load a fixture by name
 * and parse it, and a parse failure is recorded through gtest before the value is handed back.
 * Both signature forms are covered: legacy, signed over the raw data, and prehashed. Verifier is
 * also tested in streaming use, where update may be called any number of times before finish.
 * Refusals are checked by their exact error text, so changing a message in the minisign code means
 * changing these expectations too.
 */
#include "support/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sstream>
#include <string>

#include "support/crypto.h"
#include "support/fixtures.h"
#include "support/minisign_signer.h"

namespace pvl::minisign {
namespace {

// Reads the named file from the minisign fixtures and returns its text.
std::string fixture(const std::string& name) {
    return pvl::testing::read_fixture("minisign", name);
}

// Parses the fixtures' public key, whose id the tests below expect as 995A3F553CD5719C. A parse
// failure is recorded with the parser's own message.
PublicKey test_key() {
    auto key = read_public_key(fixture("test.pub"));
    EXPECT_TRUE(key) << key.error();
    return *key;
}

Signature signature_of(const std::string& name) {
    auto sig = read_signature(fixture(name));
    EXPECT_TRUE(sig) << sig.error();
    return *sig;
}

TEST(Minisign, ReadsThePublicKeyFileAndItsBareKeyLine) {
    PublicKey key = test_key();
    EXPECT_EQ(key_id_text(key.key_id), "995A3F553CD5719C");
    std::string text = fixture("test.pub");
    // Drops everything up to the first line break, which is the untrusted comment line. The parser
    // must then accept the base64 key line on its own and yield the same key and id.
    auto bare = read_public_key(text.substr(text.find('\n') + 1));
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->key, key.key);
    EXPECT_EQ(bare->key_id, key.key_id);
}

TEST(Minisign, RefusesMalformedKeys) {
    // A key line decodes to 42 bytes, as MinisignSigner builds it: a two-byte tag, the 8-byte id
    // and the 32-byte key. 41 bytes fails on length, and 42 bytes tagged XY fails on the tag.
    for (std::string text :
         {std::string(""), std::string("untrusted comment: x\n"), std::string("not base64!\n"),
          crypto::base64_encode(std::string(41, 'a')),
          // The right length, but no Ed25519 tag.
          crypto::base64_encode("XY" + std::string(40, 'a'))}) {
        EXPECT_FALSE(read_public_key(text)) << text;
    }
}

TEST(Minisign, ReadsBothSignatureForms) {
    Signature legacy = signature_of("legacy.txt.minisig");
    EXPECT_EQ(legacy.algorithm, Algorithm::legacy);
    EXPECT_EQ(legacy.trusted_comment, "legacy Ed signature, file legacy.txt");
    EXPECT_EQ(key_id_text(legacy.key_id), "995A3F553CD5719C");
    Signature prehashed = signature_of("prehashed.json.minisig");
    EXPECT_EQ(prehashed.algorithm, Algorithm::prehashed);
    EXPECT_EQ(prehashed.trusted_comment, "prehashed ED signature, file prehashed.json");

    // CRLF line breaks and no final line break read the same.
    std::string text = fixture("legacy.txt.minisig");
    // Rewrites each '\n' as "\r\n", then cuts the last two characters. This relies on the fixture
    // ending in a line break, so that only the final CRLF goes.
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    crlf.resize(crlf.size() - 2);
    auto again = read_signature(crlf);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->signature, legacy.signature);
    EXPECT_EQ(again->trusted_comment, legacy.trusted_comment);
}

TEST(Minisign, RefusesMalformedSignatures) {
    std::string good = fixture("legacy.txt.minisig");
    // getline splits on '\n' and drops the breaks, giving the fixture's four lines. join adds a
    // break after each line, so join(lines) rebuilds a well-formed file. with(i, s) copies the
    // lines and replaces only line i.
    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(good);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }();
    auto join = [](std::vector<std::string> l) {
        std::string s;
        for (auto& x : l)
            s += x + "\n";
        return s;
    };
    auto with = [&](std::size_t i, std::string line) {
        auto l = lines;
        l[i] = std::move(line);
        return join(l);
    };
    // The decoded signature line is 74 bytes: a two-byte algorithm tag, the 8-byte key id and the
    // 64-byte signature. The Xx case keeps that length and changes only the tag, so it reaches the
    // algorithm check rather than the length check.
    std::string sig_bytes = *crypto::base64_decode(lines[1]);
    struct Case {
        std::string text, message;
    };
    for (const Case& c : {
             // Each case breaks exactly one rule. Dropping four base64 characters removes three
             // bytes and leaves 71, and AAAA decodes to three bytes instead of 64.
             Case{join({lines[0], lines[1], lines[2]}), "expected 4 lines, found 3"},
             Case{with(0, "a comment"), "the first line is not an untrusted comment"},
             Case{with(1, lines[1].substr(4)), "the signature line is not base64 of 74 bytes"},
             Case{with(1, crypto::base64_encode("Xx" + sig_bytes.substr(2))),
                  "unknown signature algorithm"},
             Case{with(2, "comment: x"), "the third line is not a trusted comment"},
             Case{with(3, "AAAA"), "the global signature is not base64 of 64 bytes"},
         }) {
        auto sig = read_signature(c.text);
        ASSERT_FALSE(sig) << c.message;
        // Every message carries the same prefix, and the whole text is compared, not just the
        // failure.
        EXPECT_EQ(sig.error(), "invalid minisign signature: " + c.message);
    }
}

TEST(Minisign, VerifiesTheGenuineFilesInBothForms) {
    PublicKey key = test_key();
    EXPECT_TRUE(verify(key, signature_of("legacy.txt.minisig"), fixture("legacy.txt")));
    EXPECT_TRUE(verify(key, signature_of("prehashed.json.minisig"), fixture("prehashed.json")));

    // Piece by piece gives the same answer as all at once.
    std::string data = fixture("prehashed.json");
    // Feeding one byte per update must agree with verify on the whole file. The legacy file is
    // split at byte 10 so that form also sees more than one update.
    Verifier prehashed(key, signature_of("prehashed.json.minisig"));
    for (char c : data)
        prehashed.update(std::string_view(&c, 1));
    EXPECT_TRUE(prehashed.finish());
    Verifier legacy(key, signature_of("legacy.txt.minisig"));
    std::string text = fixture("legacy.txt");
    legacy.update(std::string_view(text).substr(0, 10));
    legacy.update(std::string_view(text).substr(10));
    EXPECT_TRUE(legacy.finish());
}

TEST(Minisign, RefusesTamperedDataCommentsAndSwappedForms) {
    PublicKey key = test_key();
    // legacy-tampered.txt differs from the file that was signed, so the data check fails with its
    // own message.
    auto tampered = verify(key, signature_of("legacy.txt.minisig"), fixture("legacy-tampered.txt"));
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "the signature does not match the data");

    // The other file's signature, and a signature whose form was relabelled.
    EXPECT_FALSE(verify(key, signature_of("prehashed.json.minisig"), fixture("legacy.txt")));
    Signature relabelled = signature_of("legacy.txt.minisig");
    // The signature was made over the raw bytes. Marking it prehashed changes what is checked, so
    // the signature no longer matches.
    relabelled.algorithm = Algorithm::prehashed;
    EXPECT_FALSE(verify(key, relabelled, fixture("legacy.txt")));

    Signature comment = signature_of("legacy.txt.minisig");
    // Editing the trusted comment leaves the data signature intact. Only the global signature
    // stops verifying, since it is made over the signature bytes followed by the comment.
    comment.trusted_comment += " (edited)";
    auto edited = verify(key, comment, fixture("legacy.txt"));
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error(), "the signature of the trusted comment does not verify");
}

TEST(Minisign, RefusesSignaturesOfAnotherKey) {
    PublicKey key = test_key();
    std::string data = fixture("legacy.txt");

    // A key of its own id: refused for the id before any signature is checked.
    testing::MinisignSigner other("12345678");
    // sign() defaults to the prehashed form. The expected id text shows that key_id_text writes
    // the stored bytes last to first in hex: the ASCII bytes 0x31 to 0x38 of "12345678" come out
    // as 3837363534333231.
    auto theirs = read_signature(other.sign(data));
    ASSERT_TRUE(theirs) << theirs.error();
    auto refused = verify(key, *theirs, data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the data was signed with key 3837363534333231, not with the trusted key "
              "995A3F553CD5719C");

    // The trusted key's id claimed by another key: the signature itself fails, while the same
    // signature verifies against the key that made it.
    testing::MinisignSigner forger(
        std::string(reinterpret_cast<const char*>(key.key_id.data()), 8));
    auto forger_key = read_public_key(forger.public_key());
    ASSERT_TRUE(forger_key) << forger_key.error();
    // Both forms are tried with the trusted key's id, so each refusal must come from the Ed25519
    // check itself. Verifying against the forger's own key shows the signatures are otherwise well
    // made.
    for (bool prehashed : {false, true}) {
        auto forged = read_signature(forger.sign(data, prehashed));
        ASSERT_TRUE(forged) << forged.error();
        EXPECT_FALSE(verify(key, *forged, data));
        EXPECT_TRUE(verify(*forger_key, *forged, data));
    }
}

}  // namespace
}  // namespace pvl::minisign
