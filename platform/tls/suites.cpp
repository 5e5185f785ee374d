/*
 * Holds the table of cipher suites this client knows. Each entry gives its key exchange, record
 * cipher, PRF hash, CBC flag, TLS 1.2-only flag and tier. Both lookup by number and the offer
 * order are derived from this table. findSuite scans the table, so a number not in it gives
 * nullptr. offeredCipherSuites builds its list once, on the first call, and returns the same
 * vector afterwards.
 */
#include "platform/tls/suites.h"

#include "platform/tls/engine.h"
#include "platform/tls/wire.h"

namespace platform::tls {
namespace {

using crypto::Cipher;
using crypto::Hash;
using enum wire::CipherSuite;

constexpr std::uint16_t id(wire::CipherSuite s) { return wire::raw(s); }

// In the order offered on a processor with AES instructions.
const Suite kSuites[] = {
    {id(EcdheRsaWithAes128GcmSha256), Kx::ECDHE_RSA, Cipher::AES128GCM, Hash::SHA256, false, true, 0},
    {id(EcdheRsaWithAes256GcmSha384), Kx::ECDHE_RSA, Cipher::AES256GCM, Hash::SHA384, false, true, 0},
    {id(EcdheEcdsaWithAes128GcmSha256), Kx::ECDHE_ECDSA, Cipher::AES128GCM, Hash::SHA256, false, true, 0},
    {id(EcdheEcdsaWithAes256GcmSha384), Kx::ECDHE_ECDSA, Cipher::AES256GCM, Hash::SHA384, false, true, 0},
    {id(EcdheRsaWithChacha20Poly1305Sha256), Kx::ECDHE_RSA, Cipher::CHACHA20POLY1305, Hash::SHA256, false, true, 0},
    {id(EcdheEcdsaWithChacha20Poly1305Sha256), Kx::ECDHE_ECDSA, Cipher::CHACHA20POLY1305, Hash::SHA256, false, true,
     0},
    {id(EcdheRsaWithAes128CbcSha), Kx::ECDHE_RSA, Cipher::AES128CBC, Hash::SHA256, true, false, 1},
    {id(EcdheEcdsaWithAes128CbcSha), Kx::ECDHE_ECDSA, Cipher::AES128CBC, Hash::SHA256, true, false, 1},
    {id(EcdheRsaWithAes256CbcSha), Kx::ECDHE_RSA, Cipher::AES256CBC, Hash::SHA256, true, false, 1},
    {id(EcdheEcdsaWithAes256CbcSha), Kx::ECDHE_ECDSA, Cipher::AES256CBC, Hash::SHA256, true, false, 1},
    {id(RsaWithAes128GcmSha256), Kx::RSA, Cipher::AES128GCM, Hash::SHA256, false, true, 1},
    {id(RsaWithAes256GcmSha384), Kx::RSA, Cipher::AES256GCM, Hash::SHA384, false, true, 1},
    {id(RsaWithAes128CbcSha), Kx::RSA, Cipher::AES128CBC, Hash::SHA256, true, false, 1},
    {id(RsaWithAes256CbcSha), Kx::RSA, Cipher::AES256CBC, Hash::SHA256, true, false, 1},
    {id(EcdheRsaWith3desEdeCbcSha), Kx::ECDHE_RSA, Cipher::DES3CBC, Hash::SHA256, true, false, 1},
    {id(RsaWith3desEdeCbcSha), Kx::RSA, Cipher::DES3CBC, Hash::SHA256, true, false, 1},
    {id(Aes128GcmSha256), Kx::TLS13, Cipher::AES128GCM, Hash::SHA256, false, false, 2},
    {id(Chacha20Poly1305Sha256), Kx::TLS13, Cipher::CHACHA20POLY1305, Hash::SHA256, false, false, 2},
    {id(Aes256GcmSha384), Kx::TLS13, Cipher::AES256GCM, Hash::SHA384, false, false, 2},
};
// Must exceed the highest tier in kSuites, or suites in the higher tiers are never offered.
constexpr std::uint8_t kTiers = 3;

}  // namespace

const Suite* findSuite(std::uint16_t id) {
    for (const auto& s : kSuites)
        if (s.id == id) return &s;
    return nullptr;
}

const std::vector<std::uint16_t>& offeredCipherSuites() {
    // A function-local static is initialised once, even with concurrent first calls, so
    // hasAesHardware is consulted only then.
    static const std::vector<std::uint16_t> suites = [] {
        const bool aes = crypto::hasAesHardware();
        auto chacha = [](const Suite& s) { return s.cipher == Cipher::CHACHA20POLY1305; };
        std::vector<std::uint16_t> v;
        // Without AES hardware, each tier's ChaCha20 suites move to its front. Tier 0 becomes
        // CCA8, CCA9, C02F, C030, C02B, C02C, and tier 2 becomes 1303, 1301, 1302. With AES
        // hardware, table order is kept.
        for (std::uint8_t tier = 0; tier < kTiers; ++tier) {
            if (!aes)
                for (const auto& s : kSuites)
                    if (s.tier == tier && chacha(s)) v.push_back(s.id);
            for (const auto& s : kSuites)
                if (s.tier == tier && (aes || !chacha(s))) v.push_back(s.id);
        }
        return v;
    }();
    return suites;
}

}  // namespace platform::tls
