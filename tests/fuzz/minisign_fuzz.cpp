// The minisign readers with verification, on key texts and signature files as a build setting
// and a release manifest bring them. The first byte picks what the rest is:
//   0: a signature file, a NUL byte, then the data it is checked on, against the fixed key;
//   1: a public key text, checked with the fixed signatures on their own data.
// Promises: nothing verifies but the genuine pairs (the same key, the same signature with the
// same trusted comment, on the same bytes); verifying piece by piece answers as verifying at once.
#include <array>
#include <string>

#include "fuzz/fuzz_check.h"
#include "support/minisign.h"

using namespace pvl;

namespace {

// From tests/fixtures/minisign: a key made for the tests (its secret key is gone) and the two
// files it signed, in the legacy and the pre-hashed form.
constexpr std::string_view kKey =
    "untrusted comment: minisign public key 995A3F553CD5719C\n"
    "RWSccdU8VT9amdDQF5qHhwcpDG++B5OLRAGj2SmvlxuEaTotpT7skbEg\n";

struct Signed {
    std::string_view signature;
    std::string_view data;
};

constexpr Signed kSigned[] = {
    {"untrusted comment: signature from minisign secret key\n"
     "RWSccdU8VT9amcCEytAHc2KABYgEAITfP41/LC9g84bsP2hPX98eqcFuuHp7vtBdHD1KCch15Th/K4fWS3t0B6XEA5o3"
     "NNJTmwE=\n"
     "trusted comment: legacy Ed signature, file legacy.txt\n"
     "pAyQUbkmoM7E4ohbA6SABoVunOCQ+NkNIG0WUA6TMIwGQw0/HeRzFJf5hnk2BV2VVZsPCwdMc3eq+PJ1frzmBg==\n",
     "Hello from the modpack release manifest.\n"},
    {"untrusted comment: signature from minisign secret key\n"
     "RUSccdU8VT9amXbVGgW/VFFtGKm5bLEimOpSQ1sDa7y2ObW5HCJXBCgxfVpjGfHLmKKQQ4F6Fpo6NW7g0pbcCrf+P1R6"
     "eZgIJg4=\n"
     "trusted comment: prehashed ED signature, file prehashed.json\n"
     "PA684Oug4OyPacx7fzUGpV0vumPzsFyEj2xo09IFSLEjAUgPkUnSz6hpNmkavWd2YWzzlvlekprHCykPJYR8Cg==\n",
     R"({"version":"1.0.0","files":[{"path":"mods/example.jar","sha256":")"
     "0000000000000000000000000000000000000000000000000000000000000000"
     R"("}]})" "\n"},
};

bool same(const minisign::Signature& a, const minisign::Signature& b) {
    return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature &&
           a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

const minisign::PublicKey& key() {
    static const minisign::PublicKey k = *minisign::read_public_key(kKey);
    return k;
}

const minisign::Signature& genuine(std::size_t i) {
    static const std::array<minisign::Signature, 2> s = {
        *minisign::read_signature(kSigned[0].signature),
        *minisign::read_signature(kSigned[1].signature)};
    return s[i];
}

Result<void> verify_in_pieces(const minisign::PublicKey& k, const minisign::Signature& s,
                              std::string_view data) {
    minisign::Verifier v(k, s);
    const std::size_t half = data.size() / 2;
    v.update(data.substr(0, half));
    v.update({});
    v.update(data.substr(half));
    return v.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool genuine_verify = [] {
        for (std::size_t i = 0; i < 2; ++i) {
            PVL_FUZZ_CHECK(minisign::verify(key(), genuine(i), kSigned[i].data).ok());
            PVL_FUZZ_CHECK(!minisign::verify(key(), genuine(i), kSigned[1 - i].data).ok());
        }
        return true;
    }();
    (void)genuine_verify;
    if (size == 0)
        return 0;
    const std::string_view rest = fuzz::as_text(data + 1, size - 1);

    if (data[0] % 2 == 0) {
        const std::size_t nul = rest.find('\0');
        const std::string_view sig_text = rest.substr(0, nul);
        const std::string_view signed_data =
            nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        auto sig = minisign::read_signature(sig_text);
        if (!sig)
            return 0;
        const bool ok = minisign::verify(key(), *sig, signed_data).ok();
        PVL_FUZZ_CHECK(verify_in_pieces(key(), *sig, signed_data).ok() == ok);
        if (ok) {
            const bool is_genuine = (same(*sig, genuine(0)) && signed_data == kSigned[0].data) ||
                                    (same(*sig, genuine(1)) && signed_data == kSigned[1].data);
            PVL_FUZZ_CHECK(is_genuine);
        }
        return 0;
    }

    auto k = minisign::read_public_key(rest);
    if (!k)
        return 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const bool ok = minisign::verify(*k, genuine(i), kSigned[i].data).ok();
        PVL_FUZZ_CHECK(ok == (k->key_id == key().key_id && k->key == key().key));
    }
    return 0;
}
