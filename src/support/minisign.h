// Reading minisign public keys and signature files, and verifying data against them with
// Ed25519, in both of minisign's forms: the legacy one that signs the data itself ("Ed") and the
// pre-hashed one that signs its BLAKE2b-512 digest ("ED").
//
//     auto key = pvl::minisign::read_public_key(pub_text);
//     auto sig = pvl::minisign::read_signature(minisig_text);
//     pvl::minisign::Verifier v(*key, *sig);
//     v.update(chunk);  ...
//     pvl::Result<void> ok = v.finish();
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace pvl::minisign {

// As stored: the first byte is the lowest of the number minisign prints.
using KeyId = std::array<std::uint8_t, 8>;

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& id);

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { legacy, prehashed };

struct Signature {
    Algorithm algorithm = Algorithm::prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file (an optional "untrusted comment:" line, then the key line), or
// the key line alone.
Result<PublicKey> read_public_key(std::string_view text);

// The four lines of a signature file; the line breaks may be LF or CRLF, the last one optional.
Result<Signature> read_signature(std::string_view text);

// Verifies data given piece by piece. The legacy form signs the data itself, so it is held in
// memory until finish(); the pre-hashed form only keeps a running digest.
class Verifier {
  public:
    Verifier(const PublicKey& key, const Signature& signature);
    ~Verifier();
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    void update(std::string_view data);
    // The key ids must match, the signature must cover the data and the global signature must
    // cover the signature and its trusted comment.
    Result<void> finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace pvl::minisign
