/*
 * Reads minisign key and signature text and verifies data against them with libsodium. The readers
 * split the text into lines, base64-decode the key and signature lines, check their exact lengths,
 * and copy fixed byte ranges into arrays. A Verifier takes data in pieces and checks it in
 * finish(). It buffers the data itself for the legacy form and keeps a running 64-byte generichash
 * digest for the pre-hashed form. finish() checks the key ids, then verifies the signature over
 * the data or digest, then verifies the global signature over the signature bytes followed by the
 * trusted comment.
 */
#include "support/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "support/crypto.h"

namespace pvl::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
    // Initialized once on the first call. sodium_init returns 0 or 1 on success and -1 on failure,
    // so the result is cached as a bool.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The lines of a small text, without their line breaks; a final line break adds no line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Surrounding spaces and tabs are trimmed before decoding. Only an exact byte count is accepted,
// so a caller can then slice fixed offsets without checking lengths.
std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
    auto bytes = crypto::base64_decode(trim(line));
    if (!bytes || bytes->size() != size)
        return std::nullopt;
    return bytes;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    std::string out;
    char buf[3];
    // Walks the bytes from last to first. Bytes 01 02 … 08 print as "0807060504030201".
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        std::snprintf(buf, sizeof buf, "%02X", *it);
        out += buf;
    }
    return out;
}

Result<PublicKey> read_public_key(std::string_view text) {
    auto lines = lines_of(text);
    // Blank lines at the end and one leading comment line are removed, so exactly one key line
    // must be left.
    while (!lines.empty() && trim(lines.back()).empty())
        lines.pop_back();
    if (!lines.empty() && lines.front().starts_with(kUntrusted))
        lines.erase(lines.begin());
    if (lines.size() != 1)
        return err("invalid minisign public key: expected one key line");
    // The 42 bytes are a 2-byte algorithm tag, an 8-byte key id and a 32-byte key.
    auto bytes = decode_line(lines.front(), 42);
    if (!bytes)
        return err("invalid minisign public key: the key line is not base64 of 42 bytes");
    if (bytes->compare(0, 2, "Ed") != 0)
        return err("invalid minisign public key: it is not an Ed25519 key");
    PublicKey key;
    copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

Result<Signature> read_signature(std::string_view text) {
    auto lines = lines_of(text);
    while (!lines.empty() && trim(lines.back()).empty())
        lines.pop_back();
    if (lines.size() != 4)
        return err("invalid minisign signature: expected 4 lines, found " +
                   std::to_string(lines.size()));
    if (!lines[0].starts_with(kUntrusted))
        return err("invalid minisign signature: the first line is not an untrusted comment");
    // The 74 bytes are a 2-byte algorithm tag, an 8-byte key id and a 64-byte signature.
    auto sig = decode_line(lines[1], 74);
    if (!sig)
        return err("invalid minisign signature: the signature line is not base64 of 74 bytes");
    Signature s;
    std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm == "Ed") {
        s.algorithm = Algorithm::legacy;
    } else if (algorithm == "ED") {
        s.algorithm = Algorithm::prehashed;
    } else {
        return err("invalid minisign signature: unknown signature algorithm");
    }
    copy_into(s.key_id, std::string_view(*sig).substr(2, 8));
    copy_into(s.signature, std::string_view(*sig).substr(10, 64));
    if (!lines[2].starts_with(kTrusted))
        return err("invalid minisign signature: the third line is not a trusted comment");
    // The text after the prefix is kept as written, because the global signature covers these
    // exact bytes.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_line(lines[3], 64);
    if (!global)
        return err("invalid minisign signature: the global signature is not base64 of 64 bytes");
    copy_into(s.global_signature, *global);
    return s;
}

struct Verifier::State {
    PublicKey key;
    Signature signature;
    std::string data;  // legacy form only
    crypto_generichash_state hash;
};

Verifier::Verifier(const PublicKey& key, const Signature& signature)
    : state_(std::make_unique<State>()) {
    sodium_ready();
    state_->key = key;
    state_->signature = signature;
    // Hashing starts here for both forms, but only the pre-hashed form ever feeds or finishes the
    // digest.
    crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

Verifier::~Verifier() = default;

void Verifier::update(std::string_view data) {
    if (state_->signature.algorithm == Algorithm::legacy) {
        state_->data.append(data);
    } else {
        crypto_generichash_update(&state_->hash,
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size());
    }
}

Result<void> Verifier::finish() {
    if (!sodium_ready())
        return err("the signature library could not be started");
    const PublicKey& key = state_->key;
    const Signature& sig = state_->signature;
    // A key id mismatch is reported before any signature is checked, and both ids are given in
    // minisign's printed form.
    if (sig.key_id != key.key_id) {
        return err("the data was signed with key " + key_id_text(sig.key_id) +
                   ", not with the trusted key " + key_id_text(key.key_id));
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // By default the message is the finished digest. For the legacy form it is switched to the
    // buffered data.
    const unsigned char* message = digest.data();
    std::size_t message_size = digest.size();
    if (sig.algorithm == Algorithm::legacy) {
        message = reinterpret_cast<const unsigned char*>(state_->data.data());
        message_size = state_->data.size();
    } else {
        crypto_generichash_final(&state_->hash, digest.data(), digest.size());
    }
    if (crypto_sign_verify_detached(sig.signature.data(), message, message_size, key.key.data()) !=
        0) {
        return err("the signature does not match the data");
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment, so a
    // changed comment makes this check fail even when the data signature is valid.
    std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()),
                               sig.signature.size());
    signed_comment += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0) {
        return err("the signature of the trusted comment does not verify");
    }
    return {};
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    Verifier v(key, signature);
    v.update(data);
    return v.finish();
}

}  // namespace pvl::minisign
