// Signs data in minisign's formats with a key made for the test (the fixtures' secret key is
// gone, and tests need packages of their own). Needs libsodium and pvl_crypto.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

#include "support/crypto.h"

namespace pvl::testing {

class MinisignSigner {
  public:
    // `key_id`: the 8 bytes as stored.
    explicit MinisignSigner(std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08")
        : key_id_(std::move(key_id)) {
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium does not start");
        crypto_sign_keypair(pk_, sk_);
    }

    // The public key file's text.
    std::string public_key() const {
        return "untrusted comment: test key\n" +
               crypto::base64_encode("Ed" + key_id_ +
                                     std::string(reinterpret_cast<const char*>(pk_), 32)) +
               "\n";
    }

    // The signature file's text.
    std::string sign(std::string_view data, bool prehashed = true,
                     const std::string& comment = "signed by the test") const {
        std::string message(data);
        if (prehashed) {
            unsigned char digest[64];
            crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(data.data()),
                               data.size(), nullptr, 0);
            message.assign(reinterpret_cast<char*>(digest), 64);
        }
        std::string sig = detached(message);
        std::string global = detached(sig + comment);
        return "untrusted comment: signature from the test\n" +
               crypto::base64_encode(std::string(prehashed ? "ED" : "Ed") + key_id_ + sig) +
               "\ntrusted comment: " + comment + "\n" + crypto::base64_encode(global) + "\n";
    }

    const unsigned char* raw_public_key() const { return pk_; }

  private:
    std::string detached(const std::string& message) const {
        unsigned char sig[64];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), sk_);
        return std::string(reinterpret_cast<char*>(sig), 64);
    }

    std::string key_id_;
    unsigned char pk_[32], sk_[64];
};

}  // namespace pvl::testing
