/*
 * Wraps OpenSSL's EVP interface for incremental SHA-256, and adds lowercase hex, base64 in the
 * standard and URL-safe alphabets with a strict decoder, and random bytes from RAND_bytes. The
 * hashing class keeps its EVP context behind a private State, so its header needs no OpenSSL
 * types. The one-shot helpers each build a Sha256, feed it once and finish it.
 */
#include "support/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace pvl::crypto {

namespace {

// Fetched once: EVP_sha256() makes every initialisation look the algorithm up in the providers
// again, which cost a check of many small files more than hashing them.
const EVP_MD* sha256_md() {
    // A function-local static, so the lookup happens once, thread-safely, on first use; when the
    // fetch fails, the built-in EVP_sha256 table is used instead.
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    // A context that cannot be created or initialised is reported as bad_alloc, which the command
    // dispatcher turns into an out-of-memory error for the command.
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(state_->ctx, data, size);
}

// Finalises the context without re-initialising it, so each Sha256 object yields one digest; call
// finish or finish_hex once.
std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
    return out;
}

std::string Sha256::finish_hex() {
    auto d = finish();
    return hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

std::string sha256_hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.finish_hex();
}

// Two characters per byte, high nibble first: the byte 0xA7 becomes "a7", so 32 digest bytes give
// 64 characters.
std::string hex_lower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs each 3 input bytes into 24 bits and emits four 6-bit indices. A tail of 1 byte gives 2
// characters (plus "==" when padding) and a tail of 2 gives 3 (plus "="). For example "Ma" is
// 0x4D61, which splits into 19, 22 and 4, giving "TWE=" padded or "TWE" unpadded.
std::string encode(std::string_view in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = in.size() - i;
    if (rest == 1) {
        unsigned v = b(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad)
            out += "==";
    } else if (rest == 2) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad)
            out += '=';
    }
    return out;
}

// Every byte outside the alphabet maps to -1, so a character of the other alphabet or an embedded
// '=' fails the decode. All trailing '=' are stripped without being counted, which makes padding
// optional. A remaining length of 1 mod 4 cannot come from any encoding.
std::optional<std::string> decode(std::string_view in, const char* alphabet) {
    int map[256];
    for (int& m : map)
        m = -1;
    for (int k = 0; k < 64; ++k)
        map[static_cast<unsigned char>(alphabet[k])] = k;
    while (!in.empty() && in.back() == '=')
        in.remove_suffix(1);
    if (in.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(in.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    // Collects 6 bits per character and emits a byte whenever at least 8 are held. Four characters
    // yield three bytes; two yield one byte with 4 bits left over, and those must be zero.
    for (unsigned char c : in) {
        int v = map[c];
        if (v < 0)
            return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero for a canonical encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes, bool pad) {
    return encode(bytes, kStd, pad);
}
std::string base64url_encode(std::string_view bytes, bool pad) {
    return encode(bytes, kUrl, pad);
}
std::optional<std::string> base64_decode(std::string_view text) {
    return decode(text, kStd);
}
std::optional<std::string> base64url_decode(std::string_view text) {
    return decode(text, kUrl);
}

// A request for zero bytes answers an empty string without calling OpenSSL.
std::optional<std::string> random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count &&
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        return std::nullopt;
    }
    return out;
}

}  // namespace pvl::crypto
