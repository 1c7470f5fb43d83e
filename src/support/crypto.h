// Digests, base64 and a secure random source, on OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pvl::crypto {

// Incremental SHA-256.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    std::array<std::uint8_t, 32> finish();
    // 64 lowercase hexadecimal characters.
    std::string finish_hex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hex_lower(std::string_view bytes);

std::string base64_encode(std::string_view bytes, bool pad = true);
std::string base64url_encode(std::string_view bytes, bool pad = false);
// Strict standard (or URL-safe) alphabet; padding optional. Nothing on malformed input.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

// Bytes from the operating system's secure random source; nothing when it fails.
std::optional<std::string> random_bytes(std::size_t count);

}  // namespace pvl::crypto
